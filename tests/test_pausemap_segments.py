"""Cutting a function body into segments at suspension points."""

from __future__ import annotations

import pytest

from pausemap_fixtures import (
    LOOP_WITH_AN_AWAIT,
    analyze,
    async_func,
    await_stmt,
    awaits,
    block,
    by_id,
    ids,
    id_of,
    plain_stmt,
    pm,
    shapes,
    stmts_of,
)
from zarn.ir import IRBreak, IRConstant, IRContinue, IRFunctionNode, IRMethodNode, IRName, IRReturn
from zarn.types.symbol_meta import TypeInfo

# ----------------------------------------------------------------------------
# The analyzer object


def test_new_analyzer_state_and_ids():
    a = pm.PausemapAnalyzer()
    assert (a.segment_id_counter, a.try_block_id_counter, a.info) == (0, 0, None)
    assert [a._new_segment_id() for _ in range(3)] == [0, 1, 2]
    assert a.segment_id_counter == 3
    assert [a._new_try_block_id(), a._new_try_block_id()] == [0, 1]
    assert a.try_block_id_counter == 2 and a.segment_id_counter == 3


def test_statement_handlers_in_chain_order():
    a = pm.PausemapAnalyzer()
    handlers = a._get_statement_handlers()
    assert [h.__name__ for h in handlers] == [
        "_handle_assign", "_handle_await_expr", "_handle_return", "_handle_break_continue",
        "_handle_try", "_handle_control_flow", "_handle_plain_statement"]
    assert all(h.__self__ is a for h in handlers)
    assert a._get_statement_handlers() is not handlers


# ----------------------------------------------------------------------------
# analyze: entry


class _NotAFunction(IRName):
    body = pm.Segment  # a true body must not make a non-function analysable


def _bodiless():
    func = IRFunctionNode("f", body=[await_stmt()], is_async=True)
    func.body = None
    return func


@pytest.mark.parametrize("make", [
    lambda: IRName("f"),
    lambda: _NotAFunction("f"),
    lambda: block(await_stmt()),
    _bodiless,
], ids=["name", "look-alike", "block", "no-body"])
def test_analyze_unsuitable_nodes_gives_an_empty_record(make):
    node = make()
    if isinstance(node, IRFunctionNode):
        node.set_extension_param("global_vars", {"g"})
    a = pm.PausemapAnalyzer()
    info = a.analyze(node)
    assert isinstance(info, pm.PausemapInfo) and a.info is info
    assert (info.segments, info.variable_promotions, info.try_blocks, info.global_vars) \
        == ([], {}, [], set())
    assert a.segment_id_counter == 0 and a.try_block_id_counter == 0


def test_analyze_empty_body():
    func = IRFunctionNode("f", body=[], is_async=True)
    a = pm.PausemapAnalyzer()
    info = a.analyze(func)
    assert info.segments == [] and type(info.segments) is list
    assert info.variable_promotions == {} and a.segment_id_counter == 0


def test_analyze_accepts_methods():
    func = IRMethodNode("m", body=[await_stmt(), plain_stmt()], is_async=True)
    info = pm.PausemapAnalyzer().analyze(func)
    assert shapes(info.segments) == [(0, 0, 1, True, []), (1, 1, 2, False, [])]


@pytest.mark.parametrize("value, expected", [
    (None, set()),
    (set(), set()),
    ([], set()),
    (["g", "h", "g"], {"g", "h"}),
    (("g",), {"g"}),
    ({"a": 1, "b": 2}, {"a", "b"}),
], ids=["none", "empty-set", "empty-list", "repeats", "tuple", "dict-keys"])
def test_global_vars_copied_into_a_new_set(value, expected):
    func = IRFunctionNode("f", body=[await_stmt()], is_async=True)
    func.set_extension_param("global_vars", value)
    info = pm.PausemapAnalyzer().analyze(func)
    assert info.global_vars == expected and type(info.global_vars) is set
    assert info.global_vars is not value


def test_global_vars_absent():
    func = IRFunctionNode("f", body=[await_stmt()], is_async=True)
    info = pm.PausemapAnalyzer().analyze(func)
    assert info.global_vars == set()


def test_function_body_gets_no_wrapper_and_no_mark():
    info, func = analyze("""
        async def f():
            await g()
            await h()
    """)
    assert all(s.parent is None for s in info.segments)
    assert not func.body.has_extension_param("has_await")


# ----------------------------------------------------------------------------
# Splitting a block


def _tree(src, **kw):
    info, func = analyze(src, **kw)
    return shapes(info.segments), info, func


@pytest.mark.parametrize("src, expected", [
    ("""
     async def f():
         a = 1
         b = a
         print(b)
     """, [(0, 0, 3, False, [])]),
    ("""
     async def f():
         a = 1
         x = await g()
         print(x)
     """, [(0, 0, 2, True, []), (1, 2, 3, False, [])]),
    ("""
     async def f():
         await g()
         await h()
     """, [(0, 0, 1, True, []), (1, 1, 2, True, [])]),
    ("""
     async def f():
         a = 1
         x = await g()
     """, [(0, 0, 2, True, [])]),
    ("""
     async def f(obj):
         obj.attr = await g()
         print(obj)
     """, [(0, 0, 1, True, []), (1, 1, 2, False, [])]),
    ("""
     async def f():
         print(await g())
         x = [await h()]
         y = 1 + await h()
         return 0
     """, [(0, 0, 1, True, []), (1, 1, 2, True, []), (2, 2, 3, True, []), (3, 3, 4, False, [])]),
    ("""
     async def f():
         return await g()
         x = 1
     """, [(0, 0, 1, True, []), (1, 1, 2, False, [])]),
    ("""
     async def f(d):
         d[0] = await g()
         a, b = await h()
         x: int = await k()
     """, [(0, 0, 1, True, []), (1, 1, 2, True, []), (2, 2, 3, True, [])]),
], ids=["no-split", "await-assign", "two-awaits", "ends-with-await-assign",
        "attribute-target", "deep-awaits", "return-await", "other-targets"])
def test_block_segmentation(src, expected):
    tree, info, _ = _tree(src)
    assert tree == expected


def test_await_assignment_segment_fields():
    tree, info, func = _tree("""
        async def f():
            a = 1
            x = await g()
            print(x)
    """)
    s0, s1 = info.segments
    assert s0.await_result_var == "x" and s0.await_result_type is None
    assert s1.await_result_var is None and s1.prev_segment is s0 and s0.prev_segment is None
    assert s0.statement_block_node is func.body and s1.statement_block_node is func.body
    assert s0.get_last_statement() is stmts_of(func)[1]


def test_await_result_type_from_the_await_node():
    func = async_func("""
        async def f():
            x = await g()
            obj.y = await h()
            z = await k()
    """)
    aw_g, aw_h, aw_k = awaits(func)
    t_int, t_str = TypeInfo("int"), TypeInfo("str")
    aw_g.set_extension_param("inferred_type", t_int)
    aw_h.set_extension_param("inferred_type", t_str)
    info = pm.PausemapAnalyzer().analyze(func)
    s0, s1, s2 = info.segments
    assert (s0.await_result_var, s0.await_result_type) == ("x", t_int)
    assert s0.await_result_type is t_int
    assert (s1.await_result_var, s1.await_result_type) == (None, None)
    assert (s2.await_result_var, s2.await_result_type) == ("z", None)


def test_await_result_of_the_first_target():
    tree, info, _ = _tree("""
        async def f():
            a = b = await g()
    """)
    assert info.segments[0].await_result_var == "a"


def test_prev_chain_runs_through_a_block():
    info, _ = analyze("""
        async def f():
            await a()
            await b()
            x = 1
            await c()
            y = 2
    """)
    segs = info.segments
    assert [(s.start_stmt_index, s.end_stmt_index) for s in segs] == [(0, 1), (1, 2), (2, 4), (4, 5)]
    assert [id_of(s.prev_segment) for s in segs] == [None, 0, 1, 2]
    assert [s.has_await for s in segs] == [True, True, True, False]


def test_return_break_continue_flags_in_a_block():
    analyzer = pm.PausemapAnalyzer()
    ctx = pm.AnalysisContext(info=pm.PausemapInfo())
    blk = block(plain_stmt(), IRBreak(), await_stmt(), IRContinue(), IRReturn(IRConstant(1)))
    segs, has_await = analyzer._analyze_segments(blk, ctx)
    assert has_await is True
    assert [(s.has_break, s.has_continue, s.has_return) for s in segs] \
        == [(True, False, False), (False, True, True)]


def test_analyze_segments_result_flag_and_context_restored():
    analyzer = pm.PausemapAnalyzer()
    outer = block(plain_stmt())
    ctx = pm.AnalysisContext(info=pm.PausemapInfo(), statement_block=outer)
    segs, has_await = analyzer._analyze_segments(block(plain_stmt(), plain_stmt()), ctx)
    assert ids(segs) == [0] and has_await is False
    assert ctx.statement_block is outer
    segs, has_await = analyzer._analyze_segments(block(plain_stmt(), await_stmt()), ctx)
    assert ids(segs) == [1] and has_await is True
    assert ctx.statement_block is outer


class _NoStatements(IRName):
    pass


@pytest.mark.parametrize("blk", [block(), _NoStatements("b")], ids=["empty", "no-attribute"])
def test_analyze_segments_of_a_block_without_statements(blk):
    analyzer = pm.PausemapAnalyzer()
    marker = object()
    ctx = pm.AnalysisContext(statement_block=marker)
    segs, has_await = analyzer._analyze_segments(blk, ctx)
    assert segs == [] and has_await is False
    assert ctx.statement_block is marker and analyzer.segment_id_counter == 0


def test_second_analysis_continues_the_numbering():
    a = pm.PausemapAnalyzer()
    first, _ = analyze("""
        async def f():
            await g()
            x = 1
    """, analyzer=a)
    second, _ = analyze("""
        async def h():
            await g()
            await g()
            y = 2
    """, name="h", analyzer=a)
    assert ids(first.segments) == [0, 1]
    assert ids(second.segments) == [2, 3, 4]
    assert a.info is second and first is not second


# ----------------------------------------------------------------------------
# Tree-wide invariants over a mix of bodies

MIXED = [
    LOOP_WITH_AN_AWAIT,
    """
    async def f(c):
        if c:
            x = await g()
        else:
            y = 1
        while c:
            await h()
            if c:
                break
        return x
    """,
    """
    async def f():
        try:
            a = await g()
        except ValueError:
            await h()
        else:
            b = 2
        finally:
            await k()
        try:
            pass
        except Exception:
            c = await g()
        return 1
    """,
]


def _blocks_of(info):
    """Map from a block to the list of sibling segments cut from it."""
    groups = [info.segments]
    for s in by_id(info).values():
        if s.sub_segments:
            groups.append(s.sub_segments)
    return groups


@pytest.mark.parametrize("src", MIXED, ids=["loop", "branches", "try"])
def test_ids_are_consecutive_and_unique(src):
    info, _ = analyze(src)
    found = sorted(by_id(info))
    assert found == list(range(len(found)))
    assert len(found) == len({id(s) for s in by_id(info).values()})


@pytest.mark.parametrize("src", MIXED, ids=["loop", "branches", "try"])
def test_every_segment_child_knows_its_parent(src):
    info, _ = analyze(src)
    for s in by_id(info).values():
        for child in s.sub_segments:
            assert child.parent is s
        if s.sub_segments:
            assert s.has_await


def test_top_level_segments_tile_the_body():
    for src in MIXED:
        info, func = analyze(src)
        segs = info.segments
        assert segs[0].start_stmt_index == 0
        assert segs[-1].end_stmt_index == len(stmts_of(func))
        for a, b in zip(segs, segs[1:]):
            assert a.end_stmt_index == b.start_stmt_index
            assert b.prev_segment is a


# ----------------------------------------------------------------------------
# Assertions and -O


_HANDLER_SCRIPT = """
import zarn.analysis.pausemap as pm
a = pm.PausemapAnalyzer()
try:
    a.{handler}(pm.AnalysisContext())
except AssertionError:
    print("assertion")
else:
    print("ok")
"""


@pytest.mark.parametrize("handler, normal", [
    ("_handle_assign", "assertion"),
    ("_handle_plain_statement", "assertion"),
    ("_handle_control_flow", "assertion"),
    ("_handle_try", "assertion"),
    ("_handle_await_expr", "ok"),
    ("_handle_return", "ok"),
    ("_handle_break_continue", "ok"),
])
@pytest.mark.parametrize("optimize", [False, True], ids=["asserts", "-O"])
def test_handler_assertions_follow_the_interpreter(handler, normal, optimize, run_python):
    result = run_python(_HANDLER_SCRIPT.format(handler=handler), optimize=optimize)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == ("ok" if optimize else normal)


def test_handle_assign_asserts_without_message():
    a = pm.PausemapAnalyzer()
    with pytest.raises(AssertionError) as err:
        a._handle_assign(pm.AnalysisContext(current_segment=pm.Segment()))
    assert str(err.value) == ""
    with pytest.raises(AssertionError):
        a._handle_plain_statement(pm.AnalysisContext(current_segment=pm.Segment(),
                                                     info=pm.PausemapInfo()))
