import subprocess
import sys

import pytest

from zarn.ir import (
    IRAwait,
    IRConstant,
    IRFunctionNode,
    IRGroupNode,
    IRMethodNode,
    IRModule,
    IRName,
    IRNoneNode,
    IRStmtBlock,
)
from zarn.ir.base import IRNode, get_default_ir_node
from zarn.types.symbol_meta import Symbol, SymbolKind

# What each extension module imports when it is loaded.
LOAD_TIME_IMPORTS = {
    "pausemap": [
        ("zarn.ir", "IRAugAssign"),
        ("zarn.ir.base", "IRNode, get_default_ir_node"),
        ("zarn.ir.statements",
         "IRIf, IRForRange, IRForEach, IRWhile, IRTryExcept, IRAssign, IRExprStmt"),
        ("zarn.ir.statements", "IRStmtBlock"),
        ("zarn.ir.statements.control", "IRReturn, IRBreak, IRContinue"),
        ("zarn.ir.declarations.function", "IRFunctionNode"),
        ("zarn.ir.expressions.await_expr", "IRAwait"),
        ("zarn.ir.expressions.basic", "IRName"),
        ("zarn.types.symbol_meta", "Symbol, TypeInfo, SymbolKind"),
    ],
    "usetrace": [
        ("zarn.analysis.dataflow",
         "DataFlowInfo, Definition, Use, UseType, EscapeInfo, ClosureVariableUsage"),
        ("zarn.analysis.pausemap", "PausemapAnalyzer"),
        ("zarn.passes.base", "BasePass"),
        ("zarn.ir.expressions.lambda_expr", "IRLambda"),
        ("zarn.ir.statements.assignment", "IRAssign"),
        ("zarn.ir.expressions.basic", "IRName"),
        ("zarn.ir.expressions.call", "IRCall"),
        ("zarn.ir.expressions.access", "IRSubscript"),
        ("zarn.ir.expressions.literals", "IRList, IRDict, IRSet"),
        ("zarn.ir.statements.control", "IRReturn"),
        ("zarn.ir.declarations.function", "IRFunctionNode"),
        ("zarn.types.symbol_meta", "SymbolKind"),
    ],
    "awaitscan": [
        ("zarn.ir.module", "IRModule"),
        ("zarn.passes.base", "BasePass, PassStage, PassContext"),
        ("zarn.ir.base", "IRNode"),
        ("zarn.ir.declarations", "IRFunctionNode, IRMethodNode"),
        ("zarn.ir.expressions.await_expr", "IRAwait"),
        ("zarn.ir.statements", "IRForRange, IRForEach, IRWhile, IRTryExcept"),
        ("zarn.ir.expressions.call", "IRCall"),
        ("zarn.ir.declarations.function", "IRFunctionNode"),
    ],
    "hintfill": [
        ("zarn.ir.module", "IRModule"),
        ("zarn.ir.base", "IRNode"),
        ("zarn.ir.declarations", "IRFunctionNode, IRMethodNode, IRImportNode"),
        ("zarn.ir.expressions", "IRName, IRConstant"),
        ("zarn.ir.statements", "IRAssign, IRExprStmt"),
        ("zarn.types.hintfill", "InferenceContext, InferenceMode, infer_type"),
        ("zarn.passes.base", "BasePass, PassContext, PassStage"),
    ],
    "bindcheck": [
        ("zarn.passes.base", "BasePass, PassStage"),
        ("zarn.ir.base", "IRNode"),
        ("zarn.ir.module", "IRModule"),
        ("zarn.ir.statements.assignment", "IRAssign"),
        ("zarn.ir.statements.global_stmt", "IRGlobal, IRNonlocal"),
        ("zarn.ir.statements.with_stmt", "IRWith, IRAsyncWith"),
        ("zarn.ir.declarations.function", "IRFunctionNode"),
        ("zarn.ir.expressions.basic", "IRName"),
        ("zarn.types.symbol_table", "SymbolKind"),
    ],
    "runfuse": [
        ("zarn.passes.base", "BasePass, PassContext, PassStage"),
        ("zarn.ir", "IRGroupNode, IRModule, IRNoneNode"),
    ],
}


@pytest.mark.parametrize("module", sorted(LOAD_TIME_IMPORTS))
def test_load_time_imports_resolve_in_a_fresh_interpreter(module, zarn_env):
    # A fresh interpreter per module, so that an import cycle shows in the order it imports.
    code = "\n".join(f"from {source} import {names}"
                     for source, names in LOAD_TIME_IMPORTS[module])
    result = subprocess.run([sys.executable, "-c", code], env=zarn_env,
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


# Extension parameters.

@pytest.mark.parametrize("writes, expected", [
    ([(1, {}), (2, {})], 2),
    ([(1, {}), (2, {"replace_existing": True})], 2),
    ([(1, {}), (2, {"replace_existing": False})], 1),
    ([(None, {}), (2, {"replace_existing": False})], None),
    ([(1, {"replace_existing": False})], 1),
])
def test_second_write_replaces_unless_told_to_keep(writes, expected):
    node = IRName("x")
    for value, kwargs in writes:
        node.set_extension_param("k", value, **kwargs)
    assert node.get_extension_param("k") == expected


def test_presence_and_defaults_of_extension_params():
    node = IRName("x")
    node.set_extension_param("none", None)
    assert node.has_extension_param("none")
    assert node.get_extension_param("none", "default") is None
    assert not node.has_extension_param("absent")
    assert node.get_extension_param("absent") is None
    assert node.get_extension_param("absent", False) is False


@pytest.mark.parametrize("call", [
    lambda node: node.set_extension_param(1, True),
    lambda node: node.get_extension_param(None),
    lambda node: node.has_extension_param(b"k"),
])
def test_extension_param_keys_must_be_strings(call):
    with pytest.raises(TypeError):
        call(IRName("x"))


# Tree, truth and equality.

def test_children_in_source_order_without_absent_parts(build, find):
    module = build("""\
        @deco
        def f(a: int = 1) -> int:
            if a:
                return
    """)
    func = find(module, IRFunctionNode)[0]
    assert [node.node_type for node in func.walk()] == [
        "function", "name", "param", "annotation", "name", "constant", "annotation", "name",
        "block", "if", "name", "block", "return"]
    assert func.walk_children() == func.get_child_nodes()
    func.get_child_nodes().clear()  # every call gives a list of its own
    assert len(func.get_child_nodes()) == 4


def test_walk_handles_very_deep_trees():
    node = IRConstant(0)
    for _ in range(100_000):
        node = IRAwait(node)
    assert sum(1 for _ in node.walk()) == 100_001


def test_nodes_are_true_and_equal_only_to_themselves():
    assert IRStmtBlock()
    first, second = IRName("x"), IRName("x")
    assert first == first and first != second
    assert len({first, second}) == 2


def test_groups_compare_by_name_and_merge_takes_over_nodes():
    a1 = IRGroupNode("a", [IRName("x")])
    a2 = IRGroupNode("a", [IRName("y"), IRName("z")])
    assert a1 == a2 and hash(a1) == hash(a2)
    assert a1 != IRGroupNode("b")
    a1.merge(a2)
    assert [node.id for node in a1.nodes] == ["x", "y", "z"]
    assert all(node.parent is a1 for node in a1.nodes)
    assert a2.nodes == []


def test_placeholder_and_default_node():
    placeholder = IRNoneNode(name="g", source_line=7)
    assert (placeholder.name, placeholder.source_line) == ("g", 7)
    default = get_default_ir_node()
    assert isinstance(default, IRStmtBlock) and default.statements == []
    assert get_default_ir_node() is not default


# Symbol lookup.

SCOPES = """\
x = 1
class C:
    x = 2
    y = x
    def m(self, d=x):
        return x
    z = [x for _ in ()]
def outer(v):
    u = 1
    def inner():
        global x
        x = 5
        return v, x
    def rebind():
        nonlocal v
        v = 3
    def shadow(u):
        return u
    print(w)
    w = 0
"""


@pytest.fixture
def scopes(build):
    return build(SCOPES)


@pytest.mark.parametrize("line, name, kinds, expected", [
    (4, "x", None, ("VARIABLE", 3)),          # a class body sees its own names
    (5, "x", None, ("VARIABLE", 3)),          # a default is evaluated in the class body
    (6, "x", None, ("VARIABLE", 1)),          # a method does not see the class's names
    (7, "x", None, ("VARIABLE", 1)),          # nor does a comprehension in the class
    (13, "v", None, ("PARAMETER", 8)),        # enclosing function scopes are seen
    (12, "x", None, ("VARIABLE", 1)),         # global: the module's symbol, not a local
    (13, "x", None, ("VARIABLE", 1)),
    (16, "v", None, ("PARAMETER", 8)),        # nonlocal: the enclosing function's symbol
    (18, "u", None, ("PARAMETER", 17)),
    (18, "u", [SymbolKind.VARIABLE], None),   # the nearest binding shadows outer u
    (9, "u", [SymbolKind.VARIABLE], ("VARIABLE", 9)),
    (6, "x", [SymbolKind.CLASS, SymbolKind.FUNCTION], None),
    (19, "w", None, ("VARIABLE", 20)),        # a local before its assignment
    (19, "print", None, None),
])
def test_lookup_follows_python_scoping(scopes, find, line, name, kinds, expected):
    node = next(n for n in find(scopes, IRName, id=name) if n.source_line == line)
    symbol = node.lookup_symbol(name, None, kinds)
    found = symbol and (symbol.kind.name, symbol.ir_node.source_line)
    assert found == expected


# Parts evaluated outside the scope they stand in: decorators, annotations,
# defaults, bases and keywords, a comprehension's first iterable.
OUTSIDE_PARTS = """\
x = 1
def deco(f):
    return f
class D(x.__class__, metaclass=type):
    x = 2
    @deco
    def m(self, a: x = x, *, b=lambda y=x: y):
        return [x for x in range(x) if x]
    w = [(z := x) for _ in [x]]
"""


@pytest.mark.parametrize("source", [SCOPES, OUTSIDE_PARTS], ids=["scopes", "outside-parts"])
@pytest.mark.parametrize("kinds", [None, [SymbolKind.VARIABLE]])
def test_lookup_from_the_recorded_scope_answers_as_the_climb(build, source, kinds):
    module = build(source)
    nodes = list(module.walk())
    names = sorted({node.id for node in nodes if isinstance(node, IRName)} | {"C", "D", "m"})

    def answers():
        return [[node.lookup_symbol(name, None, kinds) for name in names] for node in nodes]

    recorded = answers()
    for node in nodes:
        del node._scope  # what the binder recorded: the lookups climb again
    assert answers() == recorded


def test_lookup_at_scope_nodes_and_through_the_class(scopes, find):
    method = find(scopes, IRMethodNode, name="m")[0]
    assert method.lookup_symbol("d").kind is SymbolKind.PARAMETER
    outer = find(scopes, IRFunctionNode, name="outer")[0]
    assert outer.lookup_symbol("outer").ir_node is outer
    assert IRNode.lookup_symbol(scopes, "C", symbol_kinds=[SymbolKind.CLASS]).ir_node.name == "C"
    assert IRNode.lookup_symbol(scopes, "u") is None
    with pytest.raises(TypeError):
        scopes.lookup_symbol(None)


def test_lookup_in_a_hand_built_tree_without_front_end():
    name = IRName("x")
    func = IRFunctionNode("f", body=[IRAwait(name)])
    module = IRModule([func], module_full_name="pkg.mod")
    module.symbol_table.define(Symbol("x", SymbolKind.VARIABLE, ir_node=name))
    assert name.lookup_symbol("x").ir_node is name
    assert module.name == "mod" and func.parent is module


def test_scope_nodes(build, find):
    module = build("""\
        class C:
            f = lambda: [i for i in ()]
            if True:
                pass
    """)
    scoped = {node.node_type for node in module.walk() if node.creates_scope()}
    assert scoped == {"module", "class", "lambda", "list_comp"}


@pytest.mark.parametrize("pass_module, module, name", [
    ("zarn.passes.bindcheck", "zarn.ir.expressions.basic", "IRName"),
    ("zarn.passes.bindcheck", "zarn.ir.statements.with_stmt", "IRAsyncWith"),
    ("zarn.passes.usetrace", "zarn.ir.expressions.basic", "IRName"),
    ("zarn.passes.usetrace", "zarn.ir.statements.control", "IRReturn"),
])
def test_loading_fails_when_an_imported_class_is_not_the_irs_own(pass_module, module, name, run_python):
    # A pass tests nodes by the IR's own classes, so a substitute imported in
    # their place would silently match nothing.
    result = run_python(f"""
        import importlib
        source = importlib.import_module({module!r})
        setattr(source, {name!r}, type({name!r}, (getattr(source, {name!r}),), {{}}))
        try:
            import {pass_module}
        except ImportError as exc:
            print(exc)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == f"{name} is not the IR's own class"
