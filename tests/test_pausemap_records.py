"""Records, segment operations and small module functions of the coroutine state analysis."""

from __future__ import annotations

import gc
import weakref

import pytest

from pausemap_fixtures import (
    await_stmt,
    block,
    call,
    plain_block,
    plain_stmt,
    pm,
    seg,
    symbol,
    var_def,
)
from zarn.ir import (
    IRAwait,
    IRBreak,
    IRConstant,
    IRContinue,
    IRExceptHandler,
    IRExprStmt,
    IRForEach,
    IRForRange,
    IRIf,
    IRName,
    IRReturn,
    IRStmtBlock,
    IRTryExcept,
    IRWhile,
)
from zarn.types.symbol_meta import TypeInfo

# ----------------------------------------------------------------------------
# Construction and defaults

_NODE = IRName("n")

RECORD_DEFAULTS = [
    (pm.VarDefinition,
     dict(var_name="x", segment=None, node=_NODE, symbo=None),
     dict(in_sub_block=False, is_declaration=False, init_expr=None)),
    (pm.Segment, {},
     dict(segment_id=-1, start_stmt_index=-1, end_stmt_index=-1, parent=None,
          prev_segment=None, sub_segments=[], variables_defined={},
          sub_variables_defined={}, variables_used={}, await_result_var=None,
          await_result_type=None, _await_result_var=None, has_await=False,
          has_return=False, has_break=False, has_continue=False, in_loop=False,
          loop_type=None, try_block_id=None, has_finally=False,
          finally_try_block_id=None, finally_has_finally=False,
          finally_try_block_id_set=False, extension_params={})),
    (pm.VariablePath, {}, dict(segments=[])),
    (pm.VariablePromotionInfo,
     dict(variable_name="x", promotion_type=""),
     dict(paths=[], ir_node=None, symbol=None, type_info=None, init_expr=None,
          is_captured_variable=False, is_local_member=False, captured_from_scope=None)),
    (pm.TryBlockInfo,
     dict(try_block_id=0, try_node=_NODE),
     dict(has_finally=False, has_else=False, has_except_handlers=False,
          parent_try_body_segment=None, in_loop=False)),
    (pm.ControlFlowFrame,
     dict(frame_type="loop", node=_NODE),
     dict(block_segment=None, loop_type=None, try_block_id=None, try_block_info=None)),
    (pm.AnalysisContext, {},
     dict(statement_block=None, info=None, current_stmt=None, current_stmt_index=0,
          current_segment=None, control_flow_stack=[], should_split=False, next_index=None)),
    (pm.PausemapInfo, {},
     dict(segments=[], variable_promotions={}, try_blocks=[], global_vars=set())),
]


@pytest.mark.parametrize("cls, required, defaults", RECORD_DEFAULTS,
                         ids=[r[0].__name__ for r in RECORD_DEFAULTS])
def test_record_defaults(cls, required, defaults):
    rec = cls(**required)
    for name, value in required.items():
        assert getattr(rec, name) is value
    for name, value in defaults.items():
        got = getattr(rec, name)
        assert got == value and type(got) is type(value), name


_WITH_CONTAINERS = [r for r in RECORD_DEFAULTS
                    if any(isinstance(v, (list, dict, set)) for v in r[2].values())]


@pytest.mark.parametrize("cls, required, defaults", _WITH_CONTAINERS,
                         ids=[r[0].__name__ for r in _WITH_CONTAINERS])
def test_default_containers_are_not_shared(cls, required, defaults):
    a, b = cls(**required), cls(**required)
    containers = [n for n, v in defaults.items() if isinstance(v, (list, dict, set))]
    for name in containers:
        assert getattr(a, name) is not getattr(b, name), name
        box = getattr(a, name)
        if isinstance(box, list):
            box.append(1)
        elif isinstance(box, dict):
            box["k"] = 1
        else:
            box.add("k")
        assert not getattr(b, name), name
        assert getattr(a, name) is box


def test_segment_default_block_is_a_new_block_per_record():
    a, b = pm.Segment(), pm.Segment()
    assert isinstance(a.statement_block_node, IRStmtBlock)
    assert a.statement_block_node is not b.statement_block_node


@pytest.mark.parametrize("cls, required", [
    (pm.VarDefinition, dict(var_name="x", segment=None, node=_NODE, symbo=None)),
    (pm.VariablePromotionInfo, dict(variable_name="x", promotion_type="")),
    (pm.TryBlockInfo, dict(try_block_id=0, try_node=_NODE)),
    (pm.ControlFlowFrame, dict(frame_type="loop", node=_NODE)),
], ids=["VarDefinition", "VariablePromotionInfo", "TryBlockInfo", "ControlFlowFrame"])
def test_required_fields_must_be_named(cls, required):
    for missing in required:
        partial = {k: v for k, v in required.items() if k != missing}
        with pytest.raises(TypeError):
            cls(**partial)


def test_keyword_construction_sets_every_named_field():
    parent, prev = pm.Segment(), pm.Segment()
    blk = plain_block(2)
    s = pm.Segment(segment_id=7, statement_block_node=blk, start_stmt_index=1,
                   end_stmt_index=2, parent=parent, prev_segment=prev, has_await=True,
                   loop_type="while", try_block_id=3, finally_try_block_id_set=True)
    assert (s.segment_id, s.start_stmt_index, s.end_stmt_index) == (7, 1, 2)
    assert s.statement_block_node is blk and s.parent is parent and s.prev_segment is prev
    assert s.has_await is True and s.loop_type == "while" and s.try_block_id == 3
    assert s.finally_try_block_id_set is True and s.has_return is False

    frame = pm.ControlFlowFrame(frame_type="try", node=_NODE, try_block_id=4)
    assert (frame.frame_type, frame.try_block_id, frame.loop_type) == ("try", 4, None)


@pytest.mark.parametrize("cls, field, value", [
    (pm.VariablePath, "segments", []),
    (pm.Segment, "sub_segments", []),
    (pm.Segment, "variables_defined", {}),
    (pm.Segment, "extension_params", {}),
    (pm.PausemapInfo, "segments", []),
    (pm.PausemapInfo, "try_blocks", []),
    (pm.PausemapInfo, "variable_promotions", {}),
    (pm.AnalysisContext, "control_flow_stack", []),
])
def test_container_handed_in_is_kept_by_reference(cls, field, value):
    rec = cls(**{field: value})
    assert getattr(rec, field) is value
    other = type(value)()
    setattr(rec, field, other)
    assert getattr(rec, field) is other


@pytest.mark.parametrize("make", [
    pm.Segment, pm.VariablePath, pm.PausemapInfo, pm.AnalysisContext,
    lambda: pm.TryBlockInfo(try_block_id=0, try_node=_NODE),
    lambda: pm.VariablePromotionInfo(variable_name="x", promotion_type=""),
    lambda: var_def("x"),
])
def test_records_have_no_hash_and_compare_by_identity(make):
    a, b = make(), make()
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        {a}
    assert a == a and not (a != a)
    assert a != b and not (a == b)
    with pytest.raises(TypeError):
        a < b  # noqa: B015


def test_repr_is_finite_on_cyclic_graphs():
    parent, child = pm.Segment(segment_id=0), pm.Segment(segment_id=1)
    parent.add_sub_segment(child)
    child.prev_segment = child
    v = var_def("x", child, decl=True)
    child.add_variable_defined(v)
    parent.sub_variables_defined["x"] = v
    info = pm.PausemapInfo(segments=[parent])
    for rec in (parent, child, v, info, pm.VariablePath(segments=[parent, child])):
        text = repr(rec)
        assert isinstance(text, str) and len(text) < 100_000


# ----------------------------------------------------------------------------
# Extension parameter store of a segment


def test_extension_params_first_value_wins_unless_replacing():
    s = pm.Segment()
    s.set_extension_param("k", 1)
    s.set_extension_param("k", 2)
    assert s.get_extension_param("k") == 1
    s.set_extension_param("k", 3, True)
    assert s.get_extension_param("k") == 3
    s.set_extension_param("k", 4, replace_existing=True)
    assert s.get_extension_param("k") == 4
    s.set_extension_param("k", 5, replace_existing=0)
    assert s.get_extension_param("k") == 4
    s.set_extension_param("n", None)
    assert s.has_extension_param("n") and s.get_extension_param("n", "d") is None
    assert s.extension_params == {"k": 4, "n": None}


def test_extension_param_lookup_remove_and_update():
    s = pm.Segment()
    assert s.get_extension_param("missing") is None
    assert s.get_extension_param("missing", "dflt") == "dflt"
    assert s.has_extension_param("missing") is False
    assert s.remove_extension_param("missing") is None
    assert s.extension_params == {}

    s.set_extension_param("a", 1)
    s.set_extension_param("b", 2)
    params = {"b": 20, "c": 30}
    s.update_extension_params(params)
    assert s.extension_params == {"a": 1, "b": 20, "c": 30}
    assert s.extension_params is not params
    assert s.remove_extension_param("a") == 1
    assert not s.has_extension_param("a")
    assert list(s.extension_params) == ["b", "c"]
    s.set_extension_param("a", 5)
    assert list(s.extension_params) == ["b", "c", "a"]


def test_segment_store_is_apart_from_the_ir_node_store():
    blk = plain_block(1)
    s = seg(0, blk, 0, 1)
    s.set_extension_param("has_await", True)
    assert not blk.has_extension_param("has_await")
    blk.set_extension_param("only_ir", 1)
    assert not s.has_extension_param("only_ir")


# ----------------------------------------------------------------------------
# get_last_statement


class _FalseBlock(IRStmtBlock):
    def __bool__(self):
        return False


class _RaisingBlock(IRStmtBlock):
    @property
    def statements(self):
        raise RuntimeError("statements unavailable")

    @statements.setter
    def statements(self, value):
        pass


def test_get_last_statement_indexes_end_minus_one():
    blk = plain_block(3)
    s0, s1, s2 = blk.statements
    cases = [(3, s2), (2, s1), (1, s0), (0, s2), (-1, s1), (-2, s0)]
    for end, expected in cases:
        assert seg(0, blk, 0, end).get_last_statement() is expected, end
    assert pm.Segment(statement_block_node=blk).get_last_statement() is s1


@pytest.mark.parametrize("block_node", [
    None, IRStmtBlock(), _FalseBlock([plain_stmt()]), IRConstant(1),
], ids=["nothing", "empty", "false-block", "no-statements"])
def test_get_last_statement_gives_nothing(block_node):
    s = pm.Segment(end_stmt_index=1)
    s.statement_block_node = block_node
    assert s.get_last_statement() is None


def test_get_last_statement_out_of_range_and_ir_errors():
    with pytest.raises(IndexError):
        seg(0, plain_block(2), 0, 4).get_last_statement()
    with pytest.raises(IndexError):
        seg(0, plain_block(2), 0, -2).get_last_statement()
    with pytest.raises(RuntimeError, match="statements unavailable"):
        seg(0, _RaisingBlock(), 0, 1).get_last_statement()


# ----------------------------------------------------------------------------
# Tree links


def test_set_sub_segments_keeps_the_list_and_adopts():
    parent = pm.Segment(segment_id=0)
    kids = [pm.Segment(segment_id=1), pm.Segment(segment_id=2)]
    parent.set_sub_segments(kids)
    assert parent.sub_segments is kids
    assert all(k.parent is parent for k in kids)
    assert parent.is_control_flow_segment()
    assert not kids[0].is_control_flow_segment()


def test_add_sub_segment_appends_adopts_and_links():
    parent, a, b = pm.Segment(segment_id=0), pm.Segment(segment_id=1), pm.Segment(segment_id=2)
    parent.add_sub_segment(a)
    parent.add_sub_segment(b, prev=a)
    assert parent.sub_segments == [a, b]
    assert a.parent is parent and b.parent is parent
    assert a.prev_segment is None and b.prev_segment is a


def test_add_sub_segment_hands_over_a_pending_await_result():
    prev, holder, sub = pm.Segment(segment_id=1), pm.Segment(segment_id=0), pm.Segment(segment_id=2)
    pending = var_def("x", prev, decl=True)
    prev._await_result_var = pending
    holder.add_sub_segment(sub, prev)
    assert sub.variables_defined == {"x": pending}
    assert pending.segment is sub


def test_is_parent_of_compares_numbers():
    parent = pm.Segment(segment_id=5)
    child = pm.Segment(segment_id=6)
    parent.add_sub_segment(child)
    assert child.is_parent_of(parent)
    assert child.is_parent_of(pm.Segment(segment_id=5))
    assert not child.is_parent_of(pm.Segment(segment_id=6))
    assert not parent.is_parent_of(child)
    orphan = pm.Segment(segment_id=-1)
    assert not orphan.is_parent_of(pm.Segment(segment_id=-1))
    assert not orphan.is_parent_of(None)


def test_sub_segment_has_await_looks_one_level_down():
    top, mid, leaf = pm.Segment(), pm.Segment(), pm.Segment(has_await=True)
    top.add_sub_segment(mid)
    mid.add_sub_segment(leaf)
    assert not top.sub_segment_has_await()
    assert mid.sub_segment_has_await()
    top.add_sub_segment(pm.Segment(has_await=True))
    assert top.sub_segment_has_await()
    assert not pm.Segment(has_await=True).sub_segment_has_await()


def test_operations_take_their_named_keywords():
    blk = plain_block(1)
    s = pm.Segment.create(segment_id=3, statement_block_node=blk, start_stmt_index=0,
                          end_stmt_index=1, context=None)
    assert (s.segment_id, s.statement_block_node, s.end_stmt_index) == (3, blk, 1)
    assert s.get_extension_param("k", default="d") == "d"
    s.update_extension_params(params={"k": 1})
    assert s.get_extension_param(key="k") == 1
    s.set_sub_segments(sub_segments=[])
    pm.PausemapAnalyzer()._propagate_try_info(s, try_block_id=1, has_finally=True,
                                              finally_try_block_id=2, finally_has_finally=True)
    assert (s.try_block_id, s.finally_try_block_id) == (1, 2)


def test_create_sets_four_fields_and_defaults_whatever_the_context():
    blk = plain_block(2)
    ctx = pm.AnalysisContext(current_segment=pm.Segment(segment_id=9), should_split=True)
    for context in (ctx, None, object()):
        s = pm.Segment.create(4, blk, 1, 2, context)
        assert isinstance(s, pm.Segment)
        assert (s.segment_id, s.statement_block_node, s.start_stmt_index, s.end_stmt_index) \
            == (4, blk, 1, 2)
        assert s.parent is None and s.prev_segment is None
        assert s.sub_segments == [] and s.variables_defined == {} and s.variables_used == {}
        assert s.sub_variables_defined == {} and s.extension_params == {}
        assert not (s.has_await or s.has_return or s.has_break or s.has_continue or s.in_loop)
        assert s.try_block_id is None and s._await_result_var is None
    assert pm.Segment.create(1, blk, 0, 0, ctx) is not pm.Segment.create(1, blk, 0, 0, ctx)


def test_walk_segment_is_pre_order():
    root = seg(0)
    a, b, a1, a2 = seg(1), seg(4), seg(2), seg(3)
    root.set_sub_segments([a, b])
    a.set_sub_segments([a1, a2])
    seen = []
    assert pm.walk_segment(root, lambda s: seen.append(s.segment_id) or "ignored") is None
    assert seen == [0, 1, 2, 3, 4]
    seen.clear()
    pm.walk_segment(a2, lambda s: seen.append(s.segment_id))
    assert seen == [3]


# ----------------------------------------------------------------------------
# Definitions and uses in one segment


def test_second_definition_of_a_name_is_ignored():
    s, other = pm.Segment(segment_id=1), pm.Segment(segment_id=2)
    first, second = var_def("x", other, decl=True), var_def("x", other, decl=True)
    s.add_variable_defined(first)
    s.add_variable_defined(second)
    assert s.variables_defined["x"] is first
    assert first.segment is s
    assert second.segment is other


def test_definition_displaces_an_earlier_use_but_not_a_later_one():
    s = pm.Segment()
    use = var_def("x")
    s.add_variable_use(use)
    assert use.segment is s and s.variables_used == {"x": use}
    d = var_def("x", decl=True)
    s.add_variable_defined(d)
    assert s.variables_defined == {"x": d} and s.variables_used == {}
    later = var_def("x")
    s.add_variable_use(later)
    assert s.variables_used == {"x": later} and s.variables_defined == {"x": d}


def test_first_use_of_a_name_stays():
    s, other = pm.Segment(), pm.Segment()
    a, b = var_def("y", other), var_def("y", other)
    s.add_variable_use(a)
    s.add_variable_use(b)
    assert s.variables_used["y"] is a and b.segment is other


def test_maps_keep_insertion_order_and_requeue_removed_names():
    s = pm.Segment()
    for name in ("c", "a", "b"):
        s.add_variable_defined(var_def(name, decl=True))
    assert list(s.variables_defined) == ["c", "a", "b"]
    s.remove_variable_defined(s.variables_defined["c"])
    s.add_variable_defined(var_def("c", decl=True))
    assert list(s.variables_defined) == ["a", "b", "c"]


def test_remove_variable_defined():
    s = pm.Segment()
    d = var_def("x", decl=True)
    s.add_variable_defined(d)
    s.remove_variable_defined(var_def("zz", decl=True))
    assert s.variables_defined == {"x": d}
    s.remove_variable_defined(d)
    assert s.variables_defined == {} and d.segment is s


def test_remove_variable_defined_refuses_an_equal_but_other_record():
    s = pm.Segment()
    d = var_def("x", decl=True)
    s.add_variable_defined(d)
    with pytest.raises(AssertionError) as err:
        s.remove_variable_defined(var_def("x", decl=True))
    assert str(err.value) == ""


def test_remove_variable_defined_without_assertions_removes_anyway(run_python):
    result = run_python("""
        import zarn.analysis.pausemap as pm
        from zarn.ir import IRName
        s = pm.Segment()
        def rec():
            return pm.VarDefinition(var_name="x", segment=s, node=IRName("x"), symbo=None,
                                    is_declaration=True)
        s.add_variable_defined(rec())
        s.remove_variable_defined(rec())
        print(sorted(s.variables_defined))
    """, optimize=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[]"


# ----------------------------------------------------------------------------
# Hand-off of an await result


def pending_result(*, decl):
    """A segment with a parked await result for x, and a fresh next segment."""
    prev, nxt = pm.Segment(segment_id=0), pm.Segment(segment_id=1)
    pending = var_def("x", prev, decl=decl)
    prev._await_result_var = pending
    return prev, nxt, pending


def test_set_prev_segment_without_pending_result_only_links():
    prev, nxt = pm.Segment(segment_id=0), pm.Segment(segment_id=1)
    nxt.set_prev_segment(prev)
    assert nxt.prev_segment is prev
    assert nxt.variables_defined == {} and nxt.variables_used == {}
    assert nxt.parent is None and prev.sub_segments == []


def test_declaring_await_result_becomes_a_definition_of_each_linked_segment():
    prev = pm.Segment(segment_id=0)
    pending = var_def("x", prev, decl=True)
    prev._await_result_var = pending
    a, b = pm.Segment(segment_id=1), pm.Segment(segment_id=2)
    a.set_prev_segment(prev)
    assert a.variables_defined == {"x": pending} and pending.segment is a
    b.set_prev_segment(prev)
    assert b.variables_defined == {"x": pending} and pending.segment is b
    assert prev._await_result_var is pending
    assert prev.variables_defined == {} and prev.variables_used == {}


def test_declaring_await_result_where_the_name_is_already_defined():
    prev, nxt, pending = pending_result(decl=True)
    existing = var_def("x", decl=True)
    nxt.add_variable_defined(existing)
    nxt.set_prev_segment(prev)
    assert nxt.variables_defined["x"] is existing
    assert pending.segment is prev


def test_declaring_await_result_displaces_a_use():
    prev, nxt, pending = pending_result(decl=True)
    nxt.add_variable_use(var_def("x"))
    nxt.set_prev_segment(prev)
    assert nxt.variables_defined == {"x": pending} and nxt.variables_used == {}


def test_non_declaring_await_result_becomes_a_use():
    prev, nxt, pending = pending_result(decl=False)
    nxt.set_prev_segment(prev)
    assert nxt.variables_used == {"x": pending} and nxt.variables_defined == {}
    assert pending.segment is nxt


def test_non_declaring_await_result_is_a_use_even_beside_a_definition():
    prev, nxt, pending = pending_result(decl=False)
    d = var_def("x", decl=True)
    nxt.add_variable_defined(d)
    nxt.set_prev_segment(prev)
    assert nxt.variables_defined == {"x": d} and nxt.variables_used == {"x": pending}


def test_non_declaring_await_result_where_the_name_is_already_used():
    prev, nxt, pending = pending_result(decl=False)
    earlier = var_def("x")
    nxt.add_variable_use(earlier)
    nxt.set_prev_segment(prev)
    assert nxt.variables_used["x"] is earlier
    assert earlier.segment is nxt
    assert pending.segment is nxt


# ----------------------------------------------------------------------------
# VariablePath and PausemapInfo


def test_variable_path_length_and_truth():
    empty = pm.VariablePath()
    assert len(empty) == 0 and not empty
    one = pm.VariablePath(segments=[pm.Segment()])
    assert len(one) == 1 and one
    two = pm.VariablePath(segments=[pm.Segment(), pm.Segment()])
    assert len(two) == 2
    two.segments.pop()
    assert len(two) == 1


def test_add_variable_creates_then_extends_the_record():
    info = pm.PausemapInfo()
    t1, t2 = TypeInfo("int"), TypeInfo("str")
    first_sym, later_sym = symbol("x", t1), symbol("x", t2)
    init = IRConstant(1)
    first = var_def("x", sym=first_sym, init_expr=init, decl=True)
    info.add_variable(first, None)
    rec = info.variable_promotions["x"]
    assert isinstance(rec, pm.VariablePromotionInfo)
    assert rec.variable_name == "x" and rec.promotion_type == "" and rec.paths == []
    assert rec.ir_node is first.node and rec.symbol is first_sym and rec.type_info is t1
    assert rec.init_expr is init

    info.add_variable(first, pm.VariablePath())
    assert rec.paths == []

    p1 = pm.VariablePath(segments=[pm.Segment()])
    p2 = pm.VariablePath(segments=[pm.Segment(), pm.Segment()])
    later = var_def("x", sym=later_sym, init_expr=IRConstant(2))
    info.add_variable(later, p1)
    info.add_variable(first, p2)
    assert info.variable_promotions["x"] is rec
    assert rec.paths == [p1, p2] and rec.paths[0] is p1
    assert rec.symbol is first_sym and rec.type_info is t1 and rec.init_expr is init
    assert rec.ir_node is first.node


def test_add_variable_reads_the_type_once_at_creation():
    sym = symbol("x", TypeInfo("int"))
    info = pm.PausemapInfo()
    info.add_variable(var_def("x", sym=sym), None)
    sym.set_type_info(TypeInfo("float"))
    info.add_variable(var_def("x", sym=sym), None)
    assert info.variable_promotions["x"].type_info == TypeInfo("int")


def test_add_variable_propagates_symbol_errors():
    class BadSymbol:
        ir_node = IRName("x")

        @property
        def type_info(self):
            raise LookupError("no type")

    info = pm.PausemapInfo()
    v = pm.VarDefinition(var_name="x", segment=pm.Segment(), node=BadSymbol.ir_node,
                         symbo=BadSymbol())
    with pytest.raises(LookupError, match="no type"):
        info.add_variable(v, None)


def test_member_and_header_lists_follow_the_dict_order():
    info = pm.PausemapInfo()
    assert info.get_member_variables() == [] and info.get_header_variables() == []
    for name, kind in [("m2", "member"), ("h1", "header"), ("l", "local"), ("u", ""),
                       ("m1", "member"), ("h0", "header")]:
        info.variable_promotions[name] = pm.VariablePromotionInfo(
            variable_name=name, promotion_type=kind)
    assert info.get_member_variables() == ["m2", "m1"]
    assert info.get_header_variables() == ["h1", "h0"]


def test_member_list_reads_the_record_name_not_the_key():
    info = pm.PausemapInfo()
    info.variable_promotions["key"] = pm.VariablePromotionInfo(variable_name="real",
                                                               promotion_type="member")
    assert info.get_member_variables() == ["real"]


# ----------------------------------------------------------------------------
# AnalysisContext and its frames


def test_context_statement_fields():
    ctx = pm.AnalysisContext(should_split=True, next_index=4)
    stmt, s = plain_stmt(), pm.Segment()
    ctx.set_current_statement(stmt, 3, s)
    assert ctx.current_stmt is stmt and ctx.current_stmt_index == 3 and ctx.current_segment is s
    ctx.reset_statement_flags()
    assert ctx.should_split is False and ctx.next_index is None


def test_context_loop_and_try_frames():
    ctx = pm.AnalysisContext()
    assert ctx.pop_control_flow() is None and ctx.control_flow_stack == []
    assert ctx.current_loop_frame() is None and ctx.current_try_frame() is None
    assert ctx.is_in_loop() is False
    assert ctx.get_current_try_block_id() is None
    assert ctx.get_current_try_has_finally() is False
    assert ctx.get_current_loop_type() is None

    loop_node, try_node = IRWhile(IRName("c")), IRTryExcept()
    body_seg = pm.Segment()
    ctx.push_loop(loop_node, "while", body_seg)
    frame = ctx.control_flow_stack[-1]
    assert isinstance(frame, pm.ControlFlowFrame)
    assert (frame.frame_type, frame.node, frame.block_segment, frame.loop_type) \
        == ("loop", loop_node, body_seg, "while")
    assert frame.try_block_id is None and frame.try_block_info is None

    tinfo = pm.TryBlockInfo(try_block_id=7, try_node=try_node, has_finally=True)
    ctx.push_try(try_node, tinfo, body_seg)
    tframe = ctx.control_flow_stack[-1]
    assert (tframe.frame_type, tframe.node, tframe.try_block_id, tframe.try_block_info) \
        == ("try", try_node, 7, tinfo)
    assert tframe.loop_type is None

    # each lookup skips frames of the other kind
    assert ctx.current_loop_frame() is frame and ctx.is_in_loop()
    assert ctx.get_current_loop_type() == "while"
    assert ctx.current_try_frame() is tframe
    assert ctx.get_current_try_block_id() == 7 and ctx.get_current_try_has_finally() is True

    inner = IRForEach(IRName("v", "store"), IRName("xs"))
    ctx.push_loop(inner, "for", None)
    assert ctx.get_current_loop_type() == "for" and ctx.current_try_frame() is tframe

    assert ctx.pop_control_flow().node is inner
    assert ctx.pop_control_flow() is tframe
    assert ctx.get_current_try_block_id() is None and ctx.is_in_loop()
    assert ctx.pop_control_flow() is frame
    assert ctx.control_flow_stack == []


def test_try_frame_without_its_record_has_no_finally():
    ctx = pm.AnalysisContext()
    ctx.control_flow_stack.append(pm.ControlFlowFrame(frame_type="try", node=IRTryExcept(),
                                                      try_block_id=2))
    assert ctx.get_current_try_has_finally() is False
    assert ctx.get_current_try_block_id() == 2


def test_context_state_preserver_restores_the_five_fields():
    analyzer = pm.PausemapAnalyzer()
    stmt, s = plain_stmt(), pm.Segment()
    ctx = pm.AnalysisContext(current_stmt=stmt, current_stmt_index=2, current_segment=s,
                             should_split=True, next_index=None)
    preserver = analyzer._preserve_context_state(ctx)
    assert isinstance(preserver, pm._ContextStatePreserver)
    assert preserver.context is ctx
    assert (preserver.saved_should_split, preserver.saved_next_index,
            preserver.saved_current_stmt, preserver.saved_current_stmt_index,
            preserver.saved_current_segment) == (True, None, stmt, 2, s)
    other_block = IRStmtBlock()
    with preserver as entered:
        assert entered is preserver
        ctx.set_current_statement(plain_stmt(), 9, pm.Segment())
        ctx.reset_statement_flags()
        ctx.next_index = 5
        ctx.statement_block = other_block
    assert (ctx.current_stmt, ctx.current_stmt_index, ctx.current_segment) == (stmt, 2, s)
    assert ctx.should_split is True and ctx.next_index is None
    # only the per-statement fields are guarded
    assert ctx.statement_block is other_block


def test_context_state_preserver_restores_on_exception():
    stmt, s = plain_stmt(), pm.Segment()
    ctx = pm.AnalysisContext(current_stmt=stmt, current_stmt_index=1, current_segment=s)
    with pytest.raises(KeyError, match="boom"):
        with pm._ContextStatePreserver(ctx):
            ctx.set_current_statement(None, 8, None)
            ctx.should_split = True
            raise KeyError("boom")
    assert (ctx.current_stmt, ctx.current_stmt_index, ctx.current_segment) == (stmt, 1, s)
    assert ctx.should_split is False


# ----------------------------------------------------------------------------
# Module functions


def _loops():
    return {
        "while": IRWhile(IRName("c")),
        "for_each": IRForEach(IRName("v", "store"), IRName("xs")),
        "for_range": IRForRange(IRName("i", "store"), IRConstant(0), IRName("n"), IRConstant(1)),
    }


@pytest.mark.parametrize("stmt, is_loop, is_control", [
    (None, False, False),
    (IRIf(IRName("c")), False, True),
    (IRTryExcept(), False, False),
    (IRReturn(), False, False),
    (plain_stmt(), False, False),
    *[(node, True, True) for node in _loops().values()],
], ids=["nothing", "if", "try", "return", "expr", *_loops()])
def test_statement_kinds(stmt, is_loop, is_control):
    assert pm.is_loop_statement(stmt) is is_loop
    assert pm.is_control_flow_statement(stmt) is is_control


def test_statement_kinds_of_a_false_loop():
    class FalseWhile(IRWhile):
        def __bool__(self):
            return False

    node = FalseWhile(IRName("c"))
    assert pm.is_loop_statement(node) is False
    assert pm.is_control_flow_statement(node) is False


def _aw():
    return IRExprStmt(IRAwait(call("g")))


def _for(body, orelse=None):
    return IRForRange(IRName("i", "store"), IRConstant(0), IRName("n"), IRConstant(1),
                      body, orelse)


@pytest.mark.parametrize("node, expected", [
    (_for([IRBreak()]), (False, True, False)),
    (_for([IRContinue(), IRBreak()]), (False, True, True)),
    (_for([IRWhile(IRName("c"), [IRContinue()])]), (False, False, False)),
    (_for([IRIf(IRName("c"), [IRBreak()])]), (False, True, False)),
    (IRIf(IRName("c"), [IRContinue()]), (False, False, True)),
    (IRIf(IRName("c"), [IRWhile(IRName("c"), [IRBreak()])], [IRContinue()]),
     (False, False, True)),
    (IRIf(IRName("c"), [IRBreak()], [_aw()]), (True, False, False)),
    (IRWhile(IRName("c"), [IRForEach(IRName("v", "store"), IRName("xs"), [_aw()])]),
     (True, False, False)),
    (IRIf(IRAwait(call("c")), [plain_stmt()]), (True, False, False)),
    (_for([plain_stmt()], [_aw()]), (True, False, False)),
    (IRTryExcept([plain_stmt()], [IRExceptHandler(None, None, [_aw()])]),
     (True, False, False)),
    (IRTryExcept([plain_stmt()], [], None, [plain_stmt()]), (False, False, False)),
    (IRBreak(), (False, False, False)),
    (IRAwait(IRName("x")), (False, False, False)),
    (IRExprStmt(IRAwait(IRName("x"))), (True, False, False)),
    (IRReturn(IRAwait(call("h"))), (True, False, False)),
], ids=["for-break", "for-continue-break", "nested-while-continue", "if-in-for-break",
        "if-continue", "break-in-nested-loop-only", "await-drops-flags", "await-under-nested",
        "await-in-test", "await-in-loop-else", "await-in-handler", "try-without-await",
        "node-itself-break", "node-itself-await", "await-stmt", "return-await"])
def test_analyze_control_flow_node(node, expected):
    result = pm.analyze_control_flow_node(node)
    assert tuple(result) == expected
    assert all(type(flag) is bool for flag in result)
    assert pm.has_awiat_in_node(node) is expected[0]


# ----------------------------------------------------------------------------
# Argument kinds


class _ListSub(list):
    pass


class _DictSub(dict):
    pass


def _analyzer_ctx():
    return pm.PausemapAnalyzer(), pm.AnalysisContext(info=pm.PausemapInfo())


REFUSED = {
    "set_param key": lambda: pm.Segment().set_extension_param(1, "v"),
    "get_param key": lambda: pm.Segment().get_extension_param(None),
    "has_param key": lambda: pm.Segment().has_extension_param(b"k"),
    "remove_param key": lambda: pm.Segment().remove_extension_param(("k",)),
    "update list of pairs": lambda: pm.Segment().update_extension_params([("k", 1)]),
    "update dict subclass": lambda: pm.Segment().update_extension_params(_DictSub(k=1)),
    "sub_segments tuple": lambda: pm.Segment().set_sub_segments((pm.Segment(),)),
    "sub_segments list subclass": lambda: pm.Segment().set_sub_segments(_ListSub()),
    "create id": lambda: pm.Segment.create("0", IRStmtBlock(), 0, 0, None),
    "create start": lambda: pm.Segment.create(0, IRStmtBlock(), None, 0, None),
    "create end": lambda: pm.Segment.create(0, IRStmtBlock(), 0, "1", None),
    "push_loop type int": lambda: pm.AnalysisContext().push_loop(IRWhile(IRName("c")), 1, None),
    "push_loop type none": lambda: pm.AnalysisContext().push_loop(IRWhile(IRName("c")), None,
                                                                  None),
    "propagate_in_loop type": lambda: pm.PausemapAnalyzer()._propagate_in_loop(pm.Segment(), 3),
    "try id": lambda: pm.PausemapAnalyzer()._propagate_try_info(pm.Segment(), "0", False),
    "finally id": lambda: pm.PausemapAnalyzer()._propagate_try_info(pm.Segment(), 0, False,
                                                                    "1", False),
    "add_variable name": lambda: pm.PausemapAnalyzer()._add_variable(
        pm.Segment(), 5, symbol("x"), True, False),
    "find path name": lambda: pm.PausemapAnalyzer()._find_variable_path(None, pm.Segment()),
    "propagate segments tuple": lambda: pm.PausemapAnalyzer()._propagate_variable_definitions(
        (pm.Segment(),)),
    "propagate segments list subclass":
        lambda: pm.PausemapAnalyzer()._propagate_variable_definitions(_ListSub()),
}


@pytest.mark.parametrize("name", list(REFUSED))
def test_wrong_argument_kinds_are_refused(name):
    with pytest.raises(TypeError):
        REFUSED[name]()


@pytest.mark.parametrize("kwargs", [dict(block_type=5), dict(block_type=["then_body"]),
                                    dict(handler_index="0"), dict(handler_index=object())],
                         ids=["block_type int", "block_type list", "index str", "index object"])
def test_sub_block_arguments_refused_before_any_work(kwargs):
    analyzer, ctx = _analyzer_ctx()
    parent = pm.Segment(segment_id=0)
    blk = block(await_stmt())
    with pytest.raises(TypeError):
        analyzer._handle_sub_stmt_block(blk, parent, ctx, **kwargs)
    assert analyzer.segment_id_counter == 0
    assert parent.sub_segments == [] and parent.has_await is False
    assert not blk.has_extension_param("has_await")


def test_propagate_try_info_converts_other_numbers():
    analyzer = pm.PausemapAnalyzer()
    s = pm.Segment()
    analyzer._propagate_try_info(s, 2.0, 1, 3.0, [0])
    assert s.try_block_id == 2 and type(s.try_block_id) is int
    assert s.finally_try_block_id == 3 and type(s.finally_try_block_id) is int
    assert s.has_finally is True and s.finally_has_finally is True


def test_propagate_in_loop_accepts_nothing_and_overwrites():
    analyzer = pm.PausemapAnalyzer()
    top, kid = pm.Segment(loop_type="for"), pm.Segment(loop_type="for")
    top.add_sub_segment(kid)
    analyzer._propagate_in_loop(top, None)
    assert top.in_loop and kid.in_loop and top.loop_type is None and kid.loop_type is None
    analyzer._propagate_in_loop(top, "while")
    assert kid.loop_type == "while"


# ----------------------------------------------------------------------------
# Loading


@pytest.mark.parametrize("missing", [
    "zarn.ir.statements.control", "zarn.ir.expressions.await_expr",
    "zarn.ir.expressions.basic", "zarn.ir.declarations.function", "zarn.types.symbol_meta",
])
def test_loading_fails_when_an_import_is_missing(missing, run_python):
    result = run_python(f"""
        import sys
        import zarn.ir, zarn.ir.statements, zarn.types.symbol_meta
        sys.modules[{missing!r}] = None
        try:
            import zarn.analysis.pausemap
        except ImportError:
            print("import-error")
        else:
            print("loaded")
        print("zarn.analysis.pausemap" in sys.modules)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["import-error", "False"]


@pytest.mark.parametrize("module, name", [
    ("zarn.ir.statements.control", "IRContinue"),
    ("zarn.ir.statements", "IRStmtBlock"),
    ("zarn.ir", "IRAugAssign"),
    ("zarn.ir.base", "get_default_ir_node"),
    ("zarn.types.symbol_meta", "SymbolKind"),
])
def test_loading_fails_when_an_imported_name_is_missing(module, name, run_python):
    result = run_python(f"""
        import importlib
        mod = importlib.import_module({module!r})
        delattr(mod, {name!r})
        try:
            import zarn.analysis.pausemap
        except ImportError:
            print("import-error")
        else:
            print("loaded")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "import-error"


def test_a_second_import_binds_the_same_classes(run_python):
    result = run_python("""
        import importlib, sys
        import zarn.analysis.pausemap as first
        parent, child = first.Segment(segment_id=0), first.Segment(segment_id=1)
        del sys.modules["zarn.analysis.pausemap"]
        import zarn.analysis.pausemap as second
        parent.add_sub_segment(child)
        importlib.reload(second)
        print(second.Segment is first.Segment, child.parent is parent, second.IRAssign.__name__)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "True", "IRAssign"]


def _python_methods():
    classes = [pm.Segment, pm.PausemapInfo, pm.AnalysisContext, pm.PausemapAnalyzer,
               pm._ContextStatePreserver]
    for cls in classes:
        for name, member in vars(cls).items():
            if callable(member) and not name.startswith("__") or name in ("__enter__", "__exit__"):
                yield f"{cls.__name__}.{name}", getattr(cls, name)
    for name in ("is_loop_statement", "is_control_flow_statement", "analyze_control_flow_node",
                 "has_awiat_in_node", "walk_segment"):
        yield name, getattr(pm, name)


@pytest.mark.parametrize("name, function", list(_python_methods()))
def test_every_function_shows_its_signature(name, function):
    import inspect

    assert inspect.signature(function).parameters is not None
    assert function.__text_signature__ is not None, name


# ----------------------------------------------------------------------------
# Memory


def _cyclic_tree(blk):
    root = seg(0, blk, 0, 1)
    kid = seg(1, blk, 0, 1)
    root.add_sub_segment(kid, root)
    v = var_def("x", kid, decl=True, init_expr=blk)
    kid.add_variable_defined(v)
    root.sub_variables_defined["x"] = v
    kid._await_result_var = v
    root.set_extension_param("self", root)
    info = pm.PausemapInfo(segments=[root])
    info.add_variable(v, pm.VariablePath(segments=[root, kid]))
    ctx = pm.AnalysisContext(info=info, current_segment=kid)
    ctx.push_loop(blk, "for", root)
    kid.set_extension_param("ctx", ctx)
    return info


def test_cyclic_record_graphs_are_collected():
    refs = []
    gc.disable()
    try:
        for _ in range(200):
            blk = plain_block(1)
            refs.append(weakref.ref(blk))
            _cyclic_tree(blk)
            del blk
        # the graphs are cyclic: only the collector can free them
        assert all(r() is not None for r in refs)
    finally:
        gc.enable()
    gc.collect()
    assert sum(r() is not None for r in refs) == 0


def test_analysis_results_are_collected():
    from zarn.ir import IRFunctionNode

    refs = []
    for _ in range(300):
        stmts = [
            IRExprStmt(IRAwait(call("f"))),
            IRIf(IRName("c"), [IRExprStmt(IRAwait(call("g"))), plain_stmt()]),
            _for([IRExprStmt(IRAwait(call("h")))]),
            IRTryExcept([_aw()], [IRExceptHandler(None, None, [_aw()])], None, [_aw()]),
        ]
        func = IRFunctionNode("f", body=stmts, is_async=True)
        refs.append(weakref.ref(func.body))
        info = pm.PausemapAnalyzer().analyze(func)
        assert info.segments
        del func, info, stmts
    gc.collect()
    assert sum(r() is not None for r in refs) == 0


def test_a_long_chain_of_segments_is_freed_without_exhausting_the_stack(run_python):
    result = run_python("""
        import zarn.analysis.pausemap as pm
        prev = None
        for i in range(300_000):
            seg = pm.Segment.create(i, None, 0, 0, None)
            seg.prev_segment = prev
            prev = seg
        del seg, prev
        print("freed")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "freed"


def test_repeated_analyses_leave_nothing_behind():
    # A reference leaked anywhere in the C++ shows up as live objects or as
    # memory that outlives the analyses.
    import tracemalloc

    from pausemap_fixtures import async_func

    func = async_func("""
        async def f(n, fetch):
            total = 0
            for i in range(n):
                try:
                    item = await fetch(i)
                except ValueError:
                    item = 0
                if item:
                    total = total + item
                    await fetch(total)
            return total
    """)

    def run(times):
        for _ in range(times):
            pm.PausemapAnalyzer().analyze(func)

    run(20)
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


@pytest.mark.parametrize("enabled", [True, False])
def test_analysis_leaves_the_collector_as_it_found_it(enabled):
    from pausemap_fixtures import async_func

    func = async_func("""
        async def f():
            x = await g()
            return x
    """)
    broken = async_func("""
        async def f():
            try:
                pass
            except E:
                await g()
    """)
    broken.body.statements[0].body = None  # fails the try assertion midway
    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        pm.PausemapAnalyzer().analyze(func)
        assert gc.isenabled() is enabled
        with pytest.raises(AssertionError):
            pm.PausemapAnalyzer().analyze(broken)
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()
