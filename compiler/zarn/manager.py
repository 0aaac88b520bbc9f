"""The pass manager: finds the built pass modules, orders them and runs them.

The manager also stands for the compiler object that the passes receive in
their ``PassContext``: it resolves imports.
"""

from __future__ import annotations

import importlib

from zarn.ir.declarations import IRImportNode
from zarn.passes.base import PassContext, PassStage

# Module path and class of every pass; within one stage they run in this order.
PASS_MODULES = (
    ("zarn.passes.hintfill", "HintfillPass"),
    ("zarn.passes.awaitscan", "AwaitscanPass"),
    ("zarn.passes.bindcheck", "BindcheckPass"),
    ("zarn.passes.usetrace", "UsetracePass"),
    ("zarn.passes.runfuse", "RunfusePass"),
)

# The coroutine state analysis: a library the data-flow pass calls, not a pass.
PAUSEMAP_MODULE = "zarn.analysis.pausemap"


def import_if_built(module_path):
    """The module, or None when that very module is not built (yet).

    Any other import failure, a missing dependency of the module included,
    propagates.
    """
    try:
        return importlib.import_module(module_path)
    except ModuleNotFoundError as exc:
        if exc.name == module_path:
            return None
        raise


def load_pass_classes():
    """The pass classes of the built pass modules, in the order of ``PASS_MODULES``."""
    classes = []
    for module_path, class_name in PASS_MODULES:
        module = import_if_built(module_path)
        if module is not None:
            classes.append(getattr(module, class_name))
    return classes


def stage_of(pass_class):
    """The pass's declared stage; a pass that declares none is the data-flow pass."""
    stage = getattr(pass_class, "stage", None)
    return PassStage.DATA_FLOW if stage is None else stage


def config_key(pass_class):
    """The key of a pass's configuration: the last component of its module path."""
    return pass_class.__module__.rpartition(".")[2]


class PassManager:
    """Constructs the passes once and runs them over modules in stage order.

    ``pass_classes`` defaults to the built passes; ``configs`` maps a pass's
    ``config_key`` to the config dict it is constructed with (a pass without
    an entry gets none).
    """

    def __init__(self, pass_classes=None, configs=None):
        if pass_classes is None:
            pass_classes = load_pass_classes()
        configs = configs or {}
        self.passes = []
        for pass_class in sorted(pass_classes, key=stage_of):
            config = configs.get(config_key(pass_class))
            self.passes.append(pass_class() if config is None else pass_class(config))

    def run(self, ir_module):
        context = PassContext(compiler=self)
        for compiler_pass in self.passes:
            ir_module = compiler_pass.run(ir_module, context)
        return ir_module

    def resolve_import(self, import_node):
        """The symbols an import binds, by bound name.

        The front end has registered them already; resolving only looks them
        up in the scope of the import.
        """
        if not isinstance(import_node, IRImportNode):
            raise TypeError(f"not an import node: {import_node!r}")
        resolved = {}
        for alias in import_node.names:
            if alias.bound_name != "*":
                resolved[alias.bound_name] = alias.lookup_symbol(alias.bound_name)
        return resolved
