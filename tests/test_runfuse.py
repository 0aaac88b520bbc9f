import gc
import subprocess
import sys
import textwrap

import pytest

from zarn.ir import IRClassNode, IRGroupNode, IRModule, IRName, IRNoneNode
from zarn.manager import PassManager
from zarn.passes import runfuse
from zarn.passes.base import BasePass, PassContext, PassStage
from zarn.passes.runfuse import RunfusePass


class Log(list):
    """What the pass did to the recording nodes, in order."""


@pytest.fixture
def log():
    return Log()


def recording(log):
    """A group class and a plain node class that log ``!=``, ``merge`` and ``set_parent``."""

    class Group(IRGroupNode):
        def __ne__(self, other):
            log.append(("!=", self.name + self.tag, other.name + other.tag))
            return super().__ne__(other)

        def merge(self, other):
            log.append(("merge", self.name + self.tag, other.name + other.tag))
            return super().merge(other)

        def set_parent(self, node):
            log.append(("set_parent", self.name + self.tag))
            super().set_parent(node)

    class Plain(IRName):
        tag = ""

        def set_parent(self, node):
            log.append(("set_parent", self.id))
            super().set_parent(node)

    def group(label, line=0):
        node = Group(label[0], [IRName(label)], source_line=line)
        node.tag = label[1:]
        return node

    return group, Plain


def module_of(nodes):
    return IRModule(nodes, module_full_name="m")


def labels(nodes):
    out = []
    for node in nodes:
        if isinstance(node, IRNoneNode):
            out.append(f"_{node.name}@{node.source_line}")
        elif isinstance(node, IRGroupNode):
            out.append(node.name + node.tag)
        else:
            out.append(node.id)
    return out


def test_class_attributes_and_base():
    assert issubclass(RunfusePass, BasePass)
    assert RunfusePass.name == "runfuse"
    assert RunfusePass.stage is PassStage.OPTIMIZATION
    assert [c.__name__ for c in (runfuse.BasePass, runfuse.PassContext, runfuse.PassStage,
                                 runfuse.IRGroupNode, runfuse.IRModule, runfuse.IRNoneNode)] == [
        "BasePass", "PassContext", "PassStage", "IRGroupNode", "IRModule", "IRNoneNode"]


def test_constructor_keeps_a_nonempty_dict_else_a_new_one():
    config = {"unused": 1}
    assert RunfusePass(config).config is config
    assert RunfusePass(config=config).config is config
    first, second, third = RunfusePass(), RunfusePass({}), RunfusePass(None)
    assert first.config == second.config == third.config == {}
    assert first.config is not second.config


def test_constructor_calls_the_base_without_arguments_after_checking_config(zarn_env):
    # The base constructor is the one bound when the module loads, so the
    # spy goes in first, in an interpreter of its own.
    code = textwrap.dedent("""
        import zarn.passes.base as base
        calls = []
        base.BasePass.__init__ = lambda self, *args, **kwargs: calls.append((args, kwargs))
        from zarn.passes.runfuse import RunfusePass
        RunfusePass(); RunfusePass({"a": 1}); RunfusePass(config=None)
        try:
            RunfusePass([])
        except TypeError:
            calls.append("TypeError")
        print(calls)
    """)
    result = subprocess.run([sys.executable, "-c", code], env=zarn_env,
                            capture_output=True, text=True)
    assert result.stdout.strip() == "[((), {}), ((), {}), ((), {}), 'TypeError']", result.stderr


class DictSub(dict):
    pass


@pytest.mark.parametrize("config", [DictSub(a=1), DictSub(), [], "runfuse", 0, ()])
def test_constructor_refuses_anything_but_a_dict_or_none(config):
    with pytest.raises(TypeError):
        RunfusePass(config)


@pytest.mark.parametrize("make", [
    lambda: None,
    lambda: module_of([]),
    lambda: type("Bare", (), {"nodes": None})(),
    lambda: module_of([IRGroupNode("a")]),
], ids=["no module", "no nodes", "nodes None", "one node"])
def test_run_returns_the_module_and_leaves_small_lists_alone(make):
    module = make()
    before = getattr(module, "nodes", None)
    assert RunfusePass().run(module, PassContext()) is module
    assert getattr(module, "nodes", None) is before


# Each row: the top-level labels (letter = group name, digits tell nodes
# apart, "x" and "y" are not groups, "_" a placeholder there before the pass),
# the list after the pass, the merges in order, and whether it was replaced.
EDGE_CASES = [
    ("adjacent equal", "a1 a2", "a1", [("a1", "a2")], True),
    ("adjacent unequal", "a1 b1", "a1 b1", [], False),
    ("A B A", "a1 b1 a2", "a1 b1 a2", [], False),
    ("separated by a non-group", "a1 x a2", "a1 x a2", [], False),
    ("run of three, then another", "a1 a2 a3 b1 b2", "a1 b1", [("a1", "a2"), ("a1", "a3"),
                                                              ("b1", "b2")], True),
    ("placeholder dropped on a merge", "_ a1 a2 x", "a1 x", [("a1", "a2")], True),
    ("placeholder kept without a merge", "a1 _ a2", "a1 _ a2", [], False),
    ("placeholder between groups", "a1 _ a2 a3", "a1 a2", [("a2", "a3")], True),
]


@pytest.mark.parametrize("row", EDGE_CASES, ids=[row[0] for row in EDGE_CASES])
def test_edge_cases(log, row):
    _, before, after, merges, replaced = row
    group, plain = recording(log)
    nodes = [IRNoneNode(name="old", source_line=9) if label == "_"
             else plain(label) if label in "xy" else group(label) for label in before.split()]
    module = module_of(nodes)
    original = module.nodes
    log.clear()
    RunfusePass().run(module, None)
    assert [(a, b) for kind, a, b in (e for e in log if e[0] == "merge")] == merges
    assert (module.nodes is not original) is replaced
    kept = [label.replace("_", "_old@9") for label in after.split()]
    assert labels(module.nodes) == kept
    set_parents = [e[1] for e in log if e[0] == "set_parent"]
    if replaced:
        assert set_parents == [label for label in kept if not label.startswith("_")]
        assert all(node.parent is module for node in module.nodes)
    else:
        assert set_parents == []


def test_worked_example(log):
    group, plain = recording(log)
    a1, a2, a3, x, a4, b1, b2 = nodes = [group("a1", 1), group("a2", 2), group("a3", 3),
                                         plain("x"), group("a4", 5), group("b1", 6),
                                         group("b2", 7)]
    module = module_of(nodes)
    scanned = module.nodes
    log.clear()
    RunfusePass().run(module, PassContext())
    # The scan wrote its placeholders into the list the module had.
    assert labels(scanned) == ["a1", "_a@2", "_a@3", "x", "a4", "b1", "_b@7"]
    assert labels(module.nodes) == ["a1", "x", "a4", "b1"]
    assert log == [
        ("!=", "a1", "a2"), ("merge", "a1", "a2"),
        ("!=", "a1", "a3"), ("merge", "a1", "a3"),
        ("!=", "a4", "b1"),
        ("!=", "b1", "b2"), ("merge", "b1", "b2"),
        ("set_parent", "a1"), ("set_parent", "x"), ("set_parent", "a4"), ("set_parent", "b1"),
    ]
    assert [child.id for child in a1.nodes] == ["a1", "a2", "a3"] and a2.nodes == []
    # Absorbed groups leave the list; the pass does not re-parent them.
    assert a2.parent is module and b2.parent is module


def test_lengths_and_the_list_are_read_afresh(log):
    group, _ = recording(log)

    class Growing(type(group("a0"))):
        def merge(self, other):
            # The first merge puts another equal group behind the run, in a new list.
            if len(self.nodes) == 1:
                module.nodes = [*module.nodes, growing("a3")]
            return super().merge(other)

    def growing(label):
        node = group(label)
        node.__class__ = Growing  # groups of one class alone compare equal
        return node

    module = module_of([growing("a1"), growing("a2")])
    RunfusePass().run(module, None)
    assert labels(module.nodes) == ["a1"]
    assert [child.id for child in module.nodes[0].nodes] == ["a1", "a2", "a3"]


class Boom(Exception):
    pass


@pytest.mark.parametrize("fail_on", ["merge", "!=", "set_parent"])
def test_errors_propagate_and_nothing_is_undone(fail_on):
    error = Boom()

    class Group(IRGroupNode):
        def __ne__(self, other):
            if fail_on == "!=" and other.source_line == 3:
                raise error
            return super().__ne__(other)

        def merge(self, other):
            if fail_on == "merge" and other.source_line == 3:
                raise error
            return super().merge(other)

        def set_parent(self, node):
            if fail_on == "set_parent" and self.source_line == 4:
                raise error
            super().set_parent(node)

    nodes = [Group("a", source_line=1), Group("a", source_line=2), Group("a", source_line=3),
             Group("b", source_line=4)]
    module = module_of(nodes)
    scanned = module.nodes
    with pytest.raises(Boom) as info:
        RunfusePass().run(module, None)
    assert info.value is error
    if fail_on == "set_parent":
        # The list was rebuilt; the nodes before the failing one were re-parented.
        assert module.nodes is not scanned and len(module.nodes) == 2
        assert module.nodes[0] is nodes[0] and module.nodes[1] is nodes[3]
    else:
        # The merge before the failure and its placeholder stay; no new list.
        assert module.nodes is scanned
        assert isinstance(scanned[1], IRNoneNode) and scanned[2] is nodes[2]


def test_merge_groups_directly_returns_none_and_needs_two_nodes():
    single = module_of([IRGroupNode("a")])
    original = single.nodes
    assert RunfusePass()._merge_groups(single) is None
    assert single.nodes is original
    pair = module_of([IRGroupNode("a"), IRGroupNode("a")])
    assert RunfusePass()._merge_groups(pair) is None
    assert len(pair.nodes) == 1


# Real code: the front end's class families.

FAMILIES = """\
import errno

class Error(Exception):
    pass

class NotFound(Error):
    pass

class Denied(Error):
    pass

class Closed(Error):
    pass

TIMEOUT = 5

class Retry(Error):
    pass

class Reader(Base):
    pass

class Writer(Base):
    pass
"""


def test_class_families_of_a_real_module_are_fused_last_in_the_pipeline(build):
    module = build(FAMILIES)
    pass_manager = PassManager()
    assert type(pass_manager.passes[-1]) is RunfusePass
    module = pass_manager.run(module)
    summary = [(node.name, [member.name for member in node.nodes])
               if isinstance(node, IRGroupNode) else node.node_type for node in module.nodes]
    assert summary == ["import", ("Exception", ["Error"]),
                       ("Error", ["NotFound", "Denied", "Closed"]), "assign",
                       ("Error", ["Retry"]), ("Base", ["Reader", "Writer"])]
    for node in module.nodes:
        assert node.parent is module
        for member in getattr(node, "nodes", ()):
            assert member.parent is node and isinstance(member, IRClassNode)
            assert module.lookup_symbol(member.name).ir_node is member


def test_repeated_runs_leave_nothing_behind(build):
    source = textwrap.dedent(FAMILIES)
    pass_object = RunfusePass()
    for _ in range(20):
        pass_object.run(build(source), None)
    gc.collect()
    before = len(gc.get_objects())
    for _ in range(200):
        pass_object.run(build(source), None)
    gc.collect()
    assert len(gc.get_objects()) <= before


@pytest.mark.parametrize("missing", ["zarn.passes.base", "zarn.ir"])
def test_loading_fails_when_an_import_is_missing(missing, zarn_env):
    code = textwrap.dedent(f"""
        import sys
        import zarn.ir, zarn.passes.base
        sys.modules[{missing!r}] = None
        try:
            import zarn.passes.runfuse
        except ImportError:
            print("import-error", "zarn.passes.runfuse" in sys.modules)
    """)
    result = subprocess.run([sys.executable, "-c", code], env=zarn_env,
                            capture_output=True, text=True)
    assert result.stdout.split() == ["import-error", "False"], result.stderr


@pytest.mark.parametrize("module, name", [
    ("zarn.passes.base", "PassContext"), ("zarn.ir", "IRNoneNode"), ("zarn.ir", "IRGroupNode"),
])
def test_loading_fails_when_an_imported_name_is_missing(module, name, zarn_env):
    code = textwrap.dedent(f"""
        import importlib
        delattr(importlib.import_module({module!r}), {name!r})
        try:
            import zarn.passes.runfuse
        except ImportError:
            print("import-error")
    """)
    result = subprocess.run([sys.executable, "-c", code], env=zarn_env,
                            capture_output=True, text=True)
    assert result.stdout.strip() == "import-error", result.stderr
