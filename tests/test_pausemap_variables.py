"""Variables: collection per segment, propagation and hoisting, paths and promotion types."""

from __future__ import annotations

import pytest

from pausemap_fixtures import (
    LOOP_WITH_AN_AWAIT,
    analyze,
    async_func,
    awaits,
    block,
    by_id,
    id_of,
    path_ids,
    plain_stmt,
    pm,
    seg,
    shapes,
    stmts_of,
    symbol,
    var_def,
)
from zarn.ir import IRAwait, IRConstant, IRForRange, IRIf, IRName, IRWhile
from zarn.types.symbol_meta import SymbolKind, TypeInfo

T, F = True, False

# ----------------------------------------------------------------------------
# Collection into one segment


def collect(src, picks=None, *, mark=True, declaring=()):
    """Collect the picked top-level statements of f into one fresh segment;
    the statements at the `declaring` positions are marked as declarations."""
    func = async_func(src, mark=mark)
    for i in declaring:
        stmts_of(func)[i].set_extension_param("is_variable_declaration", True)
    analyzer = pm.PausemapAnalyzer()
    analyzer.info = pm.PausemapInfo(global_vars=set(func.get_extension_param("global_vars")
                                                    or ()))
    stmts = stmts_of(func)
    s = pm.Segment.create(0, func.body, 0, len(stmts), None)
    for i in (range(len(stmts)) if picks is None else picks):
        analyzer._collect_variable(stmts[i], s)
    return s, func


def maps(s):
    return list(s.variables_defined), list(s.variables_used)


def parked(s):
    return None if s._await_result_var is None else s._await_result_var.var_name


@pytest.mark.parametrize("src, picks, defined, used", [
    ("""
     async def f():
         x = 0
         x += 1
     """, [1], [], ["x"]),
    ("""
     async def f():
         obj = C()
         y = 1
         obj.a += y
     """, [2], [], ["obj", "y"]),
    ("""
     async def f():
         global g
         h = 1
         g = h
     """, [2], [], ["h"]),
    ("""
     async def f():
         global g
         h = 1
         g += h
     """, [2], [], ["h"]),
    ("""
     async def f():
         global g
         print(g)
     """, [1], [], []),
    ("""
     async def f():
         a, b = f()
     """, None, ["a", "b"], []),
    ("""
     async def f():
         y = x
         x = 1
     """, None, ["y", "x"], []),
    ("""
     async def f(p):
         print(p)
         p = 2
     """, None, [], []),
    ("""
     async def f():
         z = 1
         def inner():
             return z
     """, [1], ["inner"], []),
    ("""
     async def f():
         z = 1
         k = lambda: z
     """, [1], ["k"], ["z"]),
    ("""
     async def f(xs):
         v = 0
         for v in xs:
             pass
     """, [1], [], ["v"]),
    ("""
     async def f():
         i = 0
         for i in range(3):
             pass
     """, [1], [], ["i"]),
    ("""
     async def f():
         for i in range(3):
             pass
     """, None, ["i"], []),
    ("""
     async def f():
         global i
         for i in range(3):
             pass
     """, None, ["i"], []),
    ("""
     async def f(obj, d):
         k = 1
         obj.a = k
         d[k] = obj
     """, [1, 2], [], ["k"]),
], ids=["augassign-use", "augassign-attribute", "global-assign", "global-augassign",
        "global-read", "tuple-target", "use-then-definition", "parameter", "nested-function",
        "lambda", "for-each-target", "for-range-rebinding", "for-range-declares",
        "for-range-global", "attribute-and-subscript-targets"])
def test_collected_names(src, picks, defined, used):
    s, _ = collect(src, picks)
    assert maps(s) == (defined, used)
    assert s._await_result_var is None


def test_record_fields_point_at_the_declaring_node():
    s, func = collect("""
        async def f():
            x = 1
            print(x)
    """, [1])
    rec = s.variables_used["x"]
    first_target = stmts_of(func)[0].get_target_expr()
    sym = stmts_of(func)[1].lookup_symbol("x", None, [SymbolKind.VARIABLE])
    assert rec.node is first_target and rec.symbo is sym
    assert (rec.var_name, rec.segment, rec.is_declaration, rec.in_sub_block, rec.init_expr) \
        == ("x", s, False, False, None)


def test_declaring_assignment_record():
    s, func = collect("""
        async def f():
            x = 1 + 2
    """)
    rec = s.variables_defined["x"]
    assign = stmts_of(func)[0]
    assert rec.is_declaration is True and rec.init_expr is assign.value
    assert rec.node is assign.get_target_expr() and rec.segment is s


@pytest.mark.parametrize("src, mark", [
    ("""
     async def f():
         x = 0
         x = 5
     """, False),
    ("""
     async def f():
         x = 5
     """, None),
], ids=["marked-false", "unmarked"])
def test_non_declaring_assignment_is_a_use_with_its_value(src, mark):
    func = async_func(src, mark=False)
    assign = stmts_of(func)[-1]
    if mark is not None:
        assign.set_extension_param("is_variable_declaration", mark)
    analyzer = pm.PausemapAnalyzer()
    s = pm.Segment()
    analyzer._collect_variable(assign, s)
    assert maps(s) == ([], ["x"])
    rec = s.variables_used["x"]
    assert rec.init_expr is assign.value and rec.is_declaration is False


def test_assignment_marked_false_at_the_declaring_target_defines():
    """The declaration analysis leaves a nested function's own variable that
    shadows one of the enclosing function undeclared; the symbol declared at
    the target makes it a definition all the same."""
    info, func = analyze("""
        def outer(g):
            x = 0
            async def f():
                x = 5
                await g()
                return x
    """)
    assert stmts_of(func)[0].get_extension_param("is_variable_declaration") is False
    assert info.variable_promotions["x"].promotion_type == "member"


def test_self_update_files_the_target_first():
    s, func = collect("""
        async def f():
            x = 0
            x = x + 1
    """, [1])
    assign = stmts_of(func)[1]
    assert maps(s) == ([], ["x"])
    assert s.variables_used["x"].init_expr is assign.value


def test_second_declaring_assignment_is_dropped():
    s, func = collect("""
        async def f():
            x = 1
            x = 2
    """, declaring=[1])
    assert maps(s) == (["x"], [])
    assert s.variables_defined["x"].init_expr is stmts_of(func)[0].value


def test_declaring_await_result_is_parked():
    s, func = collect("""
        async def f():
            x = await g()
    """)
    assert maps(s) == ([], [])
    rec = s._await_result_var
    assert (rec.var_name, rec.is_declaration) == ("x", True)
    assert isinstance(rec.init_expr, IRAwait) and rec.init_expr is stmts_of(func)[0].value


def test_non_declaring_await_result_is_parked():
    s, _ = collect("""
        async def f():
            x = 1
            x = await g()
    """, [1])
    assert maps(s) == ([], []) and s._await_result_var.is_declaration is False


def test_await_result_for_a_name_defined_in_the_segment_is_not_parked():
    s, _ = collect("""
        async def f():
            x = 1
            x = await g()
    """, declaring=[1])
    assert s._await_result_var is None and list(s.variables_defined) == ["x"]


def test_last_await_result_replaces_an_earlier_one():
    s, _ = collect("""
        async def f():
            x = await g()
            y = await h()
    """)
    assert parked(s) == "y"


def test_declared_await_result_moves_into_the_next_segment():
    info, _ = analyze("""
        async def f():
            x = await g()
            print(x)
    """)
    s0, s1 = info.segments
    assert maps(s0) == ([], []) and parked(s0) == "x"
    assert maps(s1) == (["x"], [])
    assert s1.variables_defined["x"] is s0._await_result_var


@pytest.mark.parametrize("last, pending_is_the_use", [
    # print(x) files its own use first; the pending record still points there
    ("print(x)", False),
    ("await h()", True),
])
def test_reassigned_await_result_becomes_a_use_of_the_next_segment(last, pending_is_the_use):
    info, _ = analyze(f"""
        async def f():
            x = 1
            await g()
            x = await g()
            {last}
    """)
    s0, s1, s2 = info.segments
    pending = s1._await_result_var
    assert maps(s1) == ([], []) and pending.is_declaration is False
    assert maps(s2) == ([], ["x"]) and (s2.variables_used["x"] is pending) is pending_is_the_use
    assert pending.segment is s2


@pytest.mark.parametrize("src, defined, used", [
    ("""
     async def f(c):
         if c:
             q = 1
     """, {"q": T}, {}),
    ("""
     async def f(c):
         while c:
             r = 2
     """, {"r": T}, {}),
    ("""
     async def f():
         for i in range(3):
             s = i
     """, {"i": F, "s": T}, {}),
    ("""
     async def f(xs):
         for v in xs:
             t = v
     """, {"v": F, "t": T}, {}),
    ("""
     async def f(c):
         k = 1
         while k:
             k = 2
     """, {"k": F}, {}),
    ("""
     async def f():
         try:
             u = 1
         except E:
             w = 2
         else:
             y = 3
         finally:
             z = 4
     """, {"u": F, "w": F, "y": F, "z": F}, {}),
    ("""
     async def f(c):
         if c:
             try:
                 u = 1
             finally:
                 z = 4
     """, {"u": T, "z": T}, {}),
], ids=["if", "while", "for-range", "for-each", "while-test", "try-parts", "try-in-if"])
def test_sub_block_flag_of_statements_without_await(src, defined, used):
    s, _ = collect(src)
    assert {k: v.in_sub_block for k, v in s.variables_defined.items()} == defined
    assert {k: v.in_sub_block for k, v in s.variables_used.items()} == used


def test_branch_with_await_is_skipped_by_the_holder():
    info, func = analyze("""
        async def f(c):
            a = 1
            b = 2
            await g()
            if c:
                await g(a)
            else:
                print(b)
    """)
    assert shapes(info.segments) == [
        (0, 0, 3, T, []),
        (1, 3, 4, T, [(2, 0, 1, T, [(3, 0, 1, T, [])]), (4, 0, 1, F, [])]),
    ]
    segs = by_id(info)
    holder, then_seg, else_seg = segs[1], segs[3], segs[4]
    assert maps(holder) == ([], ["b"]) and holder.variables_used["b"].in_sub_block is True
    assert maps(then_seg) == ([], ["a"])
    assert maps(else_seg) == ([], ["b"]) and else_seg.variables_used["b"].in_sub_block is False
    assert holder.variables_used["b"] is not else_seg.variables_used["b"]


def test_collect_in_a_sub_block():
    func = async_func("""
        async def f():
            x = 1
            print(x)
            y = x
    """)
    analyzer = pm.PausemapAnalyzer()
    s = pm.Segment()
    analyzer._collect_variable(stmts_of(func)[1], s, True)
    analyzer._collect_assign_variable(stmts_of(func)[2], s, 1)
    assert s.variables_used["x"].in_sub_block is True
    assert s.variables_defined["y"].in_sub_block is True
    with pytest.raises(TypeError):
        analyzer._collect_assign_variable(stmts_of(func)[2], s)


def test_collect_nothing_is_a_no_op():
    analyzer = pm.PausemapAnalyzer()
    s = pm.Segment()
    analyzer._collect_variable(None, s)
    analyzer._collect_variable(None, s, True)
    assert maps(s) == ([], [])


def test_collect_without_a_segment_under_o(run_python):
    result = run_python("""
        import zarn.analysis.pausemap as pm
        pm.PausemapAnalyzer()._collect_variable(None, None)
        print("ok")
    """, optimize=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


@pytest.mark.parametrize("globals_, expected", [
    # the declaration pass marks `g = 1` as no declaration (g is global)
    (None, (["h"], ["g"])),
    ({"g"}, (["h"], [])),
], ids=["no-record", "declared-global"])
def test_global_names_need_the_running_record(globals_, expected):
    func = async_func("""
        async def f():
            global g
            g = 1
            h = g
    """)
    analyzer = pm.PausemapAnalyzer()
    if globals_ is not None:
        analyzer.info = pm.PausemapInfo(global_vars=globals_)
    s = pm.Segment()
    for stmt in stmts_of(func)[1:]:
        analyzer._collect_variable(stmt, s)
    assert maps(s) == expected


def test_declaring_assignment_without_a_variable_symbol_asserts():
    func = async_func("""
        async def f(p):
            p = 1
    """)
    assign = stmts_of(func)[0]
    assign.set_extension_param("is_variable_declaration", True)
    with pytest.raises(AssertionError) as err:
        pm.PausemapAnalyzer()._collect_variable(assign, pm.Segment())
    assert str(err.value) == ""


@pytest.mark.parametrize("name, ir_node", [("", IRName("x")), ("x", None)],
                         ids=["empty-name", "no-declaring-node"])
def test_add_variable_asserts(name, ir_node):
    sym = symbol("x")
    sym.ir_node = ir_node
    with pytest.raises(AssertionError):
        pm.PausemapAnalyzer()._add_variable(pm.Segment(), name, sym, True, False)


def test_add_variable_stores_booleans():
    analyzer = pm.PausemapAnalyzer()
    s = pm.Segment()
    sym = symbol("x")
    analyzer._add_variable(s, "x", sym, 1, "yes", 0, None)
    rec = s.variables_defined["x"]
    assert rec.is_declaration is True and rec.in_sub_block is True
    analyzer._add_variable(s, "y", symbol("y"), 0, 0, [1])
    assert s._await_result_var.var_name == "y" and s._await_result_var.is_declaration is False
    assert s._await_result_var.in_sub_block is False


def test_add_variable_use_rules():
    analyzer = pm.PausemapAnalyzer()
    s = pm.Segment()
    analyzer._add_variable(s, "x", symbol("x"), True, False)
    analyzer._add_variable(s, "x", symbol("x"), False, False)
    analyzer._add_variable(s, "y", symbol("y"), False, False)
    first_y = s.variables_used["y"]
    analyzer._add_variable(s, "y", symbol("y"), False, False, True)
    assert maps(s) == (["x"], ["y"]) and s.variables_used["y"] is first_y
    assert s._await_result_var.var_name == "y"


# ----------------------------------------------------------------------------
# Propagation


def _defining(name, *names):
    s = pm.Segment(segment_id=name)
    for n in names:
        s.add_variable_defined(var_def(n, decl=True))
    return s


def test_propagation_climbs_to_the_root():
    root = _defining(0, "x")
    mid = _defining(1)
    leaf1 = _defining(2, "x", "y")
    leaf2 = _defining(3, "y", "z")
    root.add_sub_segment(mid)
    mid.set_sub_segments([leaf1, leaf2])
    top2 = _defining(4, "x")
    pm.PausemapAnalyzer()._propagate_variable_definitions([root, top2])
    assert list(mid.sub_variables_defined) == ["x", "y", "z"]
    assert mid.sub_variables_defined["x"] is leaf1.variables_defined["x"]
    assert mid.sub_variables_defined["y"] is leaf1.variables_defined["y"]
    assert mid.sub_variables_defined["z"] is leaf2.variables_defined["z"]
    assert list(root.sub_variables_defined) == ["y", "z"]
    assert root.sub_variables_defined["y"] is leaf1.variables_defined["y"]
    assert top2.sub_variables_defined == {} and leaf1.sub_variables_defined == {}
    assert list(root.variables_defined) == ["x"]


def test_propagation_past_a_defining_segment():
    root = _defining(0)
    mid = _defining(1, "x")
    leaf = _defining(2, "x")
    root.add_sub_segment(mid)
    mid.add_sub_segment(leaf)
    pm.PausemapAnalyzer()._propagate_variable_definitions([root])
    assert mid.sub_variables_defined == {}
    assert root.sub_variables_defined["x"] is mid.variables_defined["x"]


def test_first_nested_definition_in_pre_order_wins():
    func = async_func("""
        async def f(c):
            if c:
                x = 1
                await g()
            else:
                x = 2
                await h()
    """)
    else_assign = stmts_of(func)[0].else_body.statements[0]
    else_assign.set_extension_param("is_variable_declaration", True)
    info = pm.PausemapAnalyzer().analyze(func)
    segs = by_id(info)
    assert shapes(info.segments) == [
        (0, 0, 1, T, [(1, 0, 2, T, [(2, 0, 2, T, [])]), (3, 0, 2, T, [(4, 0, 2, T, [])])])]
    assert segs[0].sub_variables_defined["x"] is segs[2].variables_defined["x"]
    assert segs[1].sub_variables_defined["x"] is segs[2].variables_defined["x"]
    assert segs[3].sub_variables_defined["x"] is segs[4].variables_defined["x"]


def test_top_level_definitions_enter_no_sub_map():
    info, _ = analyze("""
        async def f(n):
            a = 1
            for i in range(n):
                b = a
                await g()
            c = 2
            await g()
            d = c
    """)
    top_names = {n for s in info.segments for n in s.variables_defined}
    assert {"a", "i", "c", "d"} <= top_names
    for s in by_id(info).values():
        assert not (set(s.sub_variables_defined) & {"a", "i", "c", "d"})


# ----------------------------------------------------------------------------
# Hoisting


def test_value_defined_in_a_loop_body_is_hoisted_for_a_later_use():
    info, func = analyze("""
        async def f(n):
            total = 0
            for i in range(n):
                item = await fetch(i)
                last = item
            return last
    """)
    assert shapes(info.segments) == [
        (0, 0, 2, T, [(1, 0, 2, T, [(2, 0, 1, T, []), (3, 1, 2, F, [])])]),
        (4, 2, 3, F, []),
    ]
    s0, w, b2, b3, s4 = (by_id(info)[i] for i in range(5))
    assert (id_of(b3.prev_segment), id_of(s4.prev_segment), id_of(w.prev_segment)) == (2, 0, None)
    assert list(s0.variables_defined) == ["total", "i", "last"]
    assert list(s0.sub_variables_defined) == ["item"]
    assert maps(b3) == (["item"], ["last"])
    assert list(w.sub_variables_defined) == ["last", "item"]
    last = s0.variables_defined["last"]
    assert b3.variables_used["last"] is last and w.sub_variables_defined["last"] is last
    assert last.segment is s0
    assert maps(b2) == ([], ["i"]) and maps(s4) == ([], ["last"])
    an = pm.PausemapAnalyzer()
    assert path_ids(an._find_variable_path("last", b3)) == [0, 1, 2, 3]
    assert path_ids(an._find_variable_path("last", s4)) == [0, 4]
    assert path_ids(an._find_variable_path("i", b2)) == [0, 1, 2]
    assert list(info.variable_promotions) == ["total", "i", "last", "item"]
    assert {k: [path_ids(p) for p in v.paths] for k, v in info.variable_promotions.items()} == {
        "total": [[0]], "i": [[0], [0, 1, 2]], "last": [[0], [0, 1, 2, 3], [0, 4]],
        "item": [[3]]}
    assert info.get_member_variables() == ["total", "i", "last"]
    assert info.get_header_variables() == []


def test_use_later_in_the_loop_body_and_after_the_loop():
    info, _ = analyze("""
        async def f(n):
            for i in range(n):
                v = 1
                await g()
                print(v)
            return v
    """)
    segs = by_id(info)
    s0, b2, b3 = segs[0], segs[2], segs[3]
    rec = s0.variables_defined["v"]
    assert "v" not in b2.variables_defined and b2.variables_used["v"] is rec
    assert rec.segment is s0
    assert list(b3.variables_used) == ["v"]
    paths = [path_ids(p) for p in info.variable_promotions["v"].paths]
    assert paths == [[0], [0, 1, 2], [0, 1, 2, 3], [0, 4]]


def test_use_in_the_loop_holder_hoists_at_once():
    info, _ = analyze("""
        async def f():
            while flag:
                flag = await g()
    """)
    assert shapes(info.segments) == [
        (0, 0, 1, T, [(1, 0, 1, T, [(2, 0, 1, T, []), (3, 1, 1, F, [])])])]
    segs = by_id(info)
    holder, w, closing = segs[0], segs[1], segs[3]
    assert maps(holder) == (["flag"], [])
    rec = holder.variables_defined["flag"]
    assert maps(closing) == ([], ["flag"]) and closing.variables_used["flag"] is rec
    assert w.sub_variables_defined["flag"] is rec and rec.segment is holder
    assert [path_ids(p) for p in info.variable_promotions["flag"].paths] \
        == [[0], [0, 1, 2, 3]]


def test_loop_carried_value_is_hoisted_into_the_body_wrapper():
    info, _ = analyze("""
        async def f(n):
            for i in range(n):
                print(acc)
                await g()
                acc = 1
    """)
    segs = by_id(info)
    w, b2, b3 = segs[1], segs[2], segs[3]
    assert list(w.variables_defined) == ["acc"]
    rec = w.variables_defined["acc"]
    assert rec.segment is w and "acc" not in w.sub_variables_defined
    assert maps(b3) == ([], ["acc"]) and maps(b2) == ([], ["acc"])
    assert "acc" not in segs[0].variables_defined
    assert [path_ids(p) for p in info.variable_promotions["acc"].paths] \
        == [[1], [1, 2], [1, 2, 3]]
    assert info.variable_promotions["acc"].promotion_type == "member"


def test_else_branch_definition_used_in_the_then_branch():
    info, _ = analyze("""
        async def f(c):
            if c:
                await g()
                print(z)
            else:
                z = 1
                await h()
    """)
    segs = by_id(info)
    holder, else_seg = segs[0], segs[5]
    assert shapes(info.segments) == [
        (0, 0, 1, T, [(1, 0, 2, T, [(2, 0, 1, T, []), (3, 1, 2, F, [])]),
                      (4, 0, 2, T, [(5, 0, 2, T, [])])])]
    assert list(holder.variables_defined) == ["z"]
    assert maps(else_seg) == ([], ["z"])
    assert [path_ids(p) for p in info.variable_promotions["z"].paths] \
        == [[0], [0, 1, 2, 3], [0, 4, 5]]


def test_use_reaching_its_definition_directly_changes_nothing():
    info, _ = analyze("""
        async def f():
            x = 1
            await g()
            print(x)
    """)
    s0, s1 = info.segments
    assert maps(s0) == (["x"], []) and maps(s1) == ([], ["x"])
    assert s0.variables_defined["x"].segment is s0


def test_use_before_a_later_top_level_definition_finds_nothing():
    info, _ = analyze("""
        async def f():
            print(y)
            await g()
            y = 1
    """)
    s0, s1 = info.segments
    assert maps(s0) == ([], ["y"]) and maps(s1) == (["y"], [])
    assert pm.PausemapAnalyzer()._find_variable_path("y", s0) is None
    assert [path_ids(p) for p in info.variable_promotions["y"].paths] == [[1]]
    assert info.variable_promotions["y"].promotion_type == "local"


def test_adjust_ignores_a_stale_entry_naming_an_outer_segment():
    an = pm.PausemapAnalyzer()
    outer = _defining(0, "x")
    inner = _defining(1)
    leaf = _defining(2)
    outer.add_sub_segment(inner)
    inner.add_sub_segment(leaf)
    rec = outer.variables_defined["x"]
    inner.sub_variables_defined["x"] = rec
    an._adjust_variable_definition("x", leaf)
    assert outer.variables_defined["x"] is rec and inner.variables_defined == {}
    assert "x" in inner.sub_variables_defined


def test_adjust_hoists_only_into_an_older_segment():
    an = pm.PausemapAnalyzer()
    # a use in segment 5 reaching an entry for a definition in segment 3
    young = _defining(5)
    old = _defining(3, "x")
    rec = old.variables_defined["x"]
    young.sub_variables_defined["x"] = rec
    an._adjust_variable_definition("x", young)
    assert young.variables_defined == {} and old.variables_defined == {"x": rec}

    holder = _defining(1)
    holder.sub_variables_defined["x"] = rec
    user = _defining(6)
    user.add_variable_use(var_def("x"))
    holder.add_sub_segment(user)
    an._adjust_variable_definition("x", user)
    assert holder.variables_defined == {"x": rec} and rec.segment is holder
    assert "x" not in holder.sub_variables_defined
    assert old.variables_defined == {} and old.variables_used == {"x": rec}


def test_hoisting_removes_the_holders_own_use():
    an = pm.PausemapAnalyzer()
    holder = _defining(0)
    holder.add_variable_use(var_def("x"))
    kid = _defining(1, "x")
    holder.add_sub_segment(kid)
    an._propagate_variable_definitions([holder])
    an._adjust_variable_definitions(holder, pm.PausemapInfo(segments=[holder]))
    assert maps(holder) == (["x"], []) and maps(kid) == ([], ["x"])


def test_hoisting_a_record_that_is_not_the_stored_one_asserts():
    an = pm.PausemapAnalyzer()
    holder = _defining(0)
    kid = _defining(1, "x")
    holder.add_sub_segment(kid)
    impostor = var_def("x", kid, decl=True)
    holder.sub_variables_defined["x"] = impostor
    with pytest.raises(AssertionError):
        an._adjust_variable_definition("x", holder)


# ----------------------------------------------------------------------------
# Path search


def test_find_variable_path_shapes():
    an = pm.PausemapAnalyzer()
    holder = _defining(0, "x")
    wrapper = _defining(1)
    first, second = _defining(2), _defining(3)
    holder.add_sub_segment(wrapper)
    wrapper.set_sub_segments([first, second])
    second.set_prev_segment(first)
    merged = _defining(4)
    holder.add_sub_segment(merged)
    after = _defining(5)
    after.set_prev_segment(holder)

    one = an._find_variable_path("x", holder)
    assert isinstance(one, pm.VariablePath) and path_ids(one) == [0]
    assert path_ids(an._find_variable_path("x", first)) == [0, 1, 2]
    assert path_ids(an._find_variable_path("x", second)) == [0, 1, 2, 3]
    assert path_ids(an._find_variable_path("x", merged)) == [0, 4]
    assert path_ids(an._find_variable_path("x", after)) == [0, 5]
    assert an._find_variable_path("y", second) is None
    assert an._find_variable_path("x", _defining(9)) is None


def test_find_variable_path_follows_prev_before_parent():
    an = pm.PausemapAnalyzer()
    holder = _defining(0)
    body = _defining(1, "x")
    handler = _defining(2)
    holder.add_sub_segment(body)
    holder.add_sub_segment(handler, body)
    holder.add_variable_defined(var_def("x", decl=True))
    assert path_ids(an._find_variable_path("x", handler)) == [1, 2]


# ----------------------------------------------------------------------------
# Promotion types


def _cf(segment_id, last_stmt, has_await=True):
    """A control-flow segment whose block ends with last_stmt."""
    s = seg(segment_id, block(plain_stmt(), last_stmt), 0, 2, has_await=has_await)
    s.add_sub_segment(pm.Segment(segment_id=segment_id + 100))
    return s


def _loop():
    return IRWhile(IRName("c"))


def _branch():
    return IRIf(IRName("c"))


def _child_of(parent, segment_id, **fields):
    s = pm.Segment(segment_id=segment_id, **fields)
    parent.add_sub_segment(s)
    return s


def _path(*segments):
    return pm.VariablePath(segments=list(segments))


def _paths():
    plain = pm.Segment(segment_id=0)
    plain_await = pm.Segment(segment_id=0, has_await=True)
    cf_loop, cf_branch = _cf(0, _loop()), _cf(0, _branch())
    holder = _cf(0, _branch())
    kid = _child_of(holder, 1)
    loop_holder = _cf(0, _loop())
    loop_kid = _child_of(loop_holder, 1)
    twin = _cf(0, _branch())
    stranger = pm.Segment(segment_id=1)
    stranger.set_prev_segment(twin)
    same_number = _cf(3, _branch())
    other = pm.Segment(segment_id=3)
    by_number = _child_of(other, 4)
    deep_holder = _cf(0, _branch())
    deep_wrapper = _cf(1, plain_stmt())
    deep_holder.add_sub_segment(deep_wrapper)
    deep_first = _child_of(deep_wrapper, 2, has_await=True)
    deep_second = pm.Segment(segment_id=3)
    deep_wrapper.add_sub_segment(deep_second, deep_first)
    use_loop = _cf(1, _loop())
    return {
        "plain": (_path(plain), "local"),
        "plain-with-await": (_path(plain_await), "local"),
        "cf-ending-in-loop": (_path(cf_loop), "member"),
        "cf-ending-in-branch": (_path(cf_branch), "header"),
        "after-plain": (_path(pm.Segment(segment_id=0), pm.Segment(segment_id=1)), "header"),
        "after-await": (_path(plain_await, pm.Segment(segment_id=1)), "member"),
        "into-child": (_path(holder, kid), "header"),
        "into-child-of-loop": (_path(loop_holder, loop_kid), "member"),
        "after-cf": (_path(twin, stranger), "member"),
        "parent-by-number": (_path(same_number, by_number), "header"),
        "later-in-branch": (_path(deep_holder, deep_wrapper, deep_first, deep_second), "member"),
        "first-in-branch": (_path(deep_holder, deep_wrapper, deep_first), "header"),
        "use-is-not-judged": (_path(pm.Segment(segment_id=0), use_loop), "header"),
    }


@pytest.mark.parametrize("case", list(_paths()))
def test_determine_promotion_type(case):
    path, expected = _paths()[case]
    assert pm.PausemapAnalyzer()._determine_promotion_type(path) == expected


def test_one_segment_control_flow_path_without_await_asserts():
    with pytest.raises(AssertionError) as err:
        pm.PausemapAnalyzer()._determine_promotion_type(_path(_cf(0, _branch(), False)))
    assert str(err.value) == ""


def _var_info(name, *paths):
    return pm.VariablePromotionInfo(variable_name=name, promotion_type="", paths=list(paths))


def _typed_path(kind, name="x"):
    if kind == "local":
        s = pm.Segment(segment_id=0)
    elif kind == "header":
        s = _cf(0, _branch())
    elif kind == "member":
        s = _cf(0, _loop())
    else:  # would fail an assertion if it were ever judged
        s = _cf(0, _branch(), has_await=False)
    s.add_variable_defined(var_def(name, decl=True))
    return _path(s)


@pytest.mark.parametrize("kinds, expected", [
    (["local"], "local"),
    (["local", "local"], "local"),
    (["local", "header"], "header"),
    (["header", "local"], "header"),
    (["header", "local", "header"], "header"),
    (["local", "member", "header"], "member"),
    (["member", "broken"], "member"),
    (["header", "member", "broken"], "member"),
])
def test_update_promotion_type_combines_paths(kinds, expected):
    info = _var_info("x", *[_typed_path(k) for k in kinds])
    pm.PausemapAnalyzer()._update_promotion_type(info)
    assert info.promotion_type == expected


@pytest.mark.parametrize("paths", [[], [pm.VariablePath()]], ids=["no-paths", "empty-path"])
def test_update_promotion_type_needs_a_definition_path(paths):
    info = pm.VariablePromotionInfo(variable_name="cnt", promotion_type="", paths=paths)
    with pytest.raises(AssertionError) as err:
        pm.PausemapAnalyzer()._update_promotion_type(info)
    assert str(err.value) == "变量 cnt 分析失败，至少应该有变量定义路径"


def test_update_promotion_type_needs_the_definition_in_the_first_segment():
    first = pm.Segment(segment_id=17)
    first.add_variable_defined(var_def("other", decl=True))
    info = _var_info("cnt", _path(first))
    with pytest.raises(AssertionError) as err:
        pm.PausemapAnalyzer()._update_promotion_type(info)
    assert str(err.value) == "变量 cnt 分析失败，变量定义段 17 中没有变量定义"
    assert info.promotion_type == ""


def test_promotion_checks_are_skipped_without_assertions(run_python):
    result = run_python("""
        import zarn.analysis.pausemap as pm
        a = pm.PausemapAnalyzer()
        empty = pm.VariablePromotionInfo(variable_name="x", promotion_type="")
        a._update_promotion_type(empty)
        wrong = pm.VariablePromotionInfo(variable_name="x", promotion_type="",
                                         paths=[pm.VariablePath(segments=[pm.Segment()])])
        a._update_promotion_type(wrong)
        print(repr(empty.promotion_type), repr(wrong.promotion_type))
    """, optimize=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "'' 'local'"


# ----------------------------------------------------------------------------
# Whole analyses


def _promotions(info):
    return {k: (v.promotion_type, [path_ids(p) for p in v.paths])
            for k, v in info.variable_promotions.items()}


def test_loop_with_an_await_end_to_end():
    info, func = analyze(LOOP_WITH_AN_AWAIT)
    assert shapes(info.segments) == [
        (0, 0, 2, T, [(1, 0, 2, T, [(2, 0, 1, T, []), (3, 1, 2, F, [])])]),
        (4, 2, 4, T, []),
        (5, 4, 5, F, []),
    ]
    segs = by_id(info)
    assert [id_of(segs[i].parent) for i in range(6)] == [None, 0, 1, 1, None, None]
    assert [id_of(segs[i].prev_segment) for i in range(6)] == [None, None, None, 2, 0, 4]
    assert [maps(segs[i]) for i in range(6)] == [
        (["total", "i"], []), ([], []), ([], ["i"]), (["item"], ["total"]),
        (["scale"], ["total"]), ([], ["scale"])]
    assert parked(segs[2]) == "item"
    assert list(segs[1].sub_variables_defined) == ["item"]
    assert list(segs[0].sub_variables_defined) == ["item"]
    assert _promotions(info) == {
        "total": ("member", [[0], [0, 1, 2, 3], [0, 4]]),
        "i": ("member", [[0], [0, 1, 2]]),
        "item": ("local", [[3]]),
        "scale": ("member", [[4], [4, 5]]),
    }
    assert list(info.variable_promotions) == ["total", "i", "item", "scale"]
    assert info.get_member_variables() == ["total", "i", "scale"]
    assert info.get_header_variables() == []


def test_branch_with_an_await_end_to_end():
    info, _ = analyze("""
        async def f(flag):
            base = 10
            if flag:
                note = base
                await send(note)
            return 0
    """)
    assert shapes(info.segments) == [
        (0, 0, 2, T, [(1, 0, 2, T, [(2, 0, 2, T, [])])]),
        (3, 2, 3, F, []),
    ]
    segs = by_id(info)
    assert [maps(segs[i]) for i in range(4)] == [
        (["base"], []), ([], []), (["note"], ["base"]), ([], [])]
    assert id_of(segs[3].prev_segment) == 0
    assert _promotions(info) == {
        "base": ("header", [[0], [0, 1, 2]]),
        "note": ("local", [[2]]),
    }
    assert info.get_header_variables() == ["base"]
    assert info.get_member_variables() == []


@pytest.mark.parametrize("src, expected", [
    ("""
     async def f():
         x = 1
         print(x)
         await g()
     """, {"x": "local"}),
    ("""
     async def f(n):
         x = 1
         for i in range(n):
             await g()
     """, {"x": "member", "i": "member"}),
    ("""
     async def f(c):
         x = 1
         if c:
             print(x)
             await g()
     """, {"x": "header"}),
    ("""
     async def f(c):
         x = 1
         if c:
             await g()
             print(x)
     """, {"x": "member"}),
    ("""
     async def f(c, n):
         x = 1
         if c:
             print(x)
             for i in range(n):
                 await g()
     """, {"x": "member", "i": "member"}),
    ("""
     async def f():
         x = 1
         await g()
         print(x)
     """, {"x": "member"}),
    ("""
     async def f(c):
         x = 1
         if c:
             print(x)
         else:
             await g()
     """, {"x": "header"}),
    ("""
     async def f():
         x = await g()
         print(x)
     """, {"x": "local"}),
], ids=["plain", "loop-holder", "first-branch-segment", "later-branch-segment",
        "branch-ends-in-loop", "across-await", "merged-branch", "await-result"])
def test_promotion_types(src, expected):
    info, _ = analyze(src)
    assert {k: v.promotion_type for k, v in info.variable_promotions.items()} == expected


def test_merged_branch_path_enters_the_holder():
    info, _ = analyze("""
        async def f(c):
            x = 1
            if c:
                print(x)
            else:
                await g()
    """)
    assert [path_ids(p) for p in info.variable_promotions["x"].paths] == [[0], [0, 1]]


def test_uses_without_definitions_are_left_out():
    info, _ = analyze("""
        async def f():
            x = 1
            await g()
            print(x)
    """, mark=False)
    assert info.variable_promotions == {}
    assert info.get_member_variables() == [] and info.get_header_variables() == []


def test_promotion_record_fields_come_from_the_first_definition():
    func = async_func("""
        async def f(n):
            x = await g()
            total = 0
            for i in range(n):
                total = total + x
                await g()
    """)
    x_target = stmts_of(func)[0].get_target_expr()
    sym = stmts_of(func)[0].lookup_symbol("x", None, [SymbolKind.VARIABLE])
    t = TypeInfo("int")
    sym.set_type_info(t)
    info = pm.PausemapAnalyzer().analyze(func)
    rec = info.variable_promotions["x"]
    assert rec.ir_node is x_target and rec.symbol is sym and rec.type_info is t
    assert rec.init_expr is awaits(func)[0]
    assert info.variable_promotions["total"].init_expr is stmts_of(func)[1].value
    assert isinstance(info.variable_promotions["total"].init_expr, IRConstant)
    assert info.variable_promotions["i"].init_expr is None
    assert isinstance(info.variable_promotions["i"].ir_node, IRName)
    assert isinstance(stmts_of(func)[2], IRForRange)
    for r in info.variable_promotions.values():
        assert (r.is_captured_variable, r.is_local_member, r.captured_from_scope) \
            == (False, False, None)


def test_global_names_are_not_promoted():
    info, _ = analyze("""
        async def f():
            global g
            g = 1
            await h()
            print(g)
    """)
    assert info.global_vars == {"g"}
    assert "g" not in info.variable_promotions


def test_several_uses_give_one_record_with_a_path_each():
    info, _ = analyze("""
        async def f(c):
            x = 1
            print(x)
            if c:
                print(x)
                await g()
                print(x)
            print(x)
    """)
    assert _promotions(info)["x"] == ("member", [[0], [0, 1, 2], [0, 1, 2, 3], [0, 4]])
