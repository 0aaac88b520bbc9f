import gc
import sys
import textwrap
import weakref
from collections import OrderedDict, defaultdict

import pytest

from zarn.frontend import parse
from zarn.ir import (
    IRAwait,
    IRCall,
    IRConstant,
    IRExprStmt,
    IRFunctionNode,
    IRModule,
    IRName,
    IRStmtBlock,
)
from zarn.ir.base import IRNode
from zarn.passes.awaitscan import AwaitInfo, AwaitscanError, AwaitscanPass
from zarn.passes.base import BasePass, PassContext, PassStage
from zarn.types.symbol_meta import TypeInfo

MARKS = ("has_await_expressions", "await_chain_info", "needs_io_context")
INT = TypeInfo("int")
STR = TypeInfo("str")
T, F = True, False


def run_pass(module, pass_=None):
    assert (pass_ or AwaitscanPass()).run(module, PassContext()) is module
    return module


def analysed(source):
    return run_pass(parse(textwrap.dedent(source)))


def fn(module, name):
    return next(n for n in module.walk() if isinstance(n, IRFunctionNode) and n.name == name)


def awaits_in(node):
    return [n for n in node.walk() if isinstance(n, IRAwait)]


def label(await_node):
    """The callee of an awaited call ("a" for ``await a()``), "^" before an awaited await."""
    value = await_node.value
    if isinstance(value, IRAwait):
        return "^" + label(value)
    return value.func.id if isinstance(value, IRCall) else value.id


def chain(func):
    records = func.get_extension_param("await_chain_info")
    assert all(type(r) is AwaitInfo and r.line == r.node.source_line > 0 for r in records)
    return [(label(r.node), r.in_loop, r.in_try) for r in records]


# ----------------------------------------------------------------------------
# Which functions are analysed


@pytest.mark.parametrize("source, expected", [
    ("def f():\n    await g()\nclass C:\n    def m(self):\n        await g()\nx = lambda: 0", {}),
    ("async def f():\n    return 1", {"f": False}),
    ("class C:\n    async def m(self):\n        await g()", {"m": True}),
    ("def outer():\n    async def inner():\n        await g()", {"inner": True}),
    ("def outer():\n    class C:\n        async def m(self):\n            pass", {"m": False}),
    # the search does not stop at nested functions or lambdas, async or not
    ("async def f():\n    def g():\n        await h()", {"f": True}),
    ("async def f():\n    g = lambda: await h()", {"f": True}),
    ("async def f():\n    async def g():\n        pass", {"f": False, "g": False}),
], ids=["no-async", "no-awaits", "async-method", "nested-in-plain", "method-of-nested-class",
        "await-in-plain-nested", "await-in-lambda", "nested-async-without-awaits"])
def test_every_async_function_and_only_those_get_the_three_marks(source, expected):
    module = analysed(source)
    for node in module.walk():
        if isinstance(node, IRFunctionNode) and node.name in expected:
            assert node.get_extension_param("has_await_expressions") is expected[node.name]
            assert type(node.get_extension_param("await_chain_info")) is list
            assert len(node.get_extension_param("await_chain_info")) == expected[node.name]
            assert node.get_extension_param("needs_io_context") is True
        else:
            assert not any(node.has_extension_param(key) for key in MARKS), node


class FalseExpr(IRNode):
    """An expression node that tests false, with an await below it."""

    _child_fields = ("inner",)

    def __init__(self, inner):
        super().__init__(source_line=2)
        self.inner = inner
        self._adopt_children()

    def __bool__(self):
        return False


@pytest.mark.parametrize("value", [None, FalseExpr(IRAwait(IRName("x"), source_line=2))],
                         ids=["none", "false-node"])
def test_await_with_a_false_value_is_recorded_and_not_searched_below(value):
    await_node = IRAwait(value, source_line=2)
    func = IRFunctionNode("f", body=[IRExprStmt(await_node)], is_async=True)
    run_pass(IRModule([func]))
    records = func.get_extension_param("await_chain_info")
    assert records == [AwaitInfo(await_node, 2, False, False)]
    assert func.get_extension_param("has_await_expressions") is True


def test_is_async_is_taken_by_its_truth():
    funcs = [IRFunctionNode(name, body=[IRExprStmt(IRAwait(IRName("x")))], is_async=flag)
             for name, flag in [("yes", "yes"), ("one", 1), ("zero", 0), ("empty", "")]]
    run_pass(IRModule(funcs))
    assert [f.has_extension_param("needs_io_context") for f in funcs] == [T, T, F, F]


def test_marks_are_written_in_order_with_the_plain_two_argument_form(monkeypatch):
    writes = []
    original = IRNode.set_extension_param

    def logged(self, key, *args, **kwargs):
        writes.append((type(self).__name__, key, len(args), kwargs))
        return original(self, key, *args, **kwargs)

    module = parse("async def get():\n    pass\nasync def f():\n    await get()\n")
    fn(module, "get").set_extension_param("inferred_return_type", INT)
    monkeypatch.setattr(IRNode, "set_extension_param", logged)
    run_pass(module)
    assert writes == [
        ("IRFunctionNode", "has_await_expressions", 1, {}),
        ("IRFunctionNode", "await_chain_info", 1, {}),
        ("IRFunctionNode", "needs_io_context", 1, {}),
        ("IRAwait", "inferred_type", 1, {}),
        ("IRFunctionNode", "has_await_expressions", 1, {}),
        ("IRFunctionNode", "await_chain_info", 1, {}),
        ("IRFunctionNode", "needs_io_context", 1, {}),
    ]


def test_a_second_run_writes_a_new_equal_list():
    module = analysed("async def f(xs):\n    for x in xs:\n        await x\n")
    f = fn(module, "f")
    first = f.get_extension_param("await_chain_info")
    run_pass(module)
    second = f.get_extension_param("await_chain_info")
    assert second is not first
    assert second == first


def test_ir_failure_propagates_and_earlier_marks_stay():
    module = parse("async def f():\n    await a()\nasync def g():\n    await b()\n")
    fn(module, "g").body.statements.append(object())  # no get_child_nodes
    with pytest.raises(AttributeError):
        AwaitscanPass().run(module, PassContext())
    assert fn(module, "f").get_extension_param("has_await_expressions") is True
    assert not fn(module, "g").has_extension_param("has_await_expressions")


# ----------------------------------------------------------------------------
# Await collection


@pytest.mark.parametrize("source, expected", [
    ("""
     async def f(xs):
         for x in await a():
             await b()
         else:
             await c()
         for i in range(await d()):
             pass
         await e()
     """, {"f": [("a", T, F), ("b", T, F), ("c", T, F), ("d", T, F), ("e", F, F)]}),
    ("""
     async def f():
         while await a():
             await b()
         async for x in c():
             await d()
     """, {"f": [("a", T, F), ("b", T, F), ("d", T, F)]}),
    ("""
     async def f():
         try:
             await a()
         except E:
             await b()
         else:
             await c()
         finally:
             await d()
         await e()
     """, {"f": [("a", F, T), ("b", F, T), ("c", F, T), ("d", F, T), ("e", F, F)]}),
    ("""
     async def f(xs):
         for x in xs:
             try:
                 pass
             finally:
                 await a()
         try:
             pass
         except E:
             while x:
                 await b()
     """, {"f": [("a", T, T), ("b", T, T)]}),
    ("""
     async def f(xs):
         await (await a())
         await b(await c(), await d())
         for x in xs:
             await (await e())
     """, {"f": [("^a", F, F), ("a", F, F), ("b", F, F), ("c", F, F), ("d", F, F),
                 ("^e", T, F), ("e", T, F)]}),
    ("""
     async def f(xs):
         if await a():
             await b()
         with m:
             await c()
         async with await d() as e:
             pass
         [await g() for x in xs]
     """, {"f": [("a", F, F), ("b", F, F), ("c", F, F), ("d", F, F), ("g", F, F)]}),
    ("""
     async def outer(xs):
         for x in xs:
             async def inner():
                 try:
                     await a()
                 except E:
                     pass
         await b()
     """, {"outer": [("a", T, T), ("b", F, F)], "inner": [("a", F, T)]}),
    ("""
     async def outer():
         try:
             def plain():
                 await a()
         finally:
             pass
     """, {"outer": [("a", F, T)]}),
    ("""
     @deco(await a())
     async def f(x=await b()) -> (await c()):
         await d()
     """, {"f": [("a", F, F), ("b", F, F), ("c", F, F), ("d", F, F)]}),
], ids=["for-header-and-else", "while-condition", "try-parts", "try-in-loop-loop-in-try",
        "nested-awaits", "neither-loop-nor-try", "nested-async", "nested-plain", "outside-the-body"])
def test_await_lists_and_flags(source, expected):
    module = analysed(source)
    for name, records in expected.items():
        assert chain(fn(module, name)) == records
        assert fn(module, name).get_extension_param("has_await_expressions") is True


def test_awaits_below_other_children_of_an_await_are_not_collected():
    hidden = IRAwait(IRName("h"))

    class AwaitWithMore(IRAwait):
        def get_child_nodes(self):
            return [self.value, hidden]

    outer = AwaitWithMore(IRName("x"))
    records = []
    AwaitscanPass()._collect_await_expressions(IRExprStmt(outer), records)
    assert [r.node for r in records] == [outer]


@pytest.mark.parametrize("in_loop, in_try, flags", [
    ("yes", 1, (True, True)),
    ([0], None, (True, False)),
    ("", [], (False, False)),
])
def test_flags_given_are_taken_by_their_truth(in_loop, in_try, flags):
    node = IRAwait(IRName("x"), source_line=5)
    records = []
    AwaitscanPass()._collect_await_expressions(node, records, in_loop=in_loop, in_try=in_try)
    assert [(r.in_loop, r.in_try) for r in records] == [flags]
    assert type(records[0].in_loop) is bool and type(records[0].in_try) is bool


class ListSub(list):
    pass


@pytest.mark.parametrize("await_exprs", [None, (), ListSub(), {}], ids=repr)
@pytest.mark.parametrize("call", [
    lambda p, node, out: p._collect_await_expressions(node, out),
    lambda p, node, out: p._extract_await_types(None, out),
], ids=["collect", "extract-types"])
def test_await_exprs_must_be_exactly_a_list(call, await_exprs):
    node = IRAwait(IRName("x"))
    with pytest.raises(TypeError):
        call(AwaitscanPass(), node, await_exprs)
    assert not await_exprs


# ----------------------------------------------------------------------------
# Await result types


class Named:
    """A type object with a name and, when given, arguments."""

    def __init__(self, name, *args):
        self.name = name
        if args:
            (self.args,) = args


class ArgsOnly:
    args = (INT,)


UNSET = object()
SAME = object()
ABSENT = object()
AWAITABLE_INT = TypeInfo("Awaitable", (INT,))


@pytest.mark.parametrize("return_type, expected", [
    (AWAITABLE_INT, INT),
    (TypeInfo("awaitable", (INT, STR)), INT),
    (Named("Awaitable", [STR]), STR),
    (INT, SAME),
    (TypeInfo("Awaitable"), SAME),
    (Named("Awaitable"), SAME),
    (Named("awaitable", None), SAME),
    (TypeInfo("AWAITABLE", (INT,)), SAME),
    (TypeInfo("typing.Awaitable", (INT,)), SAME),
    (Named(None, (INT,)), SAME),
    (ArgsOnly(), SAME),
    (TypeInfo("Awaitable", (None,)), ABSENT),
    (UNSET, ABSENT),
    (None, ABSENT),
    (0, ABSENT),
], ids=["Awaitable", "awaitable", "list-args", "int", "empty-args", "no-args", "none-args",
        "capitals", "qualified", "none-name", "no-name", "false-first-arg", "unset", "none",
        "zero"])
def test_awaited_type_from_the_return_type(return_type, expected):
    module = parse("async def get():\n    pass\nasync def f():\n    x = await get()\n")
    if return_type is not UNSET:
        fn(module, "get").set_extension_param("inferred_return_type", return_type)
    run_pass(module)
    (await_node,) = awaits_in(fn(module, "f"))
    if expected is ABSENT:
        assert not await_node.has_extension_param("inferred_type")
    else:
        want = return_type if expected is SAME else expected
        assert await_node.get_extension_param("inferred_type") is want


TYPE_PRELUDE = """
from elsewhere import imported
async def get():
    pass
def plain():
    pass
class C:
    pass
"""


@pytest.mark.parametrize("expr, expected", [
    ("await get()", [INT]),
    ("await plain()", [INT]),
    ("await get(await plain())", [INT, INT]),
    ("await obj.get(await get())", [ABSENT, INT]),
    ("await self.m()", [ABSENT]),
    ("await C()", [ABSENT]),
    ("await nowhere()", [ABSENT]),
    ("await cb()", [ABSENT]),
    ("await imported()", [ABSENT]),
    ("await get", [ABSENT]),
    ("await get()()", [ABSENT]),
    ("await fns[0]()", [ABSENT]),
], ids=lambda v: v if isinstance(v, str) else None)
def test_awaited_type_by_the_shape_of_the_awaited_expression(expr, expected):
    module = parse(TYPE_PRELUDE + f"async def f(self, obj, cb, fns):\n    x = {expr}\n")
    for name in ("get", "plain"):
        fn(module, name).set_extension_param("inferred_return_type", AWAITABLE_INT)
    run_pass(module)
    found = [a.get_extension_param("inferred_type", ABSENT) for a in awaits_in(fn(module, "f"))]
    assert found == expected


def test_found_type_replaces_an_earlier_one_and_none_found_keeps_it():
    module = parse("async def get():\n    pass\nasync def f(o):\n    await get()\n    await o.m()\n")
    fn(module, "get").set_extension_param("inferred_return_type", AWAITABLE_INT)
    found, missed = awaits_in(fn(module, "f"))
    for node in (found, missed):
        node.set_extension_param("inferred_type", "earlier")
    run_pass(module)
    assert found.get_extension_param("inferred_type") is INT
    assert missed.get_extension_param("inferred_type") == "earlier"


def test_await_in_a_nested_async_function_gets_its_type_from_both_visits():
    module = parse(textwrap.dedent("""
        async def get():
            pass
        async def outer():
            async def inner():
                await get()
    """))
    fn(module, "get").set_extension_param("inferred_return_type", AWAITABLE_INT)
    run_pass(module)
    (await_node,) = awaits_in(fn(module, "outer"))
    assert await_node.get_extension_param("inferred_type") is INT
    assert fn(module, "outer").get_extension_param("await_chain_info")[0].node is await_node


def test_unindexable_args_propagate_and_earlier_types_stay():
    module = parse(TYPE_PRELUDE + "async def f():\n    await plain()\n    await get()\n")
    fn(module, "plain").set_extension_param("inferred_return_type", AWAITABLE_INT)
    fn(module, "get").set_extension_param("inferred_return_type", Named("Awaitable", {INT}))
    with pytest.raises(TypeError):
        AwaitscanPass().run(module, PassContext())
    first, second = awaits_in(fn(module, "f"))
    assert first.get_extension_param("inferred_type") is INT
    assert not second.has_extension_param("inferred_type")


def test_type_helpers_called_directly():
    module = parse(TYPE_PRELUDE + "async def f():\n    await get()\n")
    get = fn(module, "get")
    get.set_extension_param("inferred_return_type", AWAITABLE_INT)
    (await_node,) = awaits_in(fn(module, "f"))
    p = AwaitscanPass()
    assert p._lookup_called_function(await_node.value.func) is get
    assert p._lookup_called_function(await_node.value) is None
    assert p._lookup_called_function(IRConstant(1)) is None
    assert p._extract_python_type_from_await_expr(await_node.value) is INT
    assert p._extract_python_type_from_await_expr(None) is None
    assert p._extract_awaitable_inner_type(get) is INT
    assert p._extract_awaitable_inner_type(fn(module, "plain")) is None


# ----------------------------------------------------------------------------
# Captured sibling functions

SIBLINGS = """
def top():
    return 0
def outer(a, b):
    def sib():
        return a
    def sib2():
        return b
    def pure():
        return 1
    class K:
        pass
    v = 1
    async def w({params}):
{body}
        return a
    return w
"""


def siblings(body, params="p"):
    return SIBLINGS.format(params=params, body=textwrap.indent(textwrap.dedent(body), " " * 8))


def tweak(name, **attrs):
    def apply(module):
        node = fn(module, name)
        for key, value in attrs.items():
            if key == "is_simple_non_capturing":
                node.set_extension_param(key, value)
            elif value is UNSET:
                delattr(node, key)
            else:
                setattr(node, key, value)
    return apply


KEPT = None


@pytest.mark.parametrize("source, prepare, expected", [
    (siblings("await sib()"), None, ["sib"]),
    (siblings("await sib()\nsib()\nx = sib"), None, ["sib"]),
    (siblings("await sib()\nawait sib2()"), None, ["sib", "sib2"]),
    (siblings("await pure()"), None, KEPT),
    (siblings("await sib()"), tweak("sib", captured_vars=[]), KEPT),
    (siblings("await sib()"), tweak("sib", captured_vars=UNSET), KEPT),
    (siblings("await sib()"), tweak("sib", is_simple_non_capturing=True), KEPT),
    (siblings("await sib()"), tweak("sib", is_simple_non_capturing="yes"), KEPT),
    (siblings("await sib()"), tweak("sib", is_simple_non_capturing=False), ["sib"]),
    (siblings("await pure()"), tweak("pure", captured_vars=("x",)), ["pure"]),
    (siblings("def inner():\n    return p\nawait inner()"), None, KEPT),
    (siblings("await top()"), tweak("top", captured_vars=["q"]), KEPT),
    (siblings("await w()"), None, KEPT),
    (siblings("await x\nf = lambda: sib()"), None, ["sib"]),
    (siblings("await x\ndef inner():\n    return sib2()"), None, ["sib2"]),
    (siblings("await x", params="p=sib"), None, KEPT),
    (siblings("await K()\nawait v\nawait p"), None, KEPT),
    (siblings("sib()"), None, KEPT),
    ("def helper():\n    pass\nasync def w():\n    await helper()\n",
     tweak("helper", captured_vars=["q"]), KEPT),
    ("def helper():\n    pass\nclass C:\n    async def w(self):\n        await helper()\n",
     tweak("helper", captured_vars=["q"]), KEPT),
    ("def outer(a):\n    def helper():\n        return a\n"
     "    class C:\n        async def w(self):\n            await helper()\n", None, ["helper"]),
    ("class C:\n    def meth(self, a):\n        def helper():\n            return a\n"
     "        async def w():\n            await helper()\n", None, ["helper"]),
], ids=["capturing", "used-thrice", "two", "captures-nothing", "empty-captured-vars",
        "no-captured-vars", "marked-simple", "marked-truthy", "marked-false", "tuple-captured-vars",
        "nested-in-itself", "module-level-callee", "recursion", "in-lambda", "in-nested-function",
        "parameter-default", "class-variable-parameter", "no-awaits", "module-level-async",
        "method-of-module-class", "method-of-class-in-function", "method-encloses"])
def test_capturing_siblings_replace_captured_vars(source, prepare, expected):
    module = parse(source)
    if prepare:
        prepare(module)
    w = fn(module, "w")
    before = w.captured_vars
    run_pass(module)
    if expected is KEPT:
        assert w.captured_vars is before
    else:
        assert type(w.captured_vars) is list and w.captured_vars is not before
        assert sorted(w.captured_vars) == expected


def test_captured_vars_without_a_length_propagates_and_leaves_the_function_alone():
    module = parse(siblings("await sib()"))
    fn(module, "sib").captured_vars = 5
    w = fn(module, "w")
    before = list(w.captured_vars)
    with pytest.raises(TypeError):
        AwaitscanPass().run(module, PassContext())
    assert w.captured_vars == before


@pytest.mark.parametrize("name, outer", [("w", "outer"), ("sib", "outer"), ("top", None),
                                         ("outer", None)])
def test_find_outer_function(name, outer):
    module = parse(siblings("await sib()"))
    found = AwaitscanPass()._find_outer_function(fn(module, name))
    assert found is (fn(module, outer) if outer else None)


# ----------------------------------------------------------------------------
# The pass object


def test_class_attributes():
    assert issubclass(AwaitscanPass, BasePass)
    assert AwaitscanPass.name == "awaitscan"
    assert AwaitscanPass.stage is PassStage.TYPE_ANALYSIS
    assert AwaitscanError.__bases__ == (Exception,)


@pytest.mark.parametrize("make", [
    lambda: AwaitscanPass(),
    lambda: AwaitscanPass(None),
    lambda: AwaitscanPass({}),
    lambda: AwaitscanPass(config={}),
])
def test_config_absent_or_empty_becomes_a_new_empty_dict(make):
    p = make()
    assert p.config == {} and type(p.config) is dict
    assert p.config is not make().config
    assert p.errors == [] and p.errors is not make().errors


def test_config_empty_dict_given_is_replaced_and_non_empty_kept():
    empty, full = {}, {"strict_typing": True}
    assert AwaitscanPass(empty).config is not empty
    assert AwaitscanPass(full).config is full
    assert AwaitscanPass(config=full).config is full


class DictSub(dict):
    pass


@pytest.mark.parametrize("config", [[], (), "x", 0, False, {1}, OrderedDict(a=1),
                                    defaultdict(list), DictSub(a=1), DictSub()], ids=repr)
def test_config_of_another_type_is_refused_before_anything_happens(config):
    with pytest.raises(TypeError):
        AwaitscanPass(config)
    p = AwaitscanPass({"kept": 1})
    kept, errors = p.config, p.errors
    with pytest.raises(TypeError):
        p.__init__(config)
    assert p.config is kept and p.errors is errors


def test_run_empties_errors_in_place():
    p = AwaitscanPass()
    errors = p.errors
    errors.append("第 1 行: stale")
    module = parse("async def f():\n    await g()\n")
    run_pass(module, p)
    assert p.errors is errors and errors == []


def test_run_does_not_validate_await_placement():
    p = AwaitscanPass()
    run_pass(parse("await a()\ndef f():\n    await g()\n"), p)
    assert p.errors == []


VALIDATED = """
await a()
def f():
    await b()
async def g():
    await c()
    def h():
        await d()
    async def i():
        await e()
def j():
    async def k():
        await (await z())
    await (await y())
"""


def message(line):
    return f"第 {line} 行: await表达式只能在async函数中使用"


def test_validate_await_usage_messages():
    p = AwaitscanPass()
    p._validate_await_usage(parse(VALIDATED))
    assert p.errors == [message(n) for n in (2, 4, 8, 14, 14)]


@pytest.mark.parametrize("current, expected", [
    (None, [message(9)]),
    (IRFunctionNode("f", is_async=False), [message(9)]),
    (IRFunctionNode("f", is_async=True), []),
    (IRFunctionNode("f", is_async="yes"), []),
])
def test_validate_await_usage_from_a_given_function(current, expected):
    p = AwaitscanPass()
    args = () if current is None else (current,)
    p._validate_await_usage(IRAwait(IRName("x"), source_line=9), *args)
    assert p.errors == expected


class Validating(IRNode):
    """A node whose children are asked for while the pass runs: it validates a tree then."""

    def __init__(self, pass_, tree):
        super().__init__()
        self.pass_, self.tree = pass_, tree

    def get_child_nodes(self):
        self.pass_._validate_await_usage(self.tree)
        return []


@pytest.mark.parametrize("source, text", [
    ("def f():\n    await b()\n", "异步分析失败:\n" + message(2)),
    ("await a()\ndef f():\n    await b()\n",
     "异步分析失败:\n" + message(1) + "\n" + message(3)),
])
def test_messages_collected_during_the_run_end_it_with_one_summary(source, text):
    p = AwaitscanPass()
    module = parse("async def late():\n    await x\n")
    module.nodes.insert(0, Validating(p, parse(source)))
    with pytest.raises(AwaitscanError) as caught:
        p.run(module, PassContext())
    assert caught.value.args == (text,)
    # the walk completed before the summary was raised
    assert fn(module, "late").get_extension_param("has_await_expressions") is True


# ----------------------------------------------------------------------------
# AwaitInfo


def test_await_info_fields_and_defaults():
    node = IRAwait(IRName("x"))
    assert (AwaitInfo(node, 3).in_loop, AwaitInfo(node, 3).in_try) == (False, False)
    by_name = AwaitInfo(in_try=True, line=3, node=node)
    assert (by_name.node, by_name.line, by_name.in_loop, by_name.in_try) == (node, 3, False, True)
    by_name.in_loop = True
    assert by_name == AwaitInfo(node, 3, True, True)
    with pytest.raises(TypeError):
        AwaitInfo(node)
    with pytest.raises(TypeError):
        AwaitInfo(node, 3, False, False, None)


NODE = IRAwait(IRName("x"))


@pytest.mark.parametrize("other, equal", [
    (AwaitInfo(NODE, 3, True, False), True),
    (AwaitInfo(node=NODE, line=3.0, in_loop=1, in_try=0), True),
    (AwaitInfo(IRAwait(IRName("x")), 3, True, False), False),
    (AwaitInfo(NODE, 4, True, False), False),
    (AwaitInfo(NODE, 3, False, False), False),
    (AwaitInfo(NODE, 3, True, True), False),
    ((NODE, 3, True, False), False),
])
def test_await_info_compares_field_by_field(other, equal):
    info = AwaitInfo(NODE, 3, True, False)
    assert (info == other) is equal
    assert (info != other) is not equal


def test_await_info_is_not_hashable():
    info = AwaitInfo(NODE, 3)
    with pytest.raises(TypeError):
        hash(info)
    with pytest.raises(TypeError):
        {info}


# ----------------------------------------------------------------------------
# Imports


def _resolving_name():
    module = parse("def g():\n    pass\nasync def f():\n    await g()\n")
    return awaits_in(fn(module, "f"))[0].value.func


@pytest.mark.parametrize("module, name, call", [
    ("zarn.ir.statements", "IRTryExcept",
     lambda p: p._collect_await_expressions(IRStmtBlock(), [])),
    ("zarn.ir.statements", "IRTryExcept",
     lambda p: p.run(parse("async def f():\n    pass\n"), PassContext())),
    ("zarn.ir.expressions.call", "IRCall",
     lambda p: p._extract_python_type_from_await_expr(IRConstant(1))),
    ("zarn.ir.expressions.basic", "IRName",
     lambda p: p._extract_python_type_from_await_expr(IRConstant(1))),
    ("zarn.ir.expressions.basic", "IRName", lambda p: p._lookup_called_function(IRConstant(1))),
    ("zarn.ir.expressions.basic", "IRName",
     lambda p: p._analyze_closure_variables(IRFunctionNode("f"))),
    ("zarn.ir.declarations.function", "IRFunctionNode",
     lambda p: p._lookup_called_function(_resolving_name())),
], ids=["collect", "run", "types-IRCall", "types-IRName", "lookup-IRName", "closures",
        "lookup-IRFunctionNode"])
def test_call_time_import_fails_at_each_call(monkeypatch, module, name, call):
    p = AwaitscanPass()
    call(p)
    monkeypatch.delattr(sys.modules[module], name)
    with pytest.raises(ImportError, match=name):
        call(p)
    monkeypatch.undo()
    call(p)


@pytest.mark.parametrize("module, name, call", [
    ("zarn.ir.statements", "IRTryExcept",
     lambda p: p._collect_await_expressions(IRAwait(None), [])),
    ("zarn.ir.statements", "IRTryExcept",
     lambda p: p.run(parse("def f():\n    await g()\n"), PassContext())),
    ("zarn.ir.declarations.function", "IRFunctionNode",
     lambda p: p._lookup_called_function(IRName("nowhere"))),
])
def test_call_time_import_only_where_the_operation_needs_it(monkeypatch, module, name, call):
    monkeypatch.delattr(sys.modules[module], name)
    call(AwaitscanPass())


LOAD_TIME = [
    ("zarn.ir.module", "IRModule"),
    ("zarn.passes.base", "BasePass"),
    ("zarn.passes.base", "PassStage"),
    ("zarn.passes.base", "PassContext"),
    ("zarn.ir.base", "IRNode"),
    ("zarn.ir.declarations", "IRFunctionNode"),
    ("zarn.ir.declarations", "IRMethodNode"),
    ("zarn.ir.expressions.await_expr", "IRAwait"),
    ("zarn.ir.statements", "IRForRange"),
    ("zarn.ir.statements", "IRForEach"),
    ("zarn.ir.statements", "IRWhile"),
]


@pytest.mark.parametrize("module, name", LOAD_TIME, ids=lambda v: v)
def test_loading_fails_when_a_load_time_import_is_missing(module, name, run_python):
    result = run_python(f"""
        import importlib, sys
        source = importlib.import_module({module!r})
        saved = getattr(source, {name!r})
        delattr(source, {name!r})
        try:
            import zarn.passes.awaitscan
        except ImportError as e:
            print("ImportError:", e)
        else:
            print("loaded")
        assert "zarn.passes.awaitscan" not in sys.modules
        # once the name is back, the module loads and works
        setattr(source, {name!r}, saved)
        from zarn.passes.awaitscan import AwaitscanPass
        from zarn.frontend import parse
        m = parse("async def f():\\n    await g()\\n")
        AwaitscanPass().run(m, None)
        print(m.nodes[0].get_extension_param("has_await_expressions"))
    """)
    assert result.returncode == 0, result.stderr
    first, second = result.stdout.splitlines()
    assert first.startswith("ImportError:") and name in first
    assert second == "True"


def test_first_missing_load_time_import_is_the_one_reported(run_python):
    result = run_python("""
        import importlib
        for module, name in [("zarn.ir.statements", "IRWhile"), ("zarn.ir.base", "IRNode"),
                             ("zarn.passes.base", "PassContext")]:
            delattr(importlib.import_module(module), name)
        try:
            import zarn.passes.awaitscan
        except ImportError as e:
            print(e)
    """)
    assert result.returncode == 0, result.stderr
    assert "PassContext" in result.stdout and "IRNode" not in result.stdout


# ----------------------------------------------------------------------------
# Resources


LEAK_SOURCE = siblings("""
    for i in range(3):
        try:
            x = await get(await sib())
        finally:
            await sib2()
    f = lambda: sib()
""")


def _prepared_module():
    module = parse(LEAK_SOURCE + "async def get():\n    pass\n")
    fn(module, "get").set_extension_param("inferred_return_type", AWAITABLE_INT)
    return module


def test_repeated_runs_over_one_module_leave_no_live_objects_behind():
    import tracemalloc

    module = _prepared_module()
    p = AwaitscanPass()

    def run(times):
        for _ in range(times):
            p.run(module, PassContext())

    run(20)
    assert sorted(fn(module, "w").captured_vars) == ["sib", "sib2"]
    gc.collect()
    tracemalloc.start()
    objects_before = len(gc.get_objects())
    memory_before = tracemalloc.get_traced_memory()[0]
    run(2000)
    gc.collect()
    memory_growth = tracemalloc.get_traced_memory()[0] - memory_before
    tracemalloc.stop()
    assert len(gc.get_objects()) <= objects_before
    assert memory_growth < 32 * 1024


def test_analysed_modules_are_collected():
    refs = []
    for _ in range(50):
        module = _prepared_module()
        run_pass(module)
        refs.append(weakref.ref(fn(module, "w")))
        del module
    gc.collect()
    assert sum(r() is not None for r in refs) == 0


def test_too_deep_trees_fail_cleanly(run_python):
    result = run_python("""
        from zarn.ir import IRAwait, IRExprStmt, IRFunctionNode, IRModule, IRName
        from zarn.passes.awaitscan import AwaitscanPass
        node = IRName("x")
        for _ in range(200_000):
            node = IRAwait(node)
        func = IRFunctionNode("f", body=[IRExprStmt(node)], is_async=True)
        module = IRModule([func])
        p = AwaitscanPass()
        for call in (lambda: p.run(module, None), lambda: p._validate_await_usage(module),
                     lambda: p._analyze_closure_variables(func)):
            try:
                call()
                print("done")
            except RecursionError:
                print("RecursionError")
    """)
    # as deep as the thread's stack allows is accepted; deeper fails with RecursionError
    assert result.returncode == 0, result.stderr
    outcomes = result.stdout.split()
    assert len(outcomes) == 3 and set(outcomes) <= {"done", "RecursionError"}
