"""The data-flow pass: definitions and uses, escapes, closures and lambda storage."""

from __future__ import annotations

import gc
import inspect
import sys
import textwrap
import weakref
from collections import OrderedDict

import pytest

from zarn.analysis.dataflow import ClosureVariableUsage, DataFlowInfo, EscapeInfo, Use, UseType
from zarn.passes.bindcheck import BindcheckPass
from zarn.ir import IRCall, IRConstant, IRExprStmt, IRFunctionNode, IRLambda, IRList, IRName
from zarn.ir.base import IRNode
from zarn.manager import PassManager
from zarn.passes.base import BasePass, PassContext, PassStage
from zarn.passes.usetrace import UsetracePass
from zarn.types.symbol_meta import SymbolKind

ASSIGNMENT, CALL, CONTAINER, PARAMETER, RETURN, OTHER = (
    UseType.ASSIGNMENT, UseType.CALL, UseType.CONTAINER, UseType.PARAMETER, UseType.RETURN,
    UseType.OTHER)


def mark_declarations(func):
    """Leaves the declaration marks of the function's module, as the pipeline would."""
    module = func
    while module.parent is not None:
        module = module.parent
    BindcheckPass().run(module, PassContext())


def functions(module):
    return {node.name: node for node in module.walk() if isinstance(node, IRFunctionNode)}


@pytest.fixture
def run_pass(build):
    """The functions of the module, by name, after one run of the pass."""
    def run(source, prepare=None, pass_object=None):
        module = build(source)
        if prepare is not None:
            prepare(functions(module))
        assert (pass_object or UsetracePass()).run(module, PassContext()) is module
        return functions(module)
    return run


def body(lines):
    """A function f(p) whose body is the given (dedented) statements."""
    return "def f(p):\n" + textwrap.indent(textwrap.dedent(lines), "    ") + "\n"


def uses(info):
    return [(name, use.use_type, use.stmt_index) for name, found in info.uses.items()
            for use in found]


def lambdas(func):
    return [node for node in func.walk() if isinstance(node, IRLambda)]


# ----------------------------------------------------------------------------
# The class


METHODS = {
    "run": ["ir_module", "context"],
    "_analyze_function": ["func"],
    "_collect_defs_and_uses": ["stmt", "stmt_index", "dataflow"],
    "_is_assignment_target": ["name_node"],
    "_is_type_name": ["name_node"],
    "_classify_use_type": ["name_node"],
    "_analyze_escapes": ["dataflow"],
    "_analyze_closure_variables": ["func", "dataflow"],
    "_is_nested_function_of": ["nested_func", "outer_func"],
    "_analyze_closure_var_usage": ["var_name", "closure_node", "func", "all_closures",
                                   "dataflow"],
    "_determine_lambda_storage_modes": ["func", "dataflow"],
    "_is_callable_param": ["call_node", "param_index"],
    "_analyze_pausemap": ["func", "dataflow"],
}


def test_the_class_holds_its_methods_and_nothing_else():
    assert issubclass(UsetracePass, BasePass)
    own = [name for name in vars(UsetracePass) if not name.startswith("__")]
    assert own == list(METHODS)
    assert not hasattr(UsetracePass, "name") and not hasattr(UsetracePass, "stage")
    assert UsetracePass.__doc__
    for name, params in METHODS.items():
        signature = inspect.signature(getattr(UsetracePass, name))
        assert list(signature.parameters) == ["self", *params], name
    assert list(inspect.signature(UsetracePass).parameters) == ["config"]


@pytest.mark.parametrize("args", [(), (None,), ({},), ({"strict_typing": True},)])
def test_the_constructor_keeps_nothing(args):
    compiler_pass = UsetracePass(*args)
    assert vars(compiler_pass) == {}


@pytest.mark.parametrize("config", [[], "x", 0, OrderedDict(), type("D", (dict,), {})()])
def test_the_constructor_refuses_anything_but_a_dict_or_nothing(config):
    with pytest.raises(TypeError):
        UsetracePass(config)


@pytest.mark.parametrize("call", [
    lambda p, stmt: p._collect_defs_and_uses(stmt, "0", DataFlowInfo()),
    lambda p, stmt: p._collect_defs_and_uses(stmt, None, DataFlowInfo()),
    lambda p, stmt: p._is_callable_param(stmt.expr, "0"),
    lambda p, stmt: p._is_callable_param(stmt.expr, None),
    lambda p, stmt: p._analyze_closure_var_usage(1, None, None, [], None),
    lambda p, stmt: p._analyze_closure_var_usage(None, None, None, [], None),
    lambda p, stmt: p._analyze_closure_var_usage("v", None, None, (), None),
    lambda p, stmt: p._analyze_closure_var_usage("v", None, None, None, None),
    lambda p, stmt: p._analyze_closure_var_usage("v", None, None, type("L", (list,), {})(),
                                                 None),
])
def test_wrong_argument_types_are_refused_before_anything_is_done(call):
    stmt = IRExprStmt(IRCall(IRName("g"), [IRName("y")]))
    with pytest.raises(TypeError):
        call(UsetracePass(), stmt)


def test_other_numbers_are_taken_as_positions():
    compiler_pass, info = UsetracePass(), DataFlowInfo()
    compiler_pass._collect_defs_and_uses(IRExprStmt(IRName("y")), True, info)
    assert [use.stmt_index for use in info.uses["y"]] == [1]
    assert compiler_pass._is_callable_param(IRCall(IRName("g")), 0.0) is False


# ----------------------------------------------------------------------------
# Loading


IMPORTS = [
    ("zarn.analysis.dataflow", "ClosureVariableUsage"),
    ("zarn.analysis.pausemap", "PausemapAnalyzer"),
    ("zarn.passes.base", "BasePass"),
    ("zarn.ir.expressions.lambda_expr", "IRLambda"),
    ("zarn.ir.statements.assignment", "IRAssign"),
    ("zarn.ir.expressions.basic", "IRName"),
    ("zarn.ir.expressions.call", "IRCall"),
    ("zarn.ir.expressions.access", "IRSubscript"),
    ("zarn.ir.expressions.literals", "IRSet"),
    ("zarn.ir.statements.control", "IRReturn"),
    ("zarn.ir.declarations.function", "IRFunctionNode"),
    ("zarn.types.symbol_meta", "SymbolKind"),
]


def test_the_module_binds_its_imports_in_order(run_python):
    result = run_python("""
        import zarn.passes.usetrace as m
        print(" ".join(name for name in vars(m) if not name.startswith("__")))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [
        "DataFlowInfo", "Definition", "Use", "UseType", "EscapeInfo", "ClosureVariableUsage",
        "PausemapAnalyzer", "BasePass", "IRLambda", "IRAssign", "IRName", "IRCall",
        "IRSubscript", "IRList", "IRDict", "IRSet", "IRReturn", "IRFunctionNode", "SymbolKind",
        "UsetracePass"]


@pytest.mark.parametrize("module, name", IMPORTS)
def test_loading_fails_with_the_import_error_when_an_import_fails(module, name, run_python):
    result = run_python(f"""
        import importlib, sys
        importlib.import_module({module!r})
        delattr(sys.modules[{module!r}], {name!r})
        try:
            import zarn.passes.usetrace
        except ImportError as exc:
            print("import-error", {name!r} in str(exc))
        print("zarn.passes.usetrace" in sys.modules)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["import-error", "True", "False"]


def test_loading_fails_when_the_coroutine_state_analysis_cannot_be_loaded(run_python):
    result = run_python("""
        import sys
        sys.modules["zarn.analysis.pausemap"] = None
        try:
            import zarn.passes.usetrace
        except ImportError as exc:
            print(type(exc).__name__, "zarn.analysis.pausemap" in str(exc))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["ModuleNotFoundError", "True"]


# ----------------------------------------------------------------------------
# Definitions and uses


@pytest.mark.parametrize("lines, defined, used", [
    ("x = p", {"x": [0]}, [("p", ASSIGNMENT, 0)]),
    ("p()", {}, [("p", CALL, 0)]),
    ("g(p)", {}, [("g", CALL, 0), ("p", PARAMETER, 0)]),
    ("return p", {}, [("p", RETURN, 0)]),
    ("[p]\n{p}\n{p: q}", {},
     [("p", CONTAINER, 0), ("p", CONTAINER, 1), ("p", CONTAINER, 2), ("q", CONTAINER, 2)]),
    ("p + 1", {}, [("p", OTHER, 0)]),
    ("a[i] = v", {}, [("a", OTHER, 0), ("i", OTHER, 0), ("v", ASSIGNMENT, 0)]),
    ("x: int\nx = 1", {"x": [0, 1]}, [("int", OTHER, 0)]),
    ("obj.m(p)\ng(k=p)", {},
     [("obj", OTHER, 0), ("p", PARAMETER, 0), ("p", PARAMETER, 1), ("g", CALL, 1)]),
    ("g(h(p))\nreturn p + 1", {},
     [("g", CALL, 0), ("h", CALL, 0), ("p", PARAMETER, 0), ("p", OTHER, 1)]),
    ("pass\nx = lambda: p\ndef inner():\n    y = x\n    return q",
     {"x": [1], "y": [2]}, [("p", OTHER, 1), ("x", ASSIGNMENT, 2), ("q", RETURN, 2)]),
    # Starred items, boolean operands and conditional branches hand their value on.
    ("x = q if p else r\nreturn *p, p or q\ny = (z := p)", {"x": [0], "y": [2]},
     [("p", OTHER, 0), ("p", CONTAINER, 1), ("p", CONTAINER, 1), ("p", ASSIGNMENT, 2),
      ("q", ASSIGNMENT, 0), ("q", CONTAINER, 1), ("r", ASSIGNMENT, 0), ("z", OTHER, 2)]),
    ("a, b = p", {}, [("a", OTHER, 0), ("b", OTHER, 0), ("p", ASSIGNMENT, 0)]),
])
def test_definitions_and_uses_per_top_level_statement(lines, defined, used, run_pass):
    f = run_pass(body(lines))["f"]
    info = f.get_extension_param("dataflow")
    assert {name: [d.stmt_index for d in found] for name, found in info.definitions.items()} \
        == defined
    assert uses(info) == used


def test_records_hold_the_nodes_and_statement_they_came_from(run_pass):
    f = run_pass(body("pass\nx = p"))["f"]
    info = f.get_extension_param("dataflow")
    stmt = f.body.statements[1]
    (definition,) = info.definitions["x"]
    (use,) = info.uses["p"]
    assert (definition.var_name, definition.node, definition.statement) == ("x", stmt, stmt)
    assert (use.var_name, use.node, use.statement) == ("p", stmt.value, stmt)
    assert type(definition.stmt_index) is int


@pytest.mark.parametrize("source, used", [
    (body("list[int]()"), []),
    ("class C:\n    pass\n" + body("C(p)\nint(p)"),
     [("p", PARAMETER, 0), ("p", PARAMETER, 1), ("int", CALL, 1)]),
    (body("x: a[a[a[a[a[b]]]]] = 0"), []),
    (body("x: a[a[a[a[a[a[b]]]]]] = 0"), [("a", OTHER, 0), ("b", OTHER, 0)]),
    (body("type Alias = list[int]"), [("Alias", OTHER, 0)]),
    (body("cast(list[int], p)"),
     [("cast", CALL, 0), ("list", OTHER, 0), ("int", OTHER, 0), ("p", PARAMETER, 0)]),
])
def test_type_names_give_no_use(source, used, run_pass):
    f = run_pass(source)["f"]
    assert uses(f.get_extension_param("dataflow")) == used


class Raises:
    def __init__(self, exc):
        self.exc = exc

    def __bool__(self):
        raise self.exc


class KindRaises:
    @property
    def kind(self):
        raise LookupError("no kind")


class Found:
    def __init__(self, kind):
        self.kind = kind


class Stop(BaseException):
    pass


def lookup_giving(result):
    seen = []

    def lookup_symbol(name, *args, **kwargs):
        seen.append((name, args, kwargs))
        if isinstance(result, BaseException):
            raise result
        return result
    return lookup_symbol, seen


@pytest.mark.parametrize("result, is_type", [
    (ValueError("lookup failed"), False),
    (Raises(TypeError("no truth")), False),
    (KindRaises(), False),
    (Found(SymbolKind.VARIABLE), False),
    (None, False),
    (Found(SymbolKind.CLASS), True),
])
def test_the_class_lookup_of_a_called_name(result, is_type):
    callee = IRName("C")
    IRCall(callee, [IRName("x")])
    callee.lookup_symbol, seen = lookup_giving(result)
    assert UsetracePass()._is_type_name(callee) is is_type
    assert seen == [("C", (), {"symbol_kinds": [SymbolKind.CLASS]})]


@pytest.mark.parametrize("exc", [Stop(), KeyboardInterrupt()])
def test_only_exceptions_of_the_exception_family_are_swallowed(exc, build):
    module = build(body("C(p)"))
    callee = next(n for n in module.walk() if isinstance(n, IRName) and n.id == "C")
    callee.lookup_symbol, _ = lookup_giving(exc)
    with pytest.raises(type(exc)):
        UsetracePass().run(module, PassContext())


def test_a_failing_class_lookup_gives_a_call_use_and_the_run_goes_on(build):
    module = build(body("C(p)") + "def g():\n    return 1\n")
    callee = next(n for n in module.walk() if isinstance(n, IRName) and n.id == "C")
    callee.lookup_symbol, _ = lookup_giving(RuntimeError("broken"))
    UsetracePass().run(module, PassContext())
    found = functions(module)
    assert uses(found["f"].get_extension_param("dataflow")) == [("C", CALL, 0), ("p", PARAMETER, 0)]
    assert found["g"].has_extension_param("dataflow")


def test_a_swallowed_lookup_error_is_released(build):
    module = build(body("C(p)"))
    callee = next(n for n in module.walk() if isinstance(n, IRName) and n.id == "C")
    raised = []

    class Gone(LookupError):
        pass

    def lookup_symbol(*args, **kwargs):
        exc = Gone("gone")
        raised.append(weakref.ref(exc))
        raise exc
    callee.lookup_symbol = lookup_symbol
    UsetracePass().run(module, PassContext())
    gc.collect()
    assert len(raised) == 1 and raised[0]() is None


def test_a_name_without_parent_is_an_other_use_and_no_target():
    compiler_pass = UsetracePass()
    name = IRName("x")
    assert compiler_pass._classify_use_type(name) is OTHER
    assert compiler_pass._is_type_name(name) is False
    assert compiler_pass._is_assignment_target(name) is False


# ----------------------------------------------------------------------------
# Escapes


@pytest.mark.parametrize("lines, expected", [
    ("p()\npass\ng(p)", {"p": ("parameter at stmt 2", 2), "g": None}),
    ("x = p\nreturn p", {"p": ("assignment at stmt 0", 0)}),
    ("return [p]\nh(p)", {"p": ("container at stmt 0", 0), "h": None}),
    ("p()\np + 1", {"p": None}),
    ("x = 1", {}),
])
def test_escape_decisions_and_reasons(lines, expected, run_pass):
    info = run_pass(body(lines))["f"].get_extension_param("dataflow")
    assert list(info.escape_info) == list(expected)
    for name, want in expected.items():
        escape = info.escape_info[name]
        assert isinstance(escape, EscapeInfo)
        if want is None:
            assert (escape.escapes, escape.reason, escape.escape_sites) == (False, "", [])
            assert not info.variable_escapes(name)
        else:
            reason, stmt_index = want
            assert (escape.escapes, escape.reason) == (True, reason)
            (site,) = escape.escape_sites
            assert site.stmt_index == stmt_index and site.use_type is not CALL
            assert site is next(u for u in info.uses[name]
                                if u.use_type in (ASSIGNMENT, RETURN, CONTAINER, PARAMETER))


def test_a_reason_takes_a_position_given_as_text_unchanged():
    info = DataFlowInfo()
    for index, use_type in [("s1", OTHER), ("s7", RETURN), ("s9", PARAMETER)]:
        info.add_use("v", Use(var_name="v", node=None, statement=None, stmt_index=index,
                              use_type=use_type))
    UsetracePass()._analyze_escapes(info)
    assert info.escape_info["v"].reason == "return at stmt s7"


# ----------------------------------------------------------------------------
# Closures


NESTED = """\
def outer(p):
    q = 1
    def plain():
        pass
    def both():
        return p + q
    def middle():
        def deep():
            return 1
        k = lambda: lambda: q
        return deep
    w = lambda: p
    return plain, both, middle, w
"""


def closure_params(node):
    return {key: (value.is_parameter if isinstance(value, ClosureVariableUsage) else value)
            for key, value in node.extension_params.items()
            if key.startswith("closure_usage_") or key == "is_simple_non_capturing"}


def test_closures_of_one_function_and_their_marks(build):
    found = functions(build(NESTED))
    outer = found["outer"]
    UsetracePass()._analyze_closure_variables(outer, DataFlowInfo())
    inner, innermost = [node for node in lambdas(found["middle"])]
    (w,) = [node for node in lambdas(outer) if node.parent.name == "w"]
    assert closure_params(found["plain"]) == {"is_simple_non_capturing": True}
    assert closure_params(found["both"]) == {"closure_usage_p": True, "closure_usage_q": False}
    assert closure_params(found["middle"]) == {"closure_usage_q": False}
    assert closure_params(found["deep"]) == {}
    assert closure_params(inner) == {"closure_usage_q": False}
    assert closure_params(innermost) == {"closure_usage_q": False}
    assert closure_params(w) == {"closure_usage_p": True}


def test_a_run_marks_nested_functions_through_their_direct_parent(run_pass):
    found = run_pass(NESTED)
    assert closure_params(found["deep"]) == {"is_simple_non_capturing": True}


def test_is_simple_non_capturing_is_only_ever_set_true(run_pass):
    def prepare(found):
        found["plain"].set_extension_param("is_simple_non_capturing", 0)
        found["deep"].set_extension_param("is_simple_non_capturing", "kept")
    found = run_pass(NESTED, prepare)
    assert found["plain"].get_extension_param("is_simple_non_capturing") is True
    assert found["deep"].get_extension_param("is_simple_non_capturing") == "kept"
    assert not any(lam.has_extension_param("is_simple_non_capturing")
                   for lam in lambdas(found["outer"]))


def test_is_parameter_is_looked_up_at_the_analysed_function(run_pass, build):
    source = """\
        def outer(v):
            def mid():
                v = 2
                g = lambda: v
        """
    found = functions(build(source))
    (lam,) = lambdas(found["outer"])
    compiler_pass = UsetracePass()
    at_outer = compiler_pass._analyze_closure_var_usage("v", lam, found["outer"], [], None)
    at_mid = compiler_pass._analyze_closure_var_usage("v", lam, found["mid"], [], None)
    unknown = compiler_pass._analyze_closure_var_usage("nowhere", lam, found["outer"], [], None)
    assert (at_outer.is_parameter, at_mid.is_parameter, unknown.is_parameter) == \
        (True, False, None)
    assert at_outer is not at_mid
    # The innermost enclosing function is analysed last, so its value stays.
    found = run_pass(source)
    assert closure_params(lambdas(found["outer"])[0]) == {"closure_usage_v": False}


def test_a_captured_name_that_is_no_string_keeps_the_names_before_it(build):
    module = build(body("g = lambda: p"))
    f = functions(module)["f"]
    (lam,) = lambdas(f)
    lam.captured_vars = ["p", 7, "q"]
    with pytest.raises(TypeError):
        UsetracePass().run(module, PassContext())
    assert closure_params(lam) == {"closure_usage_p": True}
    assert not f.has_extension_param("dataflow")


def test_is_nested_function_of(build):
    found = functions(build(NESTED))
    is_nested = UsetracePass()._is_nested_function_of
    assert is_nested(found["plain"], found["outer"]) is True
    assert is_nested(found["deep"], found["middle"]) is True
    assert is_nested(found["deep"], found["outer"]) is False
    assert is_nested(found["outer"], found["outer"]) is False
    assert is_nested(IRFunctionNode("lone"), found["outer"]) is False


def test_a_function_without_closures_writes_only_its_record(build):
    module = build(body("x = p\nreturn x"))
    before = {id(n): dict(n.extension_params) for n in module.walk()}
    f = functions(module)["f"]
    UsetracePass().run(module, PassContext())
    changed = [n for n in module.walk() if n.extension_params != before[id(n)]]
    assert changed == [f] and list(f.extension_params) == ["dataflow"]
    assert list(f.get_extension_param("dataflow").escape_info) == ["p", "x"]


# ----------------------------------------------------------------------------
# Lambda storage


CALLEES = """\
from typing import Callable
def takes(cb: Callable[[int], int]): ...
def second(a: int, cb: Callable): ...
def plain(cb: int): ...
def none(): ...
def later(cb: int): ...
def later(cb: Callable): ...
"""


@pytest.mark.parametrize("lines, modes", [
    ("h = lambda: 0\nh()", ["stack"]),
    ("h = lambda: 0", ["stack"]),
    ("h = lambda: 0\nreturn h", ["heap"]),
    ("h = lambda: 0\ng(h)", ["heap"]),
    ("h = lambda: 0\nk = h", ["heap"]),
    ("h = lambda: 0\n[h]", ["heap"]),
    ("h: Callable = lambda: 0\nh()", ["stack"]),
    ("a[0] = lambda: 0", ["heap"]),
    ("takes(lambda v: v)", ["stack"]),
    ("second(0, lambda v: v)", ["stack"]),
    ("second(lambda v: v)", ["heap"]),
    ("later(lambda v: v)", ["stack"]),
    ("plain(lambda v: v)", ["heap"]),
    ("none(lambda v: v)", ["heap"]),
    ("unknown(lambda v: v)", ["heap"]),
    ("obj.takes(lambda v: v)", ["heap"]),
    ("takes(cb=lambda v: v)", ["heap"]),
    ("(lambda: 0)()", ["heap"]),
    ("return lambda: 0", ["heap"]),
    ("[lambda: 0]", ["heap"]),
    ("h = (lambda: 0) or p\nh()", ["heap"]),
    ("h = lambda: lambda: 0\nh()", ["stack", "heap"]),
])
def test_lambda_storage_modes(lines, modes, run_pass):
    f = run_pass(CALLEES + body(lines))["f"]
    assert [lam.get_extension_param("storage_mode") for lam in lambdas(f)] == modes


# Each way for a lambda's value to leave its frame, and the escape decision
# that the storage mode rests on (None: the name does not escape).
@pytest.mark.parametrize("lines, modes, name, reason", [
    ("h = lambda: 0\nreturn h, 1", ["heap"], "h", "container at stmt 1"),
    ("h = lambda: 0\nyield h", ["heap"], "h", "return at stmt 1"),
    ("h = lambda: 0\ndef inner():\n    return h()\nreturn inner", ["heap"], "h", "call at stmt 1"),
    ("h = lambda: 0\nreturn lambda: h", ["heap", "heap"], "h", "other at stmt 1"),
    ("h = lambda: 0\nreturn (h() for _ in p)", ["heap"], "h", "call at stmt 1"),
    ("h = lambda: 0\np.cb = h", ["heap"], "h", "assignment at stmt 1"),
    ("h = lambda: 0\nreturn [h for _ in p]", ["heap"], "h", "container at stmt 1"),
    ("h = lambda: 0\nreturn p if p else h", ["heap"], "h", "return at stmt 1"),
    ("h = lambda: 0\nsorted(p, key=h)", ["heap"], "h", "parameter at stmt 1"),
    ("g = h = lambda: 0\ng()\nreturn h", ["heap"], "h", "return at stmt 2"),
    ("global k\nk = lambda: 0\nk()", ["heap"], "k", None),
    ("class C:\n    m = lambda self: 0\n    m(0)", ["heap"], "m", None),
    ("h = lambda: 0\nh()\nif h: h(1)\nx = [h(v) for v in p]", ["stack"], "h", None),
    ("takes(lambda v: v)", ["stack"], "takes", None),
])
def test_a_lambda_that_can_leave_its_frame_lives_on_the_heap(lines, modes, name, reason, run_pass):
    f = run_pass(CALLEES + body(lines))["f"]
    assert [lam.get_extension_param("storage_mode") for lam in lambdas(f)] == modes
    escape = f.get_extension_param("dataflow").escape_info[name]
    assert (escape.reason or None, escape.escapes) == (reason, reason is not None)


def test_the_argument_search_compares_by_identity(build):
    class EqualToAll(IRConstant):
        def __eq__(self, other):
            return True
        __hash__ = IRNode.__hash__
    found = functions(build(CALLEES + body("takes(0, 1)")))
    call = next(n for n in found["f"].walk() if isinstance(n, IRCall))
    lam = IRLambda(body=IRConstant(0))
    call.args = [EqualToAll(0), lam]
    lam.set_parent(call)
    UsetracePass()._determine_lambda_storage_modes(found["f"], DataFlowInfo())
    assert lam.get_extension_param("storage_mode") == "heap"  # found at 1: no Callable there


def test_a_lambda_in_a_nested_function_keeps_the_innermost_decision(run_pass):
    found = run_pass(body("""\
        def inner():
            h = lambda: 0
            h()
        return h
    """))
    assert found["f"].get_extension_param("dataflow").variable_escapes("h")
    assert [lam.get_extension_param("storage_mode") for lam in lambdas(found["f"])] == ["stack"]


@pytest.mark.parametrize("signatures, index, expected", [
    ([["Callable"]], 0, True),
    ([["int", "Callable"]], 1, True),
    ([["int", "Callable"]], 0, False),
    ([["Callable"]], 1, False),
    ([[], ["Callable"]], 0, True),
    ([None, ["x", "Callable"]], 1, True),
    ([["callable"]], 0, False),
])
def test_is_callable_param_over_the_signatures(signatures, index, expected):
    class TypeName:
        def __init__(self, name):
            self.name = name

    class Signature:
        def __init__(self, names):
            self.param_types = None if names is None else [TypeName(n) for n in names]

    class Sym:
        def __init__(self):
            self.signatures = [Signature(names) for names in signatures]
    call = IRCall(IRName("g"))
    call.lookup_symbol, seen = lookup_giving(Sym())
    assert UsetracePass()._is_callable_param(call, index) is expected
    assert seen == [("g", (), {})]


# ----------------------------------------------------------------------------
# Functions, the write order, the pausemap


def test_functions_without_body_or_statements_get_nothing(build):
    lam = IRLambda(body=IRConstant(0))
    nested = IRFunctionNode("nested", body=[IRExprStmt(IRName("z"))])
    no_statements = IRFunctionNode("no_statements")
    no_statements.body = IRList([lam, nested])
    no_statements.body.set_parent(no_statements)
    no_body = IRFunctionNode("no_body")
    no_body.body = None
    missing = IRFunctionNode("missing")
    del missing.body
    compiler_pass = UsetracePass()
    compiler_pass._analyze_function(missing)
    module = build("")
    module.nodes = [no_statements, no_body]
    for node in module.nodes:
        node.set_parent(module)
    compiler_pass.run(module, PassContext())
    assert [n.extension_params for n in (missing, no_body, no_statements, lam)] == [{}] * 4
    assert uses(nested.get_extension_param("dataflow")) == [("z", OTHER, 0)]


def test_an_empty_body_gets_an_empty_record_and_its_lambdas_a_mode(build):
    module = build("def f(cb=lambda: 0):\n    pass\n")
    f = functions(module)["f"]
    f.body.statements = []
    UsetracePass().run(module, PassContext())
    info = f.get_extension_param("dataflow")
    assert (info.definitions, info.uses, info.escape_info) == ({}, {}, {})
    assert lambdas(f)[0].get_extension_param("storage_mode") == "heap"


ASYNC = """\
async def f(p):
    def inner():
        pass
    g = lambda: p
    x = await g()
    return x
"""

KEYS = ("is_simple_non_capturing", "closure_usage_p", "storage_mode", "pausemap", "dataflow")


def mark_awaits(found):
    for func in found.values():
        if func.is_async:
            func.set_extension_param("has_await_expressions", True)
            mark_declarations(func)


def test_the_write_order_on_one_function(monkeypatch, build):
    log = []
    store = IRNode.set_extension_param

    def logged(self, key, value, *args, **kwargs):
        if key in KEYS:
            log.append((getattr(self, "name", None) or self.node_type, key))
        return store(self, key, value, *args, **kwargs)
    module = build(ASYNC)
    mark_awaits(functions(module))
    monkeypatch.setattr(IRNode, "set_extension_param", logged)
    UsetracePass().run(module, PassContext())
    assert log == [("inner", "is_simple_non_capturing"), ("lambda", "closure_usage_p"),
                   ("lambda", "storage_mode"), ("f", "pausemap"), ("f", "dataflow"),
                   ("inner", "dataflow")]


@pytest.mark.parametrize("is_async, marked, source, analysed", [
    (True, True, ASYNC, True),
    (True, False, ASYNC, True),  # its own await
    (True, None, ASYNC, True),
    (True, 1, ASYNC.replace("await g()", "g()"), True),  # the mark alone
    (True, False, ASYNC.replace("await g()", "g()"), False),
    (True, None, ASYNC.replace("await g()", "g()"), False),
    (False, True, ASYNC, False),
])
def test_only_async_functions_that_suspend_get_a_pausemap(is_async, marked, source, analysed,
                                                         run_pass):
    def prepare(found):
        f = found["f"]
        f.is_async = is_async
        mark_declarations(f)
        if marked is not None:
            f.set_extension_param("has_await_expressions", marked)
    f = run_pass(source, prepare)["f"]
    assert f.has_extension_param("pausemap") is analysed
    if analysed:
        info = f.get_extension_param("pausemap")
        assert type(info).__name__ == "PausemapInfo" and info.segments
    assert list(f.extension_params)[-1] == "dataflow"


def test_the_analysis_result_is_stored_as_it_came(build):
    f = functions(build("async def f():\n    global g\n    await g()\n"))["f"]
    mark_declarations(f)
    info = DataFlowInfo()
    UsetracePass()._analyze_pausemap(f, info)
    result = f.get_extension_param("pausemap")
    assert type(result).__name__ == "PausemapInfo" and result.global_vars == {"g"}
    assert (info.definitions, info.uses, list(f.extension_params)) == \
        ({}, {}, ["global_vars", "nonlocal_vars", "pausemap"])
    UsetracePass()._analyze_pausemap(f, None)
    assert f.get_extension_param("pausemap") is not result


def test_a_second_module_through_the_same_pass_object(run_pass):
    compiler_pass = UsetracePass()
    first = run_pass(NESTED, pass_object=compiler_pass)
    second = run_pass(NESTED, pass_object=compiler_pass)
    fresh = run_pass(NESTED)
    for name in fresh:
        got, want = second[name].get_extension_param("dataflow"), \
            fresh[name].get_extension_param("dataflow")
        assert uses(got) == uses(want)
        assert second[name].get_extension_param("dataflow") is not \
            first[name].get_extension_param("dataflow")
        assert closure_params(second[name]) == closure_params(fresh[name])
    assert vars(compiler_pass) == {}


class MarkAwaits(BasePass):
    """Leaves what the async analysis and the declaration analysis would."""

    stage = PassStage.TYPE_ANALYSIS

    def run(self, ir_module, context):
        mark_awaits(functions(ir_module))
        return ir_module


def test_pausemap_results_come_only_through_the_pass(tmp_path, monkeypatch, capsys):
    from zarn import cli

    source = tmp_path / "mod.py"
    source.write_text(ASYNC)
    for passes, reported in [([MarkAwaits], False), ([MarkAwaits, UsetracePass], True)]:
        monkeypatch.setattr(cli, "PassManager", lambda passes=passes: PassManager(passes))
        assert cli.main([str(source)]) == 0
        out = capsys.readouterr().out
        assert ("    pausemap:" in out) is reported
        assert ("    dataflow:" in out) is reported


def test_the_manager_runs_the_async_analysis_before_the_pass(build):
    from zarn.passes.awaitscan import AwaitscanPass

    manager = PassManager([UsetracePass, AwaitscanPass])
    assert [type(p) for p in manager.passes] == [AwaitscanPass, UsetracePass]
    module = build(ASYNC)
    manager.run(module)
    f = functions(module)["f"]
    assert list(f.extension_params)[-2:] == ["pausemap", "dataflow"]


def test_very_deep_trees_are_walked_without_the_c_stack(build):
    lam = IRLambda(body=IRConstant(0))
    nested = IRFunctionNode("nested", body=[IRExprStmt(lam)])
    expr = nested
    for _ in range(100_000):
        expr = IRList([expr])
    f = IRFunctionNode("f", body=[IRExprStmt(IRCall(IRName("g"), [expr]))])
    module = build("")
    module.nodes = [f]
    f.set_parent(module)
    UsetracePass().run(module, PassContext())
    assert uses(f.get_extension_param("dataflow")) == [("g", CALL, 0)]
    assert nested.get_extension_param("is_simple_non_capturing") is True
    assert lam.get_extension_param("storage_mode") == "heap"


def test_a_body_whose_children_are_not_just_its_statements(build):
    from zarn.ir import IRStmtBlock

    class TrailedBlock(IRStmtBlock):
        _child_fields = ("statements", "trailer")

        def __init__(self, statements, trailer):
            self.trailer = trailer
            super().__init__(statements)

    trailer = IRExprStmt(IRCall(IRName("t"), [IRLambda(body=IRName("q"))]))
    f = IRFunctionNode("f", body=[IRExprStmt(IRCall(IRName("g"), [IRName("y")]))])
    f.body = TrailedBlock(f.body.statements, trailer)
    f.body.set_parent(f)
    module = build("")
    module.nodes = [f]
    f.set_parent(module)
    UsetracePass().run(module, PassContext())
    assert uses(f.get_extension_param("dataflow")) == [("g", CALL, 0), ("y", PARAMETER, 0)]
    assert lambdas(f)[0].get_extension_param("storage_mode") == "heap"
