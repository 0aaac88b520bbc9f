"""Nested blocks: branches, loops and try statements as sub-segments."""

from __future__ import annotations

import pytest

from pausemap_fixtures import (
    analyze,
    async_func,
    await_stmt,
    block,
    by_id,
    id_of,
    ids,
    plain_stmt,
    pm,
    shapes,
    stmts_of,
)
from zarn.ir import IRAwait, IRExprStmt, IRIf, IRName, IRTryExcept, IRWhile

T, F = True, False


def try_fields(s):
    return (s.try_block_id, s.has_finally, s.finally_try_block_id, s.finally_has_finally,
            s.finally_try_block_id_set)


def loop_fields(s):
    return (s.in_loop, s.loop_type)


def _ctx():
    return pm.PausemapAnalyzer(), pm.AnalysisContext(info=pm.PausemapInfo())


# ----------------------------------------------------------------------------
# Branches


def test_then_branch_ending_with_an_await_result_gets_a_closing_segment():
    info, func = analyze("""
        async def f(c):
            if c:
                x = await g()
            return x
    """)
    assert shapes(info.segments) == [
        (0, 0, 1, T, [(1, 0, 1, T, [(2, 0, 1, T, []), (3, 1, 1, F, [])])]),
        (4, 1, 2, F, []),
    ]
    segs = by_id(info)
    if_stmt = stmts_of(func)[0]
    wrapper, closing = segs[1], segs[3]
    assert wrapper.extension_params == {"block_type": "then_body", "control_flow_node": if_stmt}
    assert wrapper.statement_block_node is if_stmt.then_body
    assert if_stmt.then_body.get_extension_param("has_await") is True
    assert closing.statement_block_node is if_stmt.then_body
    assert closing.prev_segment is segs[2] and closing.extension_params == {}
    assert closing.finally_try_block_id_set is False
    assert segs[2].await_result_var == "x"
    # the pending result reached the closing segment as x's definition
    assert "x" in closing.variables_defined or "x" in closing.variables_used
    assert segs[2]._await_result_var.var_name == "x"
    assert segs[4].prev_segment is segs[0]
    assert wrapper.prev_segment is None and wrapper.parent is segs[0]


@pytest.mark.parametrize("stmt", ["await g()", "obj.a = await g()"])
def test_no_closing_segment_without_a_named_await_result(stmt):
    info, _ = analyze(f"""
        async def f(c, obj):
            if c:
                {stmt}
            return 1
    """)
    assert shapes(info.segments) == [
        (0, 0, 1, T, [(1, 0, 1, T, [(2, 0, 1, T, [])])]),
        (3, 1, 2, F, []),
    ]


def test_branch_without_await_is_merged_and_renumbered():
    info, func = analyze("""
        async def f(c):
            if c:
                y = 1
            else:
                x = await g()
    """)
    assert shapes(info.segments) == [
        (0, 0, 1, T, [(1, 0, 1, F, []), (2, 0, 1, T, [(3, 0, 1, T, []), (4, 1, 1, F, [])])]),
    ]
    if_stmt = stmts_of(func)[0]
    merged = by_id(info)[1]
    assert merged.extension_params == {"block_type": "then_body", "control_flow_node": if_stmt}
    assert merged.statement_block_node is if_stmt.then_body
    assert merged.parent is info.segments[0] and merged.prev_segment is None
    assert not if_stmt.then_body.has_extension_param("has_await")
    assert if_stmt.else_body.get_extension_param("has_await") is True
    assert by_id(info)[2].extension_params["block_type"] == "else_body"


def test_await_only_in_the_test_merges_the_branch_and_splits():
    info, _ = analyze("""
        async def f():
            if await c():
                y = 1
            z = 2
    """)
    assert shapes(info.segments) == [(0, 0, 1, T, [(1, 0, 1, F, [])]), (2, 1, 2, F, [])]


def test_await_in_a_nested_test_keeps_the_outer_wrapper():
    info, func = analyze("""
        async def f(c):
            if c:
                if await d():
                    y = 1
                z = 2
            w = 3
    """)
    assert shapes(info.segments) == [
        (0, 0, 1, T, [(1, 0, 2, T, [(2, 0, 1, T, [(3, 0, 1, F, [])]), (4, 1, 2, F, [])])]),
        (5, 1, 2, F, []),
    ]
    assert stmts_of(func)[0].then_body.get_extension_param("has_await") is True


def test_awaits_in_both_branches_give_two_unlinked_wrappers():
    info, func = analyze("""
        async def f(c):
            if c:
                await g()
            else:
                await h()
            return 1
    """)
    assert shapes(info.segments) == [
        (0, 0, 1, T, [(1, 0, 1, T, [(2, 0, 1, T, [])]), (3, 0, 1, T, [(4, 0, 1, T, [])])]),
        (5, 1, 2, F, []),
    ]
    then_w, else_w = info.segments[0].sub_segments
    assert then_w.prev_segment is None and else_w.prev_segment is None
    assert [w.extension_params["block_type"] for w in (then_w, else_w)] \
        == ["then_body", "else_body"]


def test_break_and_continue_of_statements_without_await():
    info, _ = analyze("""
        async def f(r):
            for i in r:
                if i:
                    break
                while i:
                    continue
            await g()
    """)
    (s0,) = info.segments
    assert (s0.has_break, s0.has_continue, s0.sub_segments) == (True, False, [])


def test_continue_in_a_branch_inside_a_loop_body():
    info, _ = analyze("""
        async def f(xs):
            for x in xs:
                if x:
                    continue
                await g()
    """)
    assert shapes(info.segments) == [(0, 0, 1, T, [(1, 0, 2, T, [(2, 0, 2, T, [])])])]
    body = by_id(info)[2]
    assert (body.has_continue, body.has_break) == (True, False)
    assert info.segments[0].has_continue is False


def test_break_after_an_await_in_a_branch_is_flagged_on_its_own_segment():
    info, _ = analyze("""
        async def f(c):
            while c:
                if c:
                    await g()
                    break
                x = 1
    """)
    assert shapes(info.segments) == [
        (0, 0, 1, T, [(1, 0, 2, T, [
            (2, 0, 1, T, [(3, 0, 2, T, [(4, 0, 1, T, []), (5, 1, 2, F, [])])]),
            (6, 1, 2, F, []),
        ])]),
    ]
    segs = by_id(info)
    assert [segs[i].has_break for i in range(7)] == [F, F, F, F, F, T, F]


# ----------------------------------------------------------------------------
# Loops


def test_loop_body_with_await():
    info, func = analyze("""
        async def f(c):
            while c:
                await g()
                y = 1
            z = 2
    """)
    assert shapes(info.segments) == [
        (0, 0, 1, T, [(1, 0, 2, T, [(2, 0, 1, T, []), (3, 1, 2, F, [])])]),
        (4, 1, 2, F, []),
    ]
    loop = stmts_of(func)[0]
    segs = by_id(info)
    assert segs[1].extension_params == {"block_type": "while_body", "control_flow_node": loop}
    assert [loop_fields(segs[i]) for i in range(5)] == [
        (F, None), (T, "while"), (T, "while"), (T, "while"), (F, None)]
    assert loop.body.get_extension_param("has_await") is True
    assert segs[3].prev_segment is segs[2] and segs[2].prev_segment is None


def test_loop_with_await_in_the_header_merges_the_body_and_splits():
    info, func = analyze("""
        async def f():
            for x in await g():
                y = x
            z = 1
    """)
    assert shapes(info.segments) == [(0, 0, 1, T, [(1, 0, 1, F, [])]), (2, 1, 2, F, [])]
    merged = by_id(info)[1]
    assert loop_fields(merged) == (T, "for")
    assert merged.finally_try_block_id_set is False
    assert merged.extension_params["block_type"] == "for_body"
    assert merged.extension_params["control_flow_node"] is stmts_of(func)[0]


@pytest.mark.parametrize("header", ["for x in await g():", "while await c():"])
def test_loop_without_a_body_cuts_nothing_but_its_header_splits(header):
    func = async_func(f"""
        async def f():
            {header}
                pass
            z = 1
    """)
    stmts_of(func)[0].body = None
    info = pm.PausemapAnalyzer().analyze(func)
    assert shapes(info.segments) == [(0, 0, 1, T, []), (1, 1, 2, F, [])]


def test_await_only_in_the_loop_else_block_cuts_the_else_block():
    info, func = analyze("""
        async def f(xs):
            for x in xs:
                y = x
            else:
                await g()
            z = 1
    """)
    assert shapes(info.segments) == [
        (0, 0, 1, T, [(1, 0, 1, F, []), (2, 0, 1, T, [(3, 0, 1, T, [])])]),
        (4, 1, 2, F, []),
    ]
    loop = stmts_of(func)[0]
    else_wrapper = by_id(info)[2]
    assert loop.orelse.get_extension_param("has_await") is True
    assert else_wrapper.extension_params["block_type"] == "loop_else"
    assert else_wrapper.extension_params["control_flow_node"] is loop
    assert loop_fields(else_wrapper) == (F, None)


def test_outer_loop_type_wins_over_nested_loops():
    info, _ = analyze("""
        async def f(c, xs):
            while c:
                for x in xs:
                    await g()
                await h()
    """)
    assert shapes(info.segments) == [
        (0, 0, 1, T, [(1, 0, 2, T, [
            (2, 0, 1, T, [(3, 0, 1, T, [(4, 0, 1, T, [])])]),
            (5, 1, 2, T, []),
        ])]),
    ]
    segs = by_id(info)
    assert [loop_fields(segs[i]) for i in range(1, 6)] == [(T, "while")] * 5
    assert segs[3].extension_params["block_type"] == "for_body"


def test_closing_segment_inside_a_loop():
    info, _ = analyze("""
        async def f(xs):
            for x in xs:
                y = await g()
    """)
    assert shapes(info.segments) == [(0, 0, 1, T, [(1, 0, 1, T, [(2, 0, 1, T, []),
                                                                  (3, 1, 1, F, [])])])]
    closing = by_id(info)[3]
    assert loop_fields(closing) == (T, "for")
    assert closing.extension_params == {} and closing.finally_try_block_id_set is False
    assert closing.prev_segment is by_id(info)[2]


def test_branch_in_a_loop_inside_a_try_body():
    info, func = analyze("""
        async def f(xs, c):
            try:
                for x in xs:
                    if c:
                        await g()
            except E:
                pass
    """)
    assert shapes(info.segments) == [
        (0, 0, 1, T, [
            (1, 0, 1, T, [(2, 0, 1, T, [(3, 0, 1, T, [(4, 0, 1, T, [
                (5, 0, 1, T, [(6, 0, 1, T, [])])])])])]),
            (7, 0, 1, F, []),
        ]),
    ]
    segs = by_id(info)
    then_w = segs[5]
    assert loop_fields(then_w) == (T, "for")
    assert try_fields(then_w) == (0, F, 0, F, T)
    assert try_fields(segs[3]) == (0, F, None, F, T)  # loop body wrapper
    assert try_fields(segs[1]) == (0, F, 0, F, T)  # try body wrapper
    assert try_fields(segs[2]) == (0, F, 0, F, F)
    assert try_fields(segs[4]) == (0, F, None, F, F)
    assert try_fields(segs[6]) == (0, F, 0, F, F)
    assert try_fields(segs[7]) == (None, F, 0, F, F)  # merged handler
    assert try_fields(segs[0]) == (None, F, None, F, F)


def test_branch_directly_in_a_loop_body_takes_the_loop_state():
    info, _ = analyze("""
        async def f(xs, c):
            for x in xs:
                if c:
                    await g()
    """)
    then_w = by_id(info)[3]
    assert then_w.extension_params["block_type"] == "then_body"
    assert loop_fields(then_w) == (T, "for")
    assert then_w.finally_try_block_id == then_w.try_block_id
    assert then_w.finally_try_block_id_set is True


@pytest.mark.parametrize("header, body", [("for x in xs:", "await g()"),
                                          ("for x in await g():", "pass")],
                         ids=["await-in-body", "await-in-header"])
def test_loop_after_a_loop_leaves_no_frame_behind(header, body):
    info, _ = analyze(f"""
        async def f(xs):
            {header}
                {body}
            try:
                await h()
            except E:
                pass
    """)
    assert info.try_blocks[0].in_loop is False


# ----------------------------------------------------------------------------
# Sub-block handling called directly


def test_sub_block_returns_the_wrapper_or_nothing():
    analyzer, ctx = _ctx()
    parent = pm.Segment(segment_id=analyzer._new_segment_id())
    awaiting = block(await_stmt(), plain_stmt())
    wrapper = analyzer._handle_sub_stmt_block(awaiting, parent, ctx)
    assert isinstance(wrapper, pm.Segment) and wrapper.segment_id == 1
    assert parent.sub_segments == [wrapper] and wrapper.parent is parent and parent.has_await
    assert [s.segment_id for s in wrapper.sub_segments] == [2, 3]
    assert (wrapper.start_stmt_index, wrapper.end_stmt_index) == (0, 2)
    assert wrapper.extension_params == {}
    assert analyzer.segment_id_counter == 4

    plain = block(plain_stmt(), plain_stmt())
    assert analyzer._handle_sub_stmt_block(plain, parent, ctx, prev=wrapper) is None
    merged = parent.sub_segments[-1]
    assert merged.segment_id == 4 and (merged.start_stmt_index, merged.end_stmt_index) == (0, 2)
    assert merged.prev_segment is wrapper and merged.parent is parent
    assert analyzer.segment_id_counter == 5
    assert not plain.has_extension_param("has_await")


def test_sub_block_leaves_the_statement_fields_alone():
    analyzer, ctx = _ctx()
    stmt, current = plain_stmt(), pm.Segment(segment_id=0)
    outer = block(stmt)
    ctx.statement_block = outer
    ctx.set_current_statement(stmt, 4, current)
    ctx.should_split = False
    analyzer._handle_sub_stmt_block(block(await_stmt()), current, ctx)
    assert (ctx.current_stmt, ctx.current_stmt_index, ctx.current_segment) == (stmt, 4, current)
    assert ctx.should_split is False and ctx.next_index is None
    assert ctx.statement_block is outer


@pytest.mark.parametrize("index, stored", [(0, 0), (2, 2), (1.0, 1), (True, 1)])
def test_handler_index_is_written_as_an_integer(index, stored):
    analyzer, ctx = _ctx()
    parent = pm.Segment(segment_id=analyzer._new_segment_id())
    analyzer._handle_sub_stmt_block(block(plain_stmt()), parent, ctx, handler_index=index)
    value = parent.sub_segments[0].get_extension_param("handler_index")
    assert value == stored and type(value) is int


def test_extension_params_written_only_for_given_values():
    analyzer, ctx = _ctx()
    parent = pm.Segment(segment_id=analyzer._new_segment_id())
    tinfo = pm.TryBlockInfo(try_block_id=0, try_node=IRTryExcept())
    body_seg = pm.Segment()
    node = IRIf(IRName("c"))
    analyzer._handle_sub_stmt_block(block(await_stmt()), parent, ctx, None, "", node, tinfo,
                                    body_seg, None)
    wrapper = parent.sub_segments[0]
    assert wrapper.extension_params == {"control_flow_node": node, "try_block_info": tinfo,
                                        "try_body_segment": body_seg}
    assert list(wrapper.extension_params) == ["control_flow_node", "try_block_info",
                                              "try_body_segment"]


_CUR = 5  # id of the enclosing try frame


def _expected_try_state(block_type, frame_finally, info_finally):
    cur = (_CUR, frame_finally)
    if block_type == "try_body":
        return cur, cur
    if block_type in ("except_handler", "else"):
        first = (None, False) if info_finally else cur
        return first, (9, info_finally)
    if block_type == "finally":
        return cur, cur
    if block_type in ("for_body", "while_body"):
        return cur, (None, False)
    return cur, cur


@pytest.mark.parametrize("block_type", ["try_body", "except_handler", "else", "finally",
                                        "for_body", "while_body", "then_body", "", None])
@pytest.mark.parametrize("frame_finally", [False, True], ids=["frame-nofin", "frame-fin"])
@pytest.mark.parametrize("info_finally", [False, True], ids=["info-nofin", "info-fin"])
def test_try_state_of_a_wrapper_by_block_type(block_type, frame_finally, info_finally):
    analyzer, ctx = _ctx()
    frame_info = pm.TryBlockInfo(try_block_id=_CUR, try_node=IRTryExcept(),
                                 has_finally=frame_finally)
    ctx.push_try(frame_info.try_node, frame_info, pm.Segment())
    passed = pm.TryBlockInfo(try_block_id=9, try_node=IRTryExcept(), has_finally=info_finally)
    parent = pm.Segment(segment_id=analyzer._new_segment_id())
    wrapper = analyzer._handle_sub_stmt_block(block(await_stmt()), parent, ctx,
                                              block_type=block_type, try_block_info=passed)
    (first_id, first_fin), (fin_id, fin_fin) = _expected_try_state(block_type, frame_finally,
                                                                   info_finally)
    assert try_fields(wrapper) == (first_id, first_fin, fin_id, fin_fin, True)
    (sub,) = wrapper.sub_segments
    if first_id is None:
        assert try_fields(sub) == (None, False, None, False, False)
    else:
        looped = block_type in ("for_body", "while_body")
        sub_fin = (None, False) if looped or fin_id is None else (fin_id, fin_fin)
        assert try_fields(sub) == (first_id, first_fin, *sub_fin, False)


def test_try_state_without_a_try_frame():
    analyzer, ctx = _ctx()
    parent = pm.Segment(segment_id=analyzer._new_segment_id())
    wrapper = analyzer._handle_sub_stmt_block(block(await_stmt()), parent, ctx,
                                              block_type="then_body")
    assert try_fields(wrapper) == (None, False, None, False, True)
    assert try_fields(wrapper.sub_segments[0]) == (None, False, None, False, False)


def test_try_body_wrapper_replaces_the_placeholder_even_when_dropped():
    analyzer, ctx = _ctx()
    tinfo = pm.TryBlockInfo(try_block_id=0, try_node=IRTryExcept())
    placeholder = pm.Segment()
    ctx.push_try(tinfo.try_node, tinfo, placeholder)
    parent = pm.Segment(segment_id=analyzer._new_segment_id())
    body = block(plain_stmt())
    assert analyzer._handle_sub_stmt_block(body, parent, ctx, block_type="try_body") is None
    frame = ctx.control_flow_stack[-1]
    assert frame.block_segment is not placeholder
    assert isinstance(frame.block_segment, pm.Segment)
    assert frame.block_segment.statement_block_node is body
    assert frame.block_segment is not parent.sub_segments[0]


def test_try_body_registration_needs_the_try_frame_on_top():
    analyzer, ctx = _ctx()
    tinfo = pm.TryBlockInfo(try_block_id=0, try_node=IRTryExcept())
    placeholder = pm.Segment()
    ctx.push_try(tinfo.try_node, tinfo, placeholder)
    ctx.push_loop(IRWhile(IRName("c")), "while", pm.Segment())
    parent = pm.Segment(segment_id=analyzer._new_segment_id())
    analyzer._handle_sub_stmt_block(block(await_stmt()), parent, ctx, block_type="try_body")
    assert ctx.control_flow_stack[0].block_segment is placeholder


def test_merged_block_in_a_loop_frame():
    analyzer, ctx = _ctx()
    ctx.push_loop(IRWhile(IRName("c")), "while", pm.Segment())
    parent = pm.Segment(segment_id=analyzer._new_segment_id())
    analyzer._handle_sub_stmt_block(block(plain_stmt()), parent, ctx, block_type="then_body")
    merged = parent.sub_segments[0]
    assert loop_fields(merged) == (True, "while")
    assert merged.finally_try_block_id_set is False


# ----------------------------------------------------------------------------
# Try statements


def test_try_without_await_stays_in_the_segment():
    info, _ = analyze("""
        async def f():
            try:
                a = 1
            except E:
                b = 2
            await g()
    """)
    assert shapes(info.segments) == [(0, 0, 2, T, [])]
    assert info.try_blocks == []


def test_try_with_one_handler_and_no_finally():
    info, func = analyze("""
        async def f():
            a = 1
            try:
                x = await g()
            except ValueError:
                y = 2
            z = 3
    """)
    assert shapes(info.segments) == [
        (0, 0, 2, T, [(1, 0, 1, T, [(2, 0, 1, T, []), (3, 1, 1, F, [])]), (4, 0, 1, F, [])]),
        (5, 2, 3, F, []),
    ]
    try_stmt = stmts_of(func)[1]
    segs = by_id(info)
    body, handler = segs[1], segs[4]
    (tinfo,) = info.try_blocks
    assert (tinfo.try_block_id, tinfo.try_node, tinfo.has_finally, tinfo.has_else,
            tinfo.has_except_handlers, tinfo.parent_try_body_segment, tinfo.in_loop) \
        == (0, try_stmt, F, F, T, None, F)
    assert body.extension_params == {"block_type": "try_body", "control_flow_node": try_stmt,
                                     "try_block_info": tinfo}
    assert handler.extension_params == {
        "block_type": "except_handler", "control_flow_node": try_stmt,
        "try_block_info": tinfo, "try_body_segment": body, "handler_index": 0}
    assert handler.extension_params["try_body_segment"] is body
    assert handler.prev_segment is body and body.prev_segment is None
    assert try_fields(body) == (0, F, 0, F, T)
    assert try_fields(segs[2]) == (0, F, 0, F, F)
    assert try_fields(segs[3]) == (0, F, 0, F, F)
    assert try_fields(handler) == (None, F, 0, F, F)
    assert segs[5].prev_segment is segs[0]
    assert try_stmt.body.get_extension_param("has_await") is True
    assert not try_stmt.handlers[0].body.has_extension_param("has_await")


def test_try_with_finally_gets_its_own_segment():
    info, func = analyze("""
        async def f():
            a = 1
            b = 2
            c = 3
            try:
                await g()
            except E:
                pass
            else:
                d = 4
            finally:
                e = 5
            h = 6
    """)
    assert shapes(info.segments) == [
        (0, 0, 4, T, [
            (1, 3, 4, T, [(2, 0, 1, T, [(3, 0, 1, T, [])]), (4, 0, 1, F, []), (5, 0, 1, F, [])]),
            (6, 0, 1, F, []),
        ]),
        (7, 4, 5, F, []),
    ]
    try_stmt = stmts_of(func)[3]
    segs = by_id(info)
    try_seg, body, handler, orelse, final = segs[1], segs[2], segs[4], segs[5], segs[6]
    assert try_seg.statement_block_node is func.body
    assert try_seg.get_last_statement() is try_stmt
    assert try_seg.extension_params == {"control_flow_node": try_stmt}
    assert try_seg.parent is segs[0] and try_seg.prev_segment is None
    (tinfo,) = info.try_blocks
    assert (tinfo.has_finally, tinfo.has_else, tinfo.has_except_handlers) == (T, T, T)
    assert body.parent is try_seg and handler.parent is try_seg and orelse.parent is try_seg
    assert final.parent is segs[0] and final.prev_segment is None
    assert handler.prev_segment is body and orelse.prev_segment is body
    assert orelse.extension_params == {"block_type": "else", "control_flow_node": try_stmt,
                                       "try_block_info": tinfo, "try_body_segment": body}
    assert final.extension_params == {"block_type": "finally", "control_flow_node": try_stmt,
                                      "try_block_info": tinfo, "try_body_segment": body}
    assert try_fields(body) == (0, T, 0, T, T)
    assert try_fields(handler) == (None, F, 0, T, F)
    assert try_fields(orelse) == (None, F, 0, T, F)
    assert try_fields(final) == (None, F, None, F, F)
    assert try_fields(try_seg) == (None, F, None, F, F)


def test_handlers_without_a_body_still_count_in_the_index():
    func = async_func("""
        async def f():
            try:
                await g()
            except A:
                pass
            except B:
                pass
            except C:
                pass
    """)
    stmts_of(func)[0].handlers[1].body = None
    info = pm.PausemapAnalyzer().analyze(func)
    assert shapes(info.segments) == [
        (0, 0, 1, T, [(1, 0, 1, T, [(2, 0, 1, T, [])]), (3, 0, 1, F, []), (4, 0, 1, F, [])]),
    ]
    segs = by_id(info)
    assert [segs[i].extension_params["handler_index"] for i in (3, 4)] == [0, 2]


def test_nested_try_statements():
    info, func = analyze("""
        async def f():
            try:
                try:
                    await g()
                except E:
                    pass
            except F:
                try:
                    await h()
                except G:
                    pass
    """)
    assert shapes(info.segments) == [
        (0, 0, 1, T, [
            (1, 0, 1, T, [(2, 0, 1, T, [(3, 0, 1, T, [(4, 0, 1, T, [])]), (5, 0, 1, F, [])])]),
            (6, 0, 1, T, [(7, 0, 1, T, [(8, 0, 1, T, [(9, 0, 1, T, [])]), (10, 0, 1, F, [])])]),
        ]),
    ]
    outer = stmts_of(func)[0]
    in_body = outer.body.statements[0]
    in_handler = outer.handlers[0].body.statements[0]
    segs = by_id(info)
    assert [t.try_block_id for t in info.try_blocks] == [0, 1, 2]
    assert [t.try_node for t in info.try_blocks] == [outer, in_body, in_handler]
    assert [id_of(t.parent_try_body_segment) for t in info.try_blocks] == [None, 1, None]
    assert info.try_blocks[1].parent_try_body_segment is segs[1]
    assert segs[6].prev_segment is segs[1]
    # the inner body's own id is the first to reach its segments
    assert try_fields(segs[4])[0] == 1
    assert try_fields(segs[2])[0] == 0
    assert try_fields(segs[9])[0] == 2


def test_try_inside_a_loop_body():
    info, _ = analyze("""
        async def f(xs):
            for x in xs:
                try:
                    await g()
                except E:
                    pass
    """)
    (tinfo,) = info.try_blocks
    assert tinfo.in_loop is True
    handler = by_id(info)[5]
    assert handler.extension_params["block_type"] == "except_handler"
    assert loop_fields(handler) == (T, "for")


def test_two_try_statements_in_order():
    info, func = analyze("""
        async def f():
            try:
                await g()
            finally:
                pass
            try:
                await h()
            except E:
                pass
    """)
    assert [t.try_block_id for t in info.try_blocks] == [0, 1]
    assert [t.try_node for t in info.try_blocks] == stmts_of(func)[:2]
    assert [(t.has_finally, t.has_except_handlers) for t in info.try_blocks] == [(T, F), (F, T)]
    assert shapes(info.segments) == [
        (0, 0, 1, T, [(1, 0, 1, T, [(2, 0, 1, T, [(3, 0, 1, T, [])])]), (4, 0, 1, F, [])]),
        (5, 1, 2, T, [(6, 0, 1, T, [(7, 0, 1, T, [])]), (8, 0, 1, F, [])]),
    ]


def test_try_with_awaits_only_in_a_handler_completes():
    info, func = analyze("""
        async def f():
            try:
                a = 1
            except E:
                await g()
            b = 2
    """)
    assert len(info.try_blocks) == 1
    found = sorted(by_id(info))
    assert found == list(range(len(found)))
    handler_w = [s for s in by_id(info).values()
                 if s.extension_params.get("block_type") == "except_handler"]
    assert len(handler_w) == 1 and handler_w[0].has_await
    assert ids(info.segments)[0] == 0


def test_try_with_await_and_no_body_asserts():
    func = async_func("""
        async def f():
            try:
                pass
            except E:
                await g()
    """)
    stmts_of(func)[0].body = None
    with pytest.raises(AssertionError, match="^try 不可能没有 body$"):
        pm.PausemapAnalyzer().analyze(func)


def test_try_handler_assertion_carries_the_statement():
    stmt = IRTryExcept([await_stmt()])
    ctx = pm.AnalysisContext(current_stmt=stmt)
    with pytest.raises(AssertionError) as err:
        pm.PausemapAnalyzer()._handle_try(ctx)
    assert str(err.value) == str(stmt)


def test_control_flow_handler_ignores_try_statements():
    analyzer, ctx = _ctx()
    current = pm.Segment(segment_id=0)
    stmt = IRTryExcept([IRExprStmt(IRAwait(IRName("x")))])
    ctx.set_current_statement(stmt, 0, current)
    analyzer._handle_control_flow(ctx)
    assert current.sub_segments == [] and ctx.should_split is False


# ----------------------------------------------------------------------------
# _propagate_try_info


def test_propagate_try_info_first_id_wins_and_finally_fills():
    analyzer = pm.PausemapAnalyzer()
    top = pm.Segment(try_block_id=3, has_finally=True)
    settled = pm.Segment(try_block_id=1, finally_try_block_id_set=True)
    settled_kid = pm.Segment()
    settled.add_sub_segment(settled_kid)
    half = pm.Segment(try_block_id=2)
    half_kid = pm.Segment()
    half.add_sub_segment(half_kid)
    flagged_only = pm.Segment(finally_try_block_id_set=True)
    top.set_sub_segments([settled, half, flagged_only])

    analyzer._propagate_try_info(top, 7, False, 8, True)
    assert try_fields(top) == (3, T, 8, T, F)
    assert try_fields(settled) == (1, F, None, F, T)
    assert try_fields(settled_kid) == (None, F, None, F, F)
    assert try_fields(half) == (2, F, 8, T, F)
    assert try_fields(half_kid) == (7, F, 8, T, F)
    assert try_fields(flagged_only) == (7, F, None, F, T)


def test_propagate_try_info_without_a_finally_id():
    analyzer = pm.PausemapAnalyzer()
    s = pm.Segment(finally_try_block_id=4, finally_has_finally=True)
    analyzer._propagate_try_info(s, 0, "yes")
    assert try_fields(s) == (0, True, 4, True, False)
    assert type(s.has_finally) is bool
    analyzer._propagate_try_info(s, None, False, 6, 0)
    assert try_fields(s) == (0, True, 6, False, False)
    assert type(s.finally_has_finally) is bool
