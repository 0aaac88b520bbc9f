"""The pass manager: finds the built pass modules, orders them and runs them.

The manager also stands for the compiler object that the passes receive in
their ``PassContext``: it knows the modules it was given and resolves
imports against them.
"""

from __future__ import annotations

import importlib

from zarn.ir.base import scope_at
from zarn.ir.declarations import IRImportNode
from zarn.ir.module import IRModule
from zarn.passes.base import PassContext, PassStage
from zarn.types.hintfill import module_type, symbol_type
from zarn.types.symbol_meta import Symbol, SymbolKind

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
        self.modules = {}

    def add_module(self, ir_module):
        """Makes ``ir_module`` known by its dotted name, for imports that name it."""
        if ir_module.module_full_name:
            self.modules[ir_module.module_full_name] = ir_module

    def find_module(self, full_name):
        return self.modules.get(full_name)

    def run(self, ir_module):
        self.add_module(ir_module)
        context = PassContext(compiler=self)
        for compiler_pass in self.passes:
            ir_module = compiler_pass.run(ir_module, context)
        return ir_module

    def resolve_import(self, import_node):
        """Gives the names an import binds what they denote; returns their
        symbols by bound name.

        The front end has registered the names; resolving records on each
        symbol its type: a module, or the type of the name in the module it
        comes from when that module is known.  ``from m import *`` of a
        known module binds its public names (its ``__all__`` when that is a
        literal list) in the scope of the import.
        """
        if not isinstance(import_node, IRImportNode):
            raise TypeError(f"not an import node: {import_node!r}")
        source = self._source_module_name(import_node)
        resolved = {}
        for alias in import_node.names:
            if alias.bound_name == "*":
                resolved.update(self._import_all(alias, source))
                continue
            symbol = alias.lookup_symbol(alias.bound_name)
            resolved[alias.bound_name] = symbol
            if not symbol:
                continue
            if source is None:  # import a.b.c [as d]
                imported = module_type(alias.name if alias.asname else alias.bound_name)
            else:
                imported = self._imported_type(source, alias.name)
            if imported is not None:
                symbol.set_type_info(imported)
        return resolved

    def _source_module_name(self, import_node):
        """The absolute name of the module a from-import takes names from; None
        for a plain import."""
        if import_node.module is None and not import_node.level:
            return None
        if not import_node.level:
            return import_node.module
        importer = import_node
        while importer is not None and not isinstance(importer, IRModule):
            importer = importer.parent
        package = ""
        if importer is not None and importer.module_full_name:
            package = importer.module_full_name
            if not (importer.filename or "").endswith("__init__.py"):
                package = package.rpartition(".")[0]
        for _ in range(import_node.level - 1):
            package = package.rpartition(".")[0]
        parts = [part for part in (package, import_node.module) if part]
        return ".".join(parts)

    def _imported_type(self, source, name):
        module = self.modules.get(source)
        symbol = module.symbol_table.lookup_local(name) if module is not None else None
        if symbol is not None:
            return symbol_type(symbol)
        if f"{source}.{name}" in self.modules:
            return module_type(f"{source}.{name}")
        return None

    def _import_all(self, alias, source):
        module = self.modules.get(source)
        if module is None:
            return {}
        table = scope_at(alias).symbol_table
        bound = {}
        for name in _public_names(module):
            origin = module.symbol_table.lookup_local(name)
            if origin is None:
                continue
            symbol = table.define(Symbol(name, SymbolKind.IMPORT, alias))
            symbol.set_type_info(symbol_type(origin))
            bound[name] = symbol
        return bound


def _public_names(module):
    """The names ``from module import *`` binds."""
    for node in module.nodes:
        if (node.node_type == "assign" and node.name == "__all__" and node.value is not None
                and node.value.node_type in ("list", "tuple")
                and all(elt.node_type == "constant" and isinstance(elt.value, str)
                        for elt in node.value.elts)):
            return [elt.value for elt in node.value.elts]
    return [name for name in module.symbol_table.symbols if not name.startswith("_")]
