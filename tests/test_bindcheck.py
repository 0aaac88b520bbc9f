"""The declaration analysis pass: scopes, declaration marks, global and
nonlocal statements, and the declaration-before-use check."""

import gc
import inspect
import weakref

import pytest

import zarn.passes.bindcheck as bc
from zarn.ir import (
    IRAssign,
    IRAttribute,
    IRBinOp,
    IRComprehension,
    IRConstant,
    IRExprStmt,
    IRFunctionNode,
    IRGlobal,
    IRGroupNode,
    IRIf,
    IRModule,
    IRName,
    IRNonlocal,
    IRParameter,
    IRStmtBlock,
    IRWith,
    IRWithItem,
)
from zarn.ir.base import IRNode
from zarn.manager import PassManager
from zarn.passes.base import BasePass, PassContext, PassStage
from zarn.types.symbol_meta import Symbol, SymbolKind

BindcheckPass = bc.BindcheckPass

RECORD_KEYS = {"declared_vars", "global_vars", "nonlocal_vars", "scope_type", "scope_node"}
USE_MESSAGE = "变量 '{}' 在声明前被访问或作用域不可达。"


def run(module, bindcheck=None):
    bindcheck = bindcheck or BindcheckPass()
    assert bindcheck.run(module, PassContext()) is module
    return module


@pytest.fixture
def checked(build):
    """Parse a snippet and run the pass over it."""
    return lambda source, **kwargs: run(build(source, **kwargs))


def marks(root):
    """The mark of every assignment below ``root`` in walk order: the single
    mark, the "target_declarations" dict, or None for an unmarked one."""
    found = []
    for node in root.walk():
        if isinstance(node, IRAssign):
            if node.has_extension_param("is_variable_declaration"):
                assert not node.has_extension_param("target_declarations")
                found.append(node.get_extension_param("is_variable_declaration"))
            else:
                found.append(node.get_extension_param("target_declarations"))
    return found


def assign(name, value=1):
    return IRAssign([IRName(name, "store")], IRConstant(value))


def scope_of_kind(kind, *statements):
    """A scope node of any kind holding the statements (comprehensions cannot
    hold statements in source, the IR can)."""
    return IRComprehension(kind, ("body",), body=IRStmtBlock(list(statements)))


def first(cls, index=0):
    return lambda module: [n for n in module.walk() if isinstance(n, cls)][index]


class Probe(IRNode):
    """A leaf noting the pass's scope stack and current scope node each time
    something asks for its children."""

    def __init__(self, bindcheck):
        super().__init__()
        self.bindcheck = bindcheck
        self.seen = []

    def get_child_nodes(self):
        self.seen.append(([dict(record) for record in self.bindcheck.scope_stack],
                          self.bindcheck.current_scope_node))
        return []


# ----------------------------------------------------------------------------
# The pass object


def test_class_attributes_and_a_new_pass():
    bindcheck = BindcheckPass()
    assert issubclass(BindcheckPass, BasePass)
    assert BindcheckPass.name == "variable_bindcheck"
    assert BindcheckPass.stage is PassStage.POST_ANALYSIS
    assert bindcheck.scope_stack == [] and bindcheck.current_scope_node is None
    bindcheck.extra = 1  # working attributes live in the instance dict
    assert vars(bindcheck)["extra"] == 1


@pytest.mark.parametrize("args", [(), (None,), ({},)])
def test_absent_or_empty_config_becomes_a_new_dict(args):
    given = args[0] if args else None
    one, two = BindcheckPass(*args), BindcheckPass(*args)
    assert one.config == {} and one.config is not two.config and one.config is not given


def test_a_config_is_kept_as_given():
    config = {"anything": 1}
    assert BindcheckPass(config).config is config
    assert BindcheckPass(config=config).config is config


@pytest.mark.parametrize("config", [[], "x", 0, type("Sub", (dict,), {})()])
def test_config_of_another_type_is_refused(config):
    with pytest.raises(TypeError):
        BindcheckPass(config)


def test_run_starts_from_a_new_stack_and_keeps_the_scope_node_it_found(build):
    bindcheck = BindcheckPass()
    old_stack = ["left over"]
    bindcheck.scope_stack = old_stack
    bindcheck.current_scope_node = "before"
    run(build("def f(p):\n    return p\n"), bindcheck)
    assert bindcheck.scope_stack == [] and old_stack == ["left over"]
    assert bindcheck.current_scope_node == "before"


def test_an_empty_module_gets_nothing(build):
    module = run(build(""))
    assert module.extension_params == {}


def test_the_pass_manager_runs_the_pass(build):
    manager = PassManager([BindcheckPass])
    module = build("x = 1\nx = 2\n")
    assert manager.run(module) is module
    assert marks(module) == [True, False]
    assert any(isinstance(p, BindcheckPass) for p in PassManager().passes)


# Names and parameters of every method, in the order of the class.
SIGNATURES = [
    ("run", ["self", "ir_module", "context"]),
    ("_analyze_scope", ["self", "scope_node", "ir_module"]),
    ("_analyze_in_current_scope", ["self", "node", "ir_module"]),
    ("_analyze_assignment", ["self", "assign_node", "ir_module"]),
    ("_is_variable_declaration", ["self", "target", "assign_node", "ir_module"]),
    ("_is_global_variable", ["self", "target"]),
    ("_is_closure_variable", ["self", "target"]),
    ("_get_global_declarations", ["self", "scope_node", "ir_module"]),
    ("_get_global_statements", ["self", "node", "global_vars", "ir_module"]),
    ("_validate_global_variable", ["self", "var_name", "ir_module"]),
    ("_get_nonlocal_declarations", ["self", "scope_node", "ir_module"]),
    ("_get_nonlocal_statements", ["self", "node", "nonlocal_vars", "ir_module"]),
    ("_validate_nonlocal_variable", ["self", "var_name", "ir_module"]),
    ("_extract_assignment_targets", ["self", "assign_node"]),
    ("_analyze_global_statement", ["self", "global_node", "ir_module"]),
    ("_analyze_nonlocal_statement", ["self", "nonlocal_node", "ir_module"]),
    ("_analyze_with_statement", ["self", "with_node", "ir_module"]),
    ("_is_imported_symbol", ["self", "name", "assign_node"]),
    ("_is_assignment_target", ["self", "name_node"]),
    ("_check_variable_access", ["self", "node", "ir_module"]),
    ("_validate_variable_access", ["self", "var_name", "access_node", "ir_module"]),
    ("_is_declaration_accessible_in_scope", ["self", "declaration_node", "access_node"]),
]


@pytest.mark.parametrize("method, params", SIGNATURES, ids=[m for m, _ in SIGNATURES])
def test_methods_show_their_signatures(method, params):
    assert list(inspect.signature(getattr(BindcheckPass, method)).parameters) == params


def test_the_constructor_shows_its_signature():
    assert str(inspect.signature(BindcheckPass)) == "(config=None)"


def test_methods_take_their_arguments_by_keyword(build):
    bindcheck = BindcheckPass()
    module = build("x = 1\n")
    target = module.nodes[0]
    assert bindcheck._is_variable_declaration(target="x", assign_node=target, ir_module=module)
    assert bindcheck._extract_assignment_targets(assign_node=target) == ["x"]
    with pytest.raises(TypeError):
        bindcheck._is_global_variable()
    with pytest.raises(TypeError):
        bindcheck._is_global_variable("x", "y")


@pytest.mark.parametrize("method, args", [
    ("_is_variable_declaration", (1, None, None)),
    ("_is_global_variable", (None,)),
    ("_is_closure_variable", (b"x",)),
    ("_is_imported_symbol", (1, None)),
    ("_validate_global_variable", (1, None)),
    ("_validate_nonlocal_variable", (["x"], None)),
    ("_validate_variable_access", (1, None, None)),
    ("_get_global_statements", (IRStmtBlock(), ["x"], None)),
    ("_get_global_statements", (IRStmtBlock(), frozenset(), None)),
    ("_get_nonlocal_statements", (IRStmtBlock(), {"x": 1}, None)),
])
def test_arguments_of_the_wrong_type_are_refused(method, args):
    with pytest.raises(TypeError):
        getattr(BindcheckPass(), method)(*args)


def test_a_name_node_whose_id_is_no_string_is_refused_at_the_check():
    with pytest.raises(TypeError):
        run(IRModule([IRExprStmt(IRName(5))]))


def test_outside_a_run_the_statement_handlers_do_nothing(build):
    bindcheck = BindcheckPass()
    module = build("with m as f:\n    y = 1\n")
    with_node, = module.nodes
    bindcheck._analyze_assignment(with_node.body.statements[0], module)
    bindcheck._analyze_with_statement(with_node, module)
    bindcheck._analyze_global_statement(IRGlobal(["missing"]), module)
    bindcheck._analyze_nonlocal_statement(IRNonlocal(["missing"]), module)
    bindcheck._validate_variable_access("y", IRName("y"), module)
    assert marks(module) == [None]
    assert bindcheck._is_variable_declaration("y", with_node.body.statements[0], module) is True


# ----------------------------------------------------------------------------
# Loading


def test_the_module_binds_its_imports_in_order_and_one_class():
    from zarn.ir.base import IRNode as base_node
    from zarn.ir.declarations.function import IRFunctionNode as function_node
    from zarn.ir.statements.with_stmt import IRAsyncWith
    from zarn.types import symbol_table

    public = [name for name in vars(bc) if not name.startswith("__")]
    assert public == ["BasePass", "PassStage", "IRNode", "IRModule", "IRAssign", "IRGlobal",
                      "IRNonlocal", "IRWith", "IRAsyncWith", "IRFunctionNode", "IRName",
                      "SymbolKind", "BindcheckPass"]
    assert bc.IRNode is base_node and bc.IRFunctionNode is function_node
    assert bc.IRAsyncWith is IRAsyncWith and bc.SymbolKind is symbol_table.SymbolKind
    assert bc.BasePass is BasePass and bc.PassStage is PassStage


@pytest.mark.parametrize("missing", [
    "zarn.passes.base", "zarn.ir.statements.with_stmt", "zarn.types.symbol_table",
])
def test_loading_fails_when_an_import_is_missing(missing, run_python):
    result = run_python(f"""
        import sys
        import zarn.ir
        sys.modules[{missing!r}] = None
        try:
            import zarn.passes.bindcheck
        except ImportError:
            print("import-error")
        print("zarn.passes.bindcheck" in sys.modules)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["import-error", "False"]


def test_loading_fails_when_an_imported_name_is_missing(run_python):
    result = run_python("""
        import zarn.ir.expressions.basic as basic
        del basic.IRName
        try:
            import zarn.passes.bindcheck
        except ImportError:
            print("import-error")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "import-error"


# ----------------------------------------------------------------------------
# Declaration marks


DECLARATIONS = [
    # the first assignment in a scope declares; a later one of the same name does not
    ("x = 1\nx = 2", [True, False]),
    ("x: int\nx = 1", [True, False]),
    # a parameter is declared by the function node
    ("def f(p):\n    p = 1", [False]),
    ("def f():\n    x = 1\n    x = 2", [True, False]),
    ("def f(c):\n    if c:\n        x = 1\n    else:\n        x = 2", [True, False]),
    # a loop target is no declaration of this pass
    ("for i in r:\n    i = 1", [True]),
    # a name declared global, searched outward: only a "function" record stops the search
    ("def f():\n    global g\n    g = 1", [False]),
    ("def f():\n    global g\n    def h():\n        g = 1", [True]),
    ("def f():\n    global g\n    class C:\n        g = 1", [False]),
    ("def f():\n    global g\n    class C:\n        def m(self):\n            g = 1", [False]),
    # the symbol visible at the assignment is bound by an import
    ("import os\nos = 1", [False]),
    ("def f():\n    from m import a as b\n    b = 1", [False]),
    ("import os\ndef f():\n    os = 1", [True]),
    # a name the function declares nonlocal is bound outside it
    ("def f():\n    def g(): pass\n    def h():\n        nonlocal g\n        g = 5", [False]),
    ("def f():\n    class g: pass\n    def h():\n        nonlocal g\n        g = k = 5",
     [{"g": False, "k": True}]),
    # a class body declares its own names, even those an enclosing scope declared
    ("def f():\n    x = 1\n    class C:\n        x = 2", [True, True]),
    # in a nested function, a name any enclosing scope declared (module and class
    # included) is no new declaration
    ("def f():\n    x = 1\n    def g():\n        x = 2", [True, False]),
    ("def f(x):\n    def g():\n        x = 2", [False]),
    ("x = 1\ndef f():\n    x = 2", [True, False]),
    ("class C:\n    x = 1\n    def m(self):\n        x = 2", [True, False]),
    # with items: an `as` name is declared by the with statement
    ("with open(p) as fh:\n    fh = 2", [False]),
    ("async def f():\n    async with a as c, b:\n        c = 1", [False]),
    ("with lock:\n    x = 1", [True]),
    ("with a as (x, y):\n    x = 1", [True]),
    # several targets
    ("a = b = 1", [{"a": True, "b": True}]),
    ("a = a = 1", [{"a": False}]),
    ("x = 1\na = x = 2", [True, {"a": True, "x": False}]),
    ("o.y = z = 1", [True]),
    ("o[0] = a = b = 1", [{"a": True, "b": True}]),
    ("o.y = 1", [None]),
    ("a, b = 1, 2", [None]),
]


@pytest.mark.parametrize("source, expected", DECLARATIONS, ids=[s for s, _ in DECLARATIONS])
def test_declaration_marks(checked, source, expected):
    assert marks(checked(source)) == expected


@pytest.mark.parametrize("kind, declares", [
    ("list_comp", True), ("set_comp", True), ("dict_comp", True), ("generator_exp", True),
    ("comprehension", True), ("lambda", False), ("class_like", False),
])
def test_comprehensions_alone_declare_again_what_an_enclosing_scope_declared(kind, declares):
    inner = assign("x", 2)
    func = IRFunctionNode("f", body=[assign("x"), IRExprStmt(scope_of_kind(kind, inner))])
    run(IRModule([func]))
    assert inner.get_extension_param("is_variable_declaration") is declares


@pytest.mark.parametrize("kind", ["list_comp", "lambda"])
def test_a_function_global_counts_in_scopes_nested_in_it(kind):
    inner = assign("g")
    func = IRFunctionNode("f", body=[IRGlobal(["g"]), IRExprStmt(scope_of_kind(kind, inner))])
    run(IRModule([func]))
    assert inner.get_extension_param("is_variable_declaration") is False


def test_only_identifiers_are_plain_name_targets():
    node = IRAssign([IRName("1x"), IRName("变量"), IRName(""), IRName("class"), IRName(5),
                     IRAttribute(IRName("o"), "a")], IRConstant(1))
    run(IRModule([node]))
    assert marks(node) == [{"变量": True, "class": True}]
    assert BindcheckPass()._extract_assignment_targets(node) == ["变量", "class"]


def test_marks_are_written_with_two_arguments():
    calls = []

    class SpyAssign(IRAssign):
        def set_extension_param(self, *args, **kwargs):
            calls.append((args[0], dict(args[1]) if isinstance(args[1], dict) else args[1],
                          kwargs))
            super().set_extension_param(*args, **kwargs)

    several = SpyAssign([IRName("a"), IRName("b")], IRConstant(1))
    single = SpyAssign([IRName("a")], IRConstant(2))
    run(IRModule([several, single]))
    assert calls == [("target_declarations", {"a": True}, {}),
                     ("target_declarations", {"a": True, "b": True}, {}),
                     ("is_variable_declaration", False, {})]


def test_what_lies_in_assignment_values_and_with_items_is_not_entered():
    in_value = assign("y")
    nested = IRFunctionNode("g", body=[IRGlobal(["q"])])
    in_item = IRFunctionNode("h")
    module = IRModule([
        IRAssign([IRName("x")], IRBinOp(scope_of_kind("list_comp", in_value), "+", nested)),
        IRWith([IRWithItem(in_item, "w")], [assign("z")]),
    ])
    run(module)
    assert marks(module) == [True, None, True]
    assert not nested.extension_params and not in_item.extension_params


# ----------------------------------------------------------------------------
# Scope records and the function marks


def test_a_function_scope_record_and_its_function_marks():
    bindcheck = BindcheckPass()
    probe = Probe(bindcheck)
    declaring = assign("x")
    with_node = IRWith([IRWithItem(IRName("m"), "fh"), IRWithItem(IRName("n"))], [probe])
    func = IRFunctionNode("f", params=[IRParameter("a"), IRParameter("b")], body=[
        IRGlobal(["g"]), IRNonlocal(["n"]), declaring, with_node])
    module = IRModule([func], module_full_name="pkg.mod")
    run(module, bindcheck)

    # the global and nonlocal names were collected before the body was walked
    *collecting, (stack, current) = probe.seen
    assert collecting
    assert all([record["scope_type"] for record in seen] == ["module"] for seen, _ in collecting)
    assert all(set(record) == RECORD_KEYS for record in stack)
    outer, record = stack
    assert outer == {"declared_vars": {}, "global_vars": set(), "nonlocal_vars": set(),
                     "scope_type": "module", "scope_node": module}
    assert list(record["declared_vars"].items()) == [
        ("a", func), ("b", func), ("x", declaring), ("fh", with_node)]
    assert record["global_vars"] is func.get_extension_param("global_vars") == {"g"}
    assert record["nonlocal_vars"] is func.get_extension_param("nonlocal_vars") == {"n"}
    assert record["scope_type"] == "function" and record["scope_node"] is func
    assert current is func
    assert bindcheck.scope_stack == [] and bindcheck.current_scope_node is None


def test_a_scope_records_the_kind_of_its_node():
    bindcheck = BindcheckPass()
    probe = Probe(bindcheck)
    run(IRModule([IRExprStmt(scope_of_kind("generator_exp", IRExprStmt(probe)))]), bindcheck)
    (stack, current), = probe.seen
    assert [record["scope_type"] for record in stack] == ["module", "generator_exp"]
    assert current is stack[-1]["scope_node"]


def test_only_function_nodes_get_the_function_marks(checked):
    module = checked("""\
        class C:
            def m(self):
                pass
            f = lambda: [i for i in ()]
        async def g():
            pass
    """)
    for node in module.walk():
        expected = {"global_vars": set(), "nonlocal_vars": set()} \
            if isinstance(node, IRFunctionNode) else {}
        assert node.extension_params == expected or isinstance(node, IRAssign), node


COLLECTED = [
    ("def f():\n    if c:\n        global g\n    with m:\n        global h\n"
     "    def k():\n        global q\n    lambda: 0",
     {"f": ({"g", "h"}, set()), "k": ({"q"}, set())}),
    ("def f():\n    a = b = 1\n    def g():\n        nonlocal a\n        while c:\n"
     "            nonlocal b",
     {"f": (set(), set()), "g": (set(), {"a", "b"})}),
    ("class C:\n    async def m(self):\n        try:\n            global g, h\n"
     "        finally:\n            global g",
     {"m": ({"g", "h"}, set())}),
    # a class body's statements are the class's, not the function's
    ("g = 0\ndef f():\n    class C:\n        global g", {"f": (set(), set())}),
]


@pytest.mark.parametrize("source, expected", COLLECTED)
def test_global_and_nonlocal_names_are_collected_per_function(checked, find, source, expected):
    module = checked(source)
    for name, (global_vars, nonlocal_vars) in expected.items():
        func, = find(module, IRFunctionNode, name=name)
        assert func.get_extension_param("global_vars") == global_vars
        assert func.get_extension_param("nonlocal_vars") == nonlocal_vars


def test_the_collection_searches_every_child_but_nested_scopes():
    func = IRFunctionNode("f", body=[
        IRAssign([IRName("y")], IRGlobal(["in_value"])),
        IRWith([IRWithItem(IRGlobal(["in_item"]))]),
        IRExprStmt(scope_of_kind("list_comp", IRGlobal(["nested"]))),
    ])
    module = IRModule([func])
    module.symbol_table.define(Symbol("nested", SymbolKind.VARIABLE))
    run(module)
    assert func.get_extension_param("global_vars") == {"in_value", "in_item"}


def holding(cls, names, inner):
    """A global or nonlocal statement with a child statement (the IR allows it)."""
    statement = type("Holding" + cls.__name__, (cls,), {"_child_fields": ("inner",)})(names)
    statement.inner = inner
    return statement


def test_the_global_and_the_nonlocal_search_go_each_their_own_way():
    # each search looks inside the other kind of statement, not inside its own
    func = IRFunctionNode("f", body=[
        holding(IRGlobal, ["g"], IRNonlocal(["a"])),
        holding(IRNonlocal, ["b"], IRGlobal(["c"])),
        holding(IRNonlocal, ["d"], IRNonlocal(["e"])),
        holding(IRGlobal, ["h"], IRGlobal(["i"])),
    ])
    bindcheck = BindcheckPass()
    assert bindcheck._get_global_declarations(func, None) == {"g", "c", "h"}
    assert bindcheck._get_nonlocal_declarations(func, None) == {"a", "b", "d"}
    run(IRModule([func]), bindcheck)
    assert func.extension_params == {"global_vars": {"g", "c", "h"},
                                     "nonlocal_vars": {"a", "b", "d"}}


def test_the_global_names_are_stored_before_the_nonlocal_ones_are_read():
    unreadable = IRNonlocal(["x"])
    del unreadable.names
    func = IRFunctionNode("f", body=[IRGlobal(["g"]), unreadable])
    with pytest.raises(AttributeError):
        run(IRModule([func]))
    assert func.extension_params == {"global_vars": {"g"}}


@pytest.mark.parametrize("defined, error", [
    (False, "模块 m 中 global 变量 g 不存在"),
    (True, None),
])
def test_a_function_node_of_another_kind_collects_nothing(defined, error):
    func = IRFunctionNode("f", body=[IRGlobal(["g"])])
    func.node_type = "coroutine_def"
    module = IRModule([func], module_full_name="m")
    if defined:
        module.symbol_table.define(Symbol("g", SymbolKind.VARIABLE))
    if error:
        with pytest.raises(ValueError, match=error):
            run(module)
    else:
        run(module)
    assert func.extension_params == {"global_vars": set(), "nonlocal_vars": set()}


# ----------------------------------------------------------------------------
# Global and nonlocal statements


GLOBAL_ERROR = "模块 pkg.mod 中 global 变量 {} 不存在"
NONLOCAL_ERROR = "函数 {} 中 nonlocal 变量 {} 在外层作用域不存在"

STATEMENTS = [
    # a function's own statements are collected, never validated
    ("def f():\n    global g", None),
    ("def f():\n    nonlocal q", None),
    ("x = 1\nglobal x", None),
    ("x = 1\nclass C:\n    global x", None),
    ("def f():\n    global g\n    g = 1\nglobal g", None),
    ("global x", GLOBAL_ERROR.format("x")),
    ("class x:\n    pass\nglobal x", GLOBAL_ERROR.format("x")),
    ("def x():\n    pass\nglobal x", GLOBAL_ERROR.format("x")),
    ("import x\nglobal x", GLOBAL_ERROR.format("x")),
    ("a = 1\nclass C:\n    global a, b", GLOBAL_ERROR.format("b")),
    ("class C:\n    global a, b", GLOBAL_ERROR.format("a")),
    ("nonlocal x", NONLOCAL_ERROR.format("mod", "x")),
    ("def f():\n    x = 1\n    class C:\n        nonlocal x", None),
    ("def f(x):\n    class C:\n        nonlocal x", None),
    ("def f():\n    class C:\n        nonlocal x", NONLOCAL_ERROR.format("C", "x")),
    ("def f():\n    x = 1\n    class C:\n        nonlocal x, y", NONLOCAL_ERROR.format("C", "y")),
]


@pytest.mark.parametrize("source, error", STATEMENTS, ids=[s for s, _ in STATEMENTS])
def test_global_and_nonlocal_statements(checked, source, error):
    if error is None:
        checked(source, module_name="pkg.mod")
        return
    with pytest.raises(ValueError) as info:
        checked(source, module_name="pkg.mod")
    assert info.value.args == (error,)


# A nonlocal statement in a class body: Python's own compiler says whether
# an enclosing function binds the name.
NONLOCAL_IN_A_CLASS = {
    "assigned before": "def f():\n    x = 1\n    class C:\n        nonlocal x",
    "assigned after": "def f():\n    class C:\n        nonlocal x\n    x = 1",
    "parameter": "def f(x):\n    class C:\n        nonlocal x",
    "for target": "def f():\n    class C:\n        nonlocal x\n    for x in y:\n        pass",
    "import": "def f():\n    class C:\n        nonlocal x\n    import x",
    "import as": "def f():\n    class C:\n        nonlocal x\n    from m import y as x",
    "def": "def f():\n    class C:\n        nonlocal x\n    def x():\n        pass",
    "class": "def f():\n    class C:\n        nonlocal x\n    class x:\n        pass",
    "tuple target": "def f():\n    class C:\n        nonlocal x\n    a, (b, *x) = v",
    "augmented": "def f():\n    class C:\n        nonlocal x\n    x += 1",
    "annotation alone": "def f():\n    class C:\n        nonlocal x\n    x: int",
    "except as": "def f():\n    class C:\n        nonlocal x\n    try:\n        pass\n"
                 "    except E as x:\n        pass",
    "walrus": "def f():\n    class C:\n        nonlocal x\n    if (x := 1):\n        pass",
    "walrus in a comprehension": "def f():\n    class C:\n        nonlocal x\n    [(x := 1) for y in z]",
    "match capture": "def f():\n    class C:\n        nonlocal x\n    match v:\n        case [1, *x]:\n"
                     "            pass",
    "match as": "def f():\n    class C:\n        nonlocal x\n    match v:\n        case 1 as x:\n"
                "            pass",
    "with as": "def f():\n    class C:\n        nonlocal x\n    with m as x:\n        pass",
    "del": "def f():\n    class C:\n        nonlocal x\n    del x",
    "two functions out": "def f():\n    x = 1\n    def g():\n        class C:\n            nonlocal x",
    "nonlocal on the way": "def f():\n    x = 1\n    def g():\n        nonlocal x\n        class C:\n"
                           "            nonlocal x",
    "through a class": "def f():\n    x = 1\n    class D:\n        class C:\n            nonlocal x",
    "module level": "x = 1\nclass C:\n    nonlocal x",
    "only a class binds": "def f():\n    class D:\n        x = 1\n        class C:\n            nonlocal x",
    "only a comprehension binds": "def f():\n    class C:\n        nonlocal x\n    [x for x in y]",
    "only a lambda binds": "def f():\n    class C:\n        nonlocal x\n    g = lambda x: 0",
    "global in the function": "def f():\n    global x\n    x = 1\n    class C:\n        nonlocal x",
    "global on the way": "def f():\n    x = 1\n    def g():\n        global x\n        class C:\n"
                         "            nonlocal x",
    "type parameter": "def f[x]():\n    class C:\n        nonlocal x",
    "unbound": "def f():\n    class C:\n        nonlocal x",
    "__class__ in a method": "class A:\n    def m(self):\n        class C:\n            nonlocal __class__",
    "__class__ deeper": "class A:\n    if c:\n        def m(self):\n            def g():\n                class B:\n"
                        "                    class C:\n                        nonlocal __class__",
    "__class__ in a function around": "def f():\n    class C:\n        nonlocal __class__",
    "__classdict__ in a method": "class A:\n    def m(self):\n        class C:\n"
                                 "            nonlocal __classdict__",
    "__class__ in a class": "class A:\n    class C:\n        nonlocal __class__",
    "__class__ at module level": "class C:\n    nonlocal __class__",
}


@pytest.mark.parametrize("source", NONLOCAL_IN_A_CLASS.values(), ids=NONLOCAL_IN_A_CLASS.keys())
def test_a_nonlocal_in_a_class_is_valid_where_python_finds_a_binding(checked, source):
    try:
        compile(source, "<case>", "exec")
        refused = None
    except SyntaxError:
        name = source.rsplit("nonlocal ", 1)[1].split()[0]
        refused = NONLOCAL_ERROR.format("C", name)
    if refused is None:
        checked(source)
        return
    with pytest.raises(ValueError) as info:
        checked(source)
    assert info.value.args == (refused,)


def test_global_validation_looks_up_through_the_base_class(build):
    class Shadowing(IRModule):
        def lookup_symbol(self, *args, **kwargs):
            raise AssertionError("the module's own lookup is not used")

    module = build("g = 1\n")
    module.__class__ = Shadowing
    bindcheck = BindcheckPass()
    assert bindcheck._validate_global_variable("g", module)
    assert not bindcheck._validate_global_variable("h", module)
    module.nodes.append(IRGlobal(["g"]))
    run(module, bindcheck)


# ----------------------------------------------------------------------------
# The declaration-before-use check


@pytest.mark.parametrize("source", [
    "def f():\n    print(x)\n    x = 1",
    "def f(p):\n    return p",
    "def f(c):\n    if c:\n        x = 1\n    print(x)",
    "with open(p) as f:\n    print(f)",
    "x = 1\nprint(x)",
    "def f():\n    x = 1\n    def g():\n        return x\n    return [x for _ in g()]",
    "def f():\n    global x\n    print(x)",
])
def test_uses_in_a_whole_tree_are_accepted(checked, source):
    checked(source)


# A node is cut from its parent, so that the climb from a use or from a
# declaration ends before the scope node.
CUT = [
    ("x = 1\nprint(x)", first(IRAssign), True),
    ("x = 1\nprint(x)", first(IRExprStmt), True),
    ("x = 1\nif x:\n    pass", first(IRAssign), True),
    ("x = 1\nfor x in y:\n    pass", first(IRAssign), True),
    # a use before the declaring statement, and uses that are never checked
    ("print(x)\nx = 1", first(IRAssign), False),
    ("x = 1\ny = x", first(IRAssign), False),
    ("x = 1\nwith x:\n    pass", first(IRAssign), False),
    ("x = 1\nglobal x", first(IRAssign), False),
    # nested scopes have records of their own
    ("x = 1\ndef f():\n    return x", first(IRAssign), False),
    ("x = 1\n[x for _ in y]", first(IRAssign), False),
    ("x = 1\nlambda: x", first(IRAssign), False),
    ("x = 1\nclass C(x):\n    pass", first(IRAssign), False),
    # the declaring node's parent on the use's chain is enough
    ("def f():\n    x = 1\n    if c:\n        print(x)", first(IRStmtBlock), False),
    ("def f():\n    x = 1\n    if c:\n        print(x)", first(IRIf), True),
    ("with m as f:\n    print(f)", first(IRWith), False),
    ("def f(x):\n    print(x)", first(IRStmtBlock), True),
]


@pytest.mark.parametrize("source, cut, refused", CUT, ids=[f"{s}-{r}" for s, _, r in CUT])
def test_uses_below_a_cut(build, source, cut, refused):
    module = build(source)
    cut(module).parent = None
    if not refused:
        run(module)
        return
    with pytest.raises(ValueError) as info:
        run(module)
    assert info.value.args == (USE_MESSAGE.format("x"),)


def test_only_the_very_target_node_counts_as_assigned():
    class EqualName(IRName):
        def __eq__(self, other):
            return isinstance(other, IRName) and other.id == self.id

        __hash__ = IRName.__hash__

    target = EqualName("x", "store")
    declaring = IRAssign([target], IRConstant(1))
    twin = EqualName("x")
    twin.parent = declaring
    bindcheck = BindcheckPass()
    assert bindcheck._is_assignment_target(target)
    assert not bindcheck._is_assignment_target(twin)
    assert not bindcheck._is_assignment_target(IRName("x"))
    bindcheck._check_variable_access(target, None)
    module = IRModule()
    bindcheck.scope_stack = [{"declared_vars": {"x": IRExprStmt(IRConstant(0))},
                              "global_vars": set(), "nonlocal_vars": set(),
                              "scope_type": "module", "scope_node": module}]
    bindcheck.current_scope_node = module
    bindcheck._check_variable_access(target, None)
    with pytest.raises(ValueError, match=USE_MESSAGE.format("x")):
        bindcheck._check_variable_access(twin, None)


@pytest.mark.parametrize("global_vars, declared, refused", [
    (set(), "cut", True),
    ({"x"}, "cut", False),
    (set(), None, False),
    (set(), 0, False),
])
def test_validation_of_one_use(global_vars, declared, refused):
    module = IRModule()
    use = IRName("x")
    module.nodes.append(IRExprStmt(use))
    use.parent.parent = module
    declaration = assign("x") if declared == "cut" else declared
    bindcheck = BindcheckPass()
    bindcheck.scope_stack = [{"declared_vars": {"x": declaration}, "global_vars": global_vars,
                              "nonlocal_vars": set(), "scope_type": "module",
                              "scope_node": module}]
    bindcheck.current_scope_node = module
    if refused:
        with pytest.raises(ValueError):
            bindcheck._validate_variable_access("x", use, module)
    else:
        assert bindcheck._validate_variable_access("x", use, module) is None


def test_reachability_uses_the_ir_equality():
    # groups compare by name: the climb from the use stops at an equal group
    scope = IRGroupNode("g")
    use = IRName("x")
    IRGroupNode("g", [IRExprStmt(use)])
    declaration = assign("x")
    IRStmtBlock([declaration]).parent = scope
    bindcheck = BindcheckPass()
    bindcheck.current_scope_node = scope
    assert bindcheck._is_declaration_accessible_in_scope(declaration, use) is True
    bindcheck.current_scope_node = IRGroupNode("other")
    assert bindcheck._is_declaration_accessible_in_scope(declaration, use) is False
    assert bindcheck._is_declaration_accessible_in_scope(use.parent, use) is True


class CountedIf(IRIf):
    """An if statement that counts the reads of its parent."""

    reads = 0

    @property
    def parent(self):
        CountedIf.reads += 1
        return self.__dict__["parent"]

    @parent.setter
    def parent(self, value):
        self.__dict__["parent"] = value


@pytest.mark.parametrize("branches", [500, 5000])
def test_uses_deep_in_an_elif_chain_cost_no_climb_each(build, branches):
    source = "def f(c):\n    x = 1\n    if c:\n        print(x)\n" + "".join(
        f"    elif c == {i}:\n        print(x)\n" for i in range(1, branches))
    module = build(source)
    for node in module.walk():
        if type(node) is IRIf:
            node.__class__ = CountedIf
    CountedIf.reads = 0
    run(module)
    assert CountedIf.reads <= 2 * branches


# ----------------------------------------------------------------------------
# State after a failing run


class Broken(IRExprStmt):
    """A statement whose children cannot be listed once its ``error`` is set."""

    error = None

    def get_child_nodes(self):
        if self.error is not None:
            raise self.error
        return super().get_child_nodes()


def broken(error):
    stmt = Broken(IRConstant(0))
    stmt.error = error
    return stmt


def failing_in_a_nested_scope():
    module = IRModule([assign("before"), IRFunctionNode("f", body=[
        assign("x"), IRExprStmt(scope_of_kind("list_comp", IRNonlocal(["nowhere"])))])])
    return module, ValueError


def failing_in_the_ir():
    return IRModule([assign("before"), IRFunctionNode("f", body=[broken(KeyError())])]), KeyError


def failing_in_a_nested_entry():
    func = IRFunctionNode("f")
    func.params = 5
    return IRModule([assign("before"), IRFunctionNode("outer", body=[func])]), TypeError


def failing_deep_down():
    expr = IRName("x")
    for _ in range(100_000):
        expr = IRBinOp(expr, "+", IRConstant(1))
    return IRModule([assign("before"), IRExprStmt(expr)]), RecursionError


def failing_deep_in_a_function_body():
    block = IRStmtBlock([IRGlobal(["g"])])
    for _ in range(100_000):
        block = IRStmtBlock([IRIf(IRName("c"), block)])
    return IRModule([assign("before"), IRFunctionNode("f", body=block)]), RecursionError


@pytest.mark.parametrize("make", [failing_in_a_nested_scope, failing_in_the_ir,
                                  failing_in_a_nested_entry, failing_deep_down,
                                  failing_deep_in_a_function_body])
def test_a_failing_run_restores_the_pass_and_keeps_earlier_marks(make):
    module, error = make()
    bindcheck = BindcheckPass()
    bindcheck.current_scope_node = "before the run"
    with pytest.raises(error):
        run(module, bindcheck)
    assert bindcheck.scope_stack == [] and bindcheck.current_scope_node == "before the run"
    assert module.nodes[0].get_extension_param("is_variable_declaration") is True
    # the pass object serves the next run as new
    fine = IRModule([assign("x")])
    run(fine, bindcheck)
    assert marks(fine) == [True]


def test_errors_of_the_ir_propagate_unchanged():
    error = KeyError("broken")
    with pytest.raises(KeyError) as info:
        run(IRModule([broken(error)]))
    assert info.value is error


def test_a_failure_entering_the_module_leaves_it_as_the_current_scope():
    class Kindless(IRModule):
        @property
        def node_type(self):
            raise RuntimeError("no kind")

    module = Kindless()
    bindcheck = BindcheckPass()
    with pytest.raises(RuntimeError):
        run(module, bindcheck)
    assert bindcheck.scope_stack == [] and bindcheck.current_scope_node is module


# ----------------------------------------------------------------------------
# Memory


def test_repeated_runs_leave_nothing_behind(build):
    import tracemalloc

    module = build("""\
        import os
        g = 0
        class C:
            global g
            def m(self, p):
                with open(p) as fh:
                    x = y = fh.read()
                return [x for _ in y]
        def f():
            global g
            nonlocal_free = 1
            def h():
                nonlocal nonlocal_free
                nonlocal_free = 2
    """)
    bindcheck = BindcheckPass()
    bad = IRModule([IRGlobal(["missing"])])

    def runs(times):
        for _ in range(times):
            run(module, bindcheck)
            with pytest.raises(ValueError):
                run(bad, bindcheck)

    runs(20)
    gc.collect()
    tracemalloc.start()
    objects_before = len(gc.get_objects())
    memory_before = tracemalloc.get_traced_memory()[0]
    runs(1000)
    gc.collect()
    memory_growth = tracemalloc.get_traced_memory()[0] - memory_before
    tracemalloc.stop()
    assert len(gc.get_objects()) <= objects_before
    assert memory_growth < 32 * 1024


def test_a_pass_in_a_cycle_is_collected():
    bindcheck = BindcheckPass()
    bindcheck.config["self"] = bindcheck
    bindcheck.scope_stack.append({"scope_node": bindcheck})
    ref = weakref.ref(bindcheck)
    del bindcheck
    gc.collect()
    assert ref() is None
