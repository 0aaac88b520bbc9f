import sys
import types

import pytest

from zarn.ir import IRImportNode, IRModule
from zarn.manager import PASS_MODULES, PassManager, import_if_built
from zarn.passes.base import BasePass, PassStage
from zarn.types.symbol_meta import SymbolKind

STAGES = {
    "hintfill": PassStage.TYPE_ANALYSIS,
    "awaitscan": PassStage.TYPE_ANALYSIS,
    "bindcheck": PassStage.POST_ANALYSIS,
    "usetrace": None,  # the data-flow pass declares no stage
    "runfuse": PassStage.OPTIMIZATION,
}


def fake_pass(module_path, class_name, log):
    short = module_path.rpartition(".")[2]

    def __init__(self, config=None):
        BasePass.__init__(self)
        self.config = config

    def run(self, ir_module, context):
        log.append((short, self.config, context.compiler))
        return ir_module

    attrs = {"__init__": __init__, "run": run, "__module__": module_path}
    if STAGES[short] is not None:
        attrs["stage"] = STAGES[short]
    return type(class_name, (BasePass,), attrs)


@pytest.fixture
def log():
    return []


@pytest.fixture
def built(monkeypatch, log):
    """Makes the named pass modules importable as fakes and the others absent."""
    def built(*short_names):
        for module_path, class_name in PASS_MODULES:
            module = None
            if module_path.rpartition(".")[2] in short_names:
                module = types.ModuleType(module_path)
                setattr(module, class_name, fake_pass(module_path, class_name, log))
            monkeypatch.setitem(sys.modules, module_path, module)
    return built


def test_built_passes_run_in_stage_order(built, log):
    built("runfuse", "usetrace", "bindcheck", "awaitscan", "hintfill")
    manager = PassManager(configs={"hintfill": {"strict_typing": True}})
    module = IRModule()
    assert manager.run(module) is module
    assert log == [("hintfill", {"strict_typing": True}, manager),
                   ("awaitscan", None, manager),
                   ("bindcheck", None, manager),
                   ("usetrace", None, manager),
                   ("runfuse", None, manager)]


def test_modules_not_built_are_skipped(built, log):
    built("usetrace", "awaitscan")
    PassManager().run(IRModule())
    assert [name for name, _, _ in log] == ["awaitscan", "usetrace"]


def test_each_pass_gets_the_module_the_previous_one_returned(log):
    replacement = IRModule()

    class Replace(BasePass):
        stage = PassStage.TYPE_ANALYSIS

        def run(self, ir_module, context):
            return replacement

    class Seen(BasePass):
        def run(self, ir_module, context):
            log.append(ir_module)
            return ir_module

    assert PassManager([Seen, Replace]).run(IRModule()) is replacement
    assert log == [replacement]


def test_only_a_missing_module_itself_counts_as_not_built(tmp_path, monkeypatch):
    package = tmp_path / "fakezarnpkg"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / "broken.py").write_text("import fakezarnpkg.absent_dependency\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    assert import_if_built("fakezarnpkg.absent") is None
    with pytest.raises(ModuleNotFoundError) as info:
        import_if_built("fakezarnpkg.broken")
    assert info.value.name == "fakezarnpkg.absent_dependency"


def test_the_manager_resolves_imports(build, find):
    module = build("import os.path, sys as system\nfrom m import *\n")
    manager = PassManager([])
    plain, star = find(module, IRImportNode)
    resolved = plain.resolve_import(manager)
    assert sorted(resolved) == ["os", "system"]
    assert all(symbol.kind is SymbolKind.IMPORT for symbol in resolved.values())
    assert star.resolve_import(manager) == {}
    assert plain.resolve_import(None) is None
