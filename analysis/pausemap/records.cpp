// The segment tree, the result records and the module-level helpers.
#include "analysis/pausemap/pausemap.hpp"

namespace zarn::pausemap {

// ---------------------------------------------------------------------------
// Checked access

handle list_field(handle record, size_t i, const char *what) {
    // The result is a borrowed handle: the reference held by v ends on return, so the list then
    // lives only as long as the record's slot or another owner keeps it. Callers that may run
    // Python code while using it take their own reference with nb::borrow. List subclasses pass
    // the check.
    object v = nb::borrow(field(record, i));
    if (!PyList_Check(v.ptr())) throw_type_error("%s must be a list", what);
    return v;
}

// As in list_field, the returned handle owns nothing. A caller that changes or walks the dict
// while Python code can run needs its own reference.
handle dict_field(handle record, size_t i, const char *what) {
    object v = nb::borrow(field(record, i));
    if (!PyDict_Check(v.ptr())) throw_type_error("%s must be a dict", what);
    return v;
}

// A block without the attribute, or with None there, counts as zero statements. Otherwise the
// length is taken through the Python protocol, so the container need not be a list, and an error
// raised by its length is passed on.
long statement_count(handle block) {
    object statements = getattr_or(block, ir::name::statements, Py_None);
    if (is_none(statements)) return 0;
    Py_ssize_t n = PyObject_Length(statements.ptr());
    if (n < 0) throw_py();
    return static_cast<long>(n);
}

// Adds a C delta to a Python integer without wrapping: 5 with delta -1 gives 4 on the fast path.
// For LONG_MAX with delta 1 the checked addition reports overflow, and the sum is made again below
// as a Python int of any size.
object int_plus(handle o, long delta) {
    object held = nb::borrow(o);
    if (PyLong_CheckExact(held.ptr())) {
        int overflow = 0;
        long value = PyLong_AsLongAndOverflow(held.ptr(), &overflow), sum;
        if (!overflow && !__builtin_add_overflow(value, delta, &sum)) return py_long(sum);
    }
    // Reached by values too large for a C long, by sums that overflow and by anything that is not
    // an exact int, such as a bool. PyNumber_Index raises TypeError for non-integers, so a float
    // is not silently truncated.
    object index = steal_or_throw(PyNumber_Index(held.ptr()));
    object step = py_long(delta);
    return steal_or_throw(PyNumber_Add(index.ptr(), step.ptr()));
}

// Ends a walk that came back to a segment it had already visited, which would otherwise go round
// for as long as the links form a cycle.
void throw_met_twice(handle seg) {
    // The object met twice may not be a Segment at all. Its slots must not be read in that case,
    // so the message shows None as the id.
    object id = nb::borrow(state->Segment.is(seg) ? field(seg, Seg::segment_id) : handle(Py_None));
    PyErr_Format(PyExc_ValueError, "malformed segment tree: segment %S is met twice on one walk", id.ptr());
    throw_py();
}

object new_segment(handle segment_id, handle block, handle start, handle end) {
    // The range and the block come from the arguments, so the default-node factory that
    // define_records installs for statement_block_node is not needed here.
    object seg = state->Segment.make(/*call_factories=*/false);
    set_field(seg, Seg::segment_id, segment_id);
    set_field(seg, Seg::statement_block_node, block);
    set_field(seg, Seg::start_stmt_index, start);
    set_field(seg, Seg::end_stmt_index, end);
    return seg;
}

// ---------------------------------------------------------------------------
// Segment

void segment_add_variable_defined(handle seg, handle var) {
    // Keeps the first definition of each name and turns a use of that name in this segment into a
    // definition. adjust_variable_definition relies on this when it hoists a record into a segment
    // that already uses the variable: the used entry goes away as the defined one arrives.
    state->VarDefinition.expect(var, "var");
    object name = nb::borrow(field(var, VarDef::var_name));
    object defined = nb::borrow(variables_defined_of(seg));
    // Returning before set_field matters: a rejected record keeps the segment it had, so its
    // segment field does not point to a segment that did not store it.
    if (dict_contains(defined, name)) return;
    set_field(var, VarDef::segment, seg);
    dict_set(defined, name, var);
    // This can shrink variables_used while a caller is going through the names, so such a caller
    // has to walk a snapshot of the keys.
    dict_pop(variables_used_of(seg), name);
}

// Does not look at variables_defined, so a name can be both defined and used in one segment. The
// path search for such a use ends in its first step with a one-segment path, which
// determine_promotion_type classes as local if the segment has no sub-segments.
void segment_add_variable_use(handle seg, handle var) {
    state->VarDefinition.expect(var, "var");
    object name = nb::borrow(field(var, VarDef::var_name));
    object used = nb::borrow(variables_used_of(seg));
    if (dict_contains(used, name)) return;
    // During hoisting the same record is first filed as a use in its old owner and then as a
    // definition in the new segment. Since both calls write this field, that order leaves it
    // pointing to the defining segment.
    set_field(var, VarDef::segment, seg);
    dict_set(used, name, var);
}

// A name that is not defined here is no error. The record's own segment field is left as it was;
// the add call that follows in a hoist sets it anew.
void segment_remove_variable_defined(handle seg, handle var) {
    state->VarDefinition.expect(var, "var");
    object name = nb::borrow(field(var, VarDef::var_name));
    object defined = nb::borrow(variables_defined_of(seg));
    // A null result means either an absent key or a failed lookup, for example a key whose hash
    // raises. Only the Python error indicator tells them apart.
    PyObject *stored = PyDict_GetItemWithError(defined.ptr(), name.ptr());
    if (!stored) {
        if (PyErr_Occurred()) throw_py();
        return;
    }
    // Compares identity, not equality: two records for the same name are different definitions,
    // and removing one in the name of the other would lose track of where the variable is defined.
    // With assertions disabled the entry under the name is deleted without this test.
    if (stored != var.ptr() && assertions_enabled()) throw_assertion();
    if (PyDict_DelItem(defined.ptr(), name.ptr()) < 0) throw_py();
}

// Links seg after prev and files prev's pending await result in seg, because the awaited value
// exists only once the function has resumed. For a declaration such as "x = await f()" ending
// segment 3, the definition of x is recorded in segment 4. The pending field of prev is not
// cleared, so another segment linked to the same prev receives the record too.
void segment_set_prev(handle seg, handle prev) {
    set_field(seg, Seg::prev_segment, prev);
    // A segment with no predecessor is the first of its block. first_below depends on this None to
    // tell a block's first segment from later ones.
    if (is_none(prev)) return;
    as_segment(prev, "prev_segment");
    object pending = nb::borrow(field(prev, Seg::_await_result_var));
    if (is_none(pending)) return;
    state->VarDefinition.expect(pending, "Segment._await_result_var");
    // A declaration introduces the variable in seg; anything else assigns to one declared further
    // back, so it is filed as a use and the path search goes looking for the definition.
    if (truthy(field(pending, VarDef::is_declaration))) {
        segment_add_variable_defined(seg, pending);
    } else {
        // segment_add_variable_use returns early when the name is already used in seg and then
        // leaves the record alone. Setting the field here first makes the pending record point to
        // seg in that case as well.
        set_field(pending, VarDef::segment, seg);
        segment_add_variable_use(seg, pending);
    }
}

// A prev of None leaves the sub-segment's present prev_segment as it is rather than clearing it.
// The type check on sub comes before the first change, so a wrong argument leaves both segments
// untouched.
void segment_add_sub(handle seg, handle sub, handle prev) {
    as_segment(sub, "sub_segment");
    if (!is_none(prev)) segment_set_prev(sub, prev);
    list_append(sub_segments_of(seg), sub);
    // Backward walks go to the parent once prev_segment runs out, so a sub-segment without this
    // link would cut off every definition made in the enclosing segments.
    set_field(sub, Seg::parent, seg);
}

// Replaces the whole list without copying it, so later changes through the caller's reference show
// up in the tree. Links between the siblings are not made here; they must be set through
// segment_set_prev.
void segment_set_sub_segments(handle seg, handle list) {
    if (!is_exact_list(list)) throw_type_error("sub_segments must be a list");
    // A separate pass before anything is stored: one wrong item then raises while the old list and
    // the parents are still as they were, instead of leaving half of the items re-parented.
    for_each_item(list, [](handle item) { as_segment(item, "sub_segments item"); });
    set_field(seg, Seg::sub_segments, list);
    for_each_item(list, [&](handle item) { set_field(item, Seg::parent, seg); });
}

// Presence of the key decides, not its value: a stored None also keeps a later value out unless
// replace_existing is set.
void segment_set_param(handle seg, handle key, handle value, bool replace_existing) {
    object params = nb::borrow(extension_params_of(seg));
    if (replace_existing || !dict_contains(params, key)) dict_set(params, key, value);
}

// Judged by the tree, not by the kind of the last statement. An "if" that was given no
// sub-segments makes no control-flow segment, so a variable whose path is that one segment stays
// local.
bool segment_is_control_flow(handle seg) {
    return PyList_GET_SIZE(sub_segments_of(seg).ptr()) > 0;
}

// Reads the other way round from its name: it is true when other is the parent of seg.
// determine_promotion_type asks it with the later segment first, to learn whether the path went
// down from q into its successor.
bool segment_is_parent_of(handle seg, handle other) {
    object parent = nb::borrow(field(seg, Seg::parent));
    if (is_none(parent)) return false;
    as_segment(other, "parent");
    as_segment(parent, "Segment.parent");
    // The ids are compared, not the objects, so the answer is meaningful only while ids are unique
    // within the tree.
    return equals(field(parent, Seg::segment_id), field(other, Seg::segment_id));
}

// Looks one level down and no further; a deeper await counts only if the direct sub-segment has
// has_await set itself. finally_after_suspension calls it on the sub-segment just before the
// finally part.
bool segment_sub_has_await(handle seg) {
    object subs = nb::borrow(sub_segments_of(seg));
    // The size is read again on every turn and the item is held, because the truth test may run
    // Python code that changes the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(subs.ptr()); ++i) {
        object sub = nb::borrow(as_segment(PyList_GET_ITEM(subs.ptr(), i), "sub_segments item"));
        if (truthy(field(sub, Seg::has_await))) return true;
    }
    return false;
}

// end_stmt_index is exclusive, so a segment over [2, 5) gives statement 4. When there is no block
// or no statements the result is None, which is_loop_statement and is_control_flow_statement
// accept.
object segment_last_statement(handle seg) {
    object block = nb::borrow(field(seg, Seg::statement_block_node));
    if (!present(block)) return none();
    object statements = getattr_or(block, ir::name::statements, Py_None);
    if (!present(statements)) return none();
    // int_plus keeps this working for any integer the field holds, including ones beyond a C long.
    object position = int_plus(field(seg, Seg::end_stmt_index), -1);
    return steal_or_throw(PyObject_GetItem(statements.ptr(), position.ptr()));
}

namespace {

// An omitted optional argument arrives as a null pointer, so a[2] has to be tested before it is
// handed to truthy.
ZARN_PYMETHOD(py_segment_set_extension_param, "set_extension_param", ("key", "value", "replace_existing=False"),
              "Stores value under key; the first value wins unless replace_existing is true.", {
                  require_str(a[0], "key");
                  segment_set_param(self, a[0], a[1], a[2] && truthy(a[2]));
                  return none();
              })

ZARN_PYMETHOD(py_segment_get_extension_param, "get_extension_param", ("key", "default=None"),
              "The value stored under key, or default.", {
                  require_str(a[0], "key");
                  object params = nb::borrow(extension_params_of(self));
                  PyObject *value = PyDict_GetItemWithError(params.ptr(), a[0]);
                  if (!value && PyErr_Occurred()) throw_py();
                  return nb::borrow(value ? value : arg_or_none(a[1]).ptr());
              })

ZARN_PYMETHOD(py_segment_has_extension_param, "has_extension_param", ("key"),
              "Whether key is stored.", {
                  require_str(a[0], "key");
                  handle params = extension_params_of(self);
                  return py_bool(dict_contains(params, a[0]));
              })

ZARN_PYMETHOD(py_segment_remove_extension_param, "remove_extension_param", ("key"),
              "Removes key and returns its value (None when absent).", {
                  require_str(a[0], "key");
                  return dict_pop(extension_params_of(self), a[0]);
              })

ZARN_PYMETHOD(py_segment_update_extension_params, "update_extension_params", ("params"),
              "Stores every entry of params, overwriting.", {
                  if (!is_exact_dict(a[0])) throw_type_error("params must be a dict");
                  object params = nb::borrow(extension_params_of(self));
                  if (PyDict_Update(params.ptr(), a[0]) < 0) throw_py();
                  return none();
              })

ZARN_PYMETHOD(py_segment_get_last_statement, "get_last_statement", (),
              "The statement at end_stmt_index - 1 of the block, or None.",
              { return segment_last_statement(self); })

ZARN_PYMETHOD(py_segment_set_sub_segments, "set_sub_segments", ("sub_segments"),
              "Takes the list itself as sub_segments and becomes each element's parent.", {
                  segment_set_sub_segments(self, a[0]);
                  return none();
              })

ZARN_PYMETHOD(py_segment_add_sub_segment, "add_sub_segment", ("sub_segment", "prev=None"),
              "Links sub_segment after prev (if given), appends it and becomes its parent.", {
                  segment_add_sub(self, a[0], arg_or_none(a[1]));
                  return none();
              })

ZARN_PYMETHOD(py_segment_add_variable_defined, "add_variable_defined", ("var"),
              "Records a definition; the first one per name stays.", {
                  segment_add_variable_defined(self, a[0]);
                  return none();
              })

ZARN_PYMETHOD(py_segment_remove_variable_defined, "remove_variable_defined", ("var"),
              "Removes the definition, which must be this very record.", {
                  segment_remove_variable_defined(self, a[0]);
                  return none();
              })

ZARN_PYMETHOD(py_segment_add_variable_use, "add_variable_use", ("var"),
              "Records a use; the first one per name stays.", {
                  segment_add_variable_use(self, a[0]);
                  return none();
              })

ZARN_PYMETHOD(py_segment_set_prev_segment, "set_prev_segment", ("prev_segment"),
              "Links the previous segment and takes over its pending await result.", {
                  segment_set_prev(self, a[0]);
                  return none();
              })

ZARN_PYMETHOD(py_segment_is_control_flow_segment, "is_control_flow_segment", (),
              "Whether the segment has sub-segments.",
              { return py_bool(segment_is_control_flow(self)); })

ZARN_PYMETHOD(py_segment_is_parent_of, "is_parent_of", ("parent"),
              "Whether this segment's parent has the segment_id of the given one.",
              { return py_bool(segment_is_parent_of(self, a[0])); })

ZARN_PYMETHOD(py_segment_sub_segment_has_await, "sub_segment_has_await", (),
              "Whether a direct sub-segment has has_await set.",
              { return py_bool(segment_sub_has_await(self)); })

// Segment.create(segment_id, statement_block_node, start_stmt_index, end_stmt_index, context)
ZARN_PYCLASSMETHOD(py_segment_create, "create",
                   ("segment_id", "statement_block_node", "start_stmt_index", "end_stmt_index", "context"),
                   "A new segment over [start_stmt_index, end_stmt_index) of a block; context is ignored.", {
                       object id = to_int(a[0], "segment_id");
                       object start = to_int(a[2], "start_stmt_index");
                       object end = to_int(a[3], "end_stmt_index");
                       return new_segment(id, a[1], start, end);
                   })

MethodTable segment_methods{
    py_segment_set_extension_param, py_segment_get_extension_param, py_segment_has_extension_param,
    py_segment_remove_extension_param, py_segment_update_extension_params, py_segment_get_last_statement,
    py_segment_set_sub_segments, py_segment_add_sub_segment, py_segment_add_variable_defined,
    py_segment_remove_variable_defined, py_segment_add_variable_use, py_segment_set_prev_segment,
    py_segment_is_control_flow_segment, py_segment_is_parent_of, py_segment_sub_segment_has_await, py_segment_create
};

// ---------------------------------------------------------------------------
// VariablePath

Py_ssize_t path_length(PyObject *self) {
    // Besides len(), this decides the truth value of a path, since Python falls back on the
    // length. The truthy(path) tests before a path is stored rely on it: a path without segments
    // is false. A failed length returns -1 with the Python error set, as the slot protocol
    // requires.
    PyObject *segments = record_slots(self)[Path::segments];
    return segments ? PyObject_Length(segments) : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// PausemapInfo

void info_add_variable(handle info, handle var, handle path) {
    // Collects the paths of one variable name under a single record. With x defined in segment 1
    // and used in segment 3, the record ends up with the paths [1] and [1, 2, 3] if the walk back
    // passes segment 2. update_promotion_type later reads them and keeps the strongest class.
    state->VarDefinition.expect(var, "var");
    object name = nb::borrow(field(var, VarDef::var_name));
    object promotions = nb::borrow(dict_field(info, Info::variable_promotions, "PausemapInfo.variable_promotions"));
    // Borrowing a null pointer gives an empty object, so a missing name and a failed lookup both
    // arrive in the branch below, where the error indicator separates them.
    object record = nb::borrow(PyDict_GetItemWithError(promotions.ptr(), name.ptr()));
    if (!record.ptr()) {
        if (PyErr_Occurred()) throw_py();
        record = state->VariablePromotionInfo.make();
        set_field(record, Promo::variable_name, name);
        // The class stays empty until update_promotion_type has seen the paths, so
        // get_member_variables and get_header_variables leave the variable out before then.
        set_field(record, Promo::promotion_type, state->s_empty);
        // The node, initialiser, symbol and type come from the first definition or use met for the
        // name. Later calls add paths and do not touch these fields.
        set_field(record, Promo::ir_node, field(var, VarDef::node));
        set_field(record, Promo::init_expr, field(var, VarDef::init_expr));
        // Held because the attribute lookup for type_info can run Python code, which might
        // otherwise drop the last reference to the symbol.
        object symbol = nb::borrow(field(var, VarDef::symbo));
        set_field(record, Promo::symbol, symbol);
        set_field(record, Promo::type_info, getattr(symbol, ir::name::type_info));
        // Stored only when complete: if reading type_info raises, the dict does not keep a
        // half-filled record under this name.
        dict_set(promotions, name, record);
    }
    // The dict is reachable from Python, so an entry found there may be of another type. It must
    // be checked before its slots are read by index.
    state->VariablePromotionInfo.expect(record, "variable_promotions value");
    // None or an empty path still creates the record above but adds nothing to paths.
    // determine_promotion_type can thus count on at least one segment in paths added here, as long
    // as they are not changed afterwards.
    if (!is_none(path) && truthy(path))
        list_append(list_field(record, Promo::paths, "VariablePromotionInfo.paths"), path);
}

namespace {

// Goes through a snapshot of the values because the comparison may run Python code that changes
// the dict. Dicts keep insertion order, so the names come out in the order in which their records
// were created.
object names_of_type(handle info, handle type) {
    object promotions = nb::borrow(dict_field(info, Info::variable_promotions, "PausemapInfo.variable_promotions"));
    object result = steal_or_throw(PyList_New(0));
    object records = steal_or_throw(PyDict_Values(promotions.ptr()));
    for_each_item(records, [&](handle record) {
        state->VariablePromotionInfo.expect(record, "variable_promotions value");
        if (equals(field(record, Promo::promotion_type), type))
            list_append(result, field(record, Promo::variable_name));
    });
    return result;
}

ZARN_PYMETHOD(py_info_get_member_variables, "get_member_variables", (),
              "Names of the variables classified \"member\", in promotion order.",
              { return names_of_type(self, state->s_member); })

ZARN_PYMETHOD(py_info_get_header_variables, "get_header_variables", (),
              "Names of the variables classified \"header\", in promotion order.",
              { return names_of_type(self, state->s_header); })

ZARN_PYMETHOD(py_info_add_variable, "add_variable", ("var", "path"),
              "Creates or extends the promotion record of var.var_name with path.", {
                  info_add_variable(self, a[0], a[1]);
                  return none();
              })

MethodTable info_methods{py_info_get_member_variables, py_info_get_header_variables, py_info_add_variable};

}  // namespace

// ---------------------------------------------------------------------------
// AnalysisContext

namespace {

handle control_flow_stack(handle ctx) {
    return list_field(ctx, Ctx::control_flow_stack, "AnalysisContext.control_flow_stack");
}

// The innermost frame whose frame_type equals `type`, or None.
object innermost_frame(handle ctx, handle type) {
    // Frames are appended at the end, so the search runs from the last index down. For [loop, try,
    // loop] a search for a loop returns the frame at index 2; for [loop, try] it returns the one
    // at index 0.
    object stack = nb::borrow(control_flow_stack(ctx));
    for (Py_ssize_t i = PyList_GET_SIZE(stack.ptr()) - 1; i >= 0; --i) {
        if (i >= PyList_GET_SIZE(stack.ptr())) continue;  // shrunk by a comparison
        object frame =
            nb::borrow(state->ControlFlowFrame.expect(PyList_GET_ITEM(stack.ptr(), i), "control_flow_stack item"));
        // The comparison may run Python code that alters the stack. The frame is held above so
        // that it outlives such a change, and the size is tested again on each turn for the same
        // reason.
        if (equals(field(frame, Frame::frame_type), type)) return frame;
    }
    return none();
}

}  // namespace

// A try frame further in does not hide the loop: inside a try within a loop body this still
// returns the loop's frame.
object context_loop_frame(handle ctx) {
    return innermost_frame(ctx, state->s_loop);
}
object context_try_frame(handle ctx) {
    return innermost_frame(ctx, state->s_try);
}

// The frame is filled in completely before it is appended, so a try_block_info of the wrong type
// raises with the stack unchanged. Each push needs a matching context_pop, or later statements are
// taken to lie inside this loop or try.
void context_push(handle ctx, handle frame_type, handle node, handle block_segment, handle loop_type,
                  handle try_block_info) {
    object frame = state->ControlFlowFrame.make();
    set_field(frame, Frame::frame_type, frame_type);
    set_field(frame, Frame::node, node);
    set_field(frame, Frame::block_segment, block_segment);
    set_field(frame, Frame::loop_type, loop_type);
    if (!is_none(try_block_info)) {
        state->TryBlockInfo.expect(try_block_info, "try_block_info");
        // The id is copied into the frame so that get_current_try_block_id can read it without
        // going through the info record.
        set_field(frame, Frame::try_block_id, field(try_block_info, TryInfo::try_block_id));
    }
    set_field(frame, Frame::try_block_info, try_block_info);
    list_append(control_flow_stack(ctx), frame);
}

object context_pop(handle ctx) {
    object stack = nb::borrow(control_flow_stack(ctx));
    Py_ssize_t n = PyList_GET_SIZE(stack.ptr());
    if (n == 0) return none();
    // The reference is taken before the slice is deleted; the list may hold the last one, and the
    // frame would then be freed before it could be returned.
    object frame = nb::borrow(PyList_GET_ITEM(stack.ptr(), n - 1));
    // A null replacement deletes the range: with three frames it removes [2, 3), the innermost
    // one.
    if (PyList_SetSlice(stack.ptr(), n - 1, n, nullptr) < 0) throw_py();
    return frame;
}

namespace {

ZARN_PYMETHOD(py_ctx_reset_statement_flags, "reset_statement_flags", (),
              "Clears should_split and next_index before a statement's handlers.", {
                  set_field(self, Ctx::should_split, Py_False);
                  set_field(self, Ctx::next_index, Py_None);
                  return none();
              })

ZARN_PYMETHOD(py_ctx_set_current_statement, "set_current_statement", ("stmt", "stmt_index", "current_segment"),
              "Sets current_stmt, current_stmt_index and current_segment.", {
                  if (!PyLong_Check(a[1])) throw_type_error("stmt_index must be an integer");
                  set_field(self, Ctx::current_stmt, a[0]);
                  set_field(self, Ctx::current_stmt_index, a[1]);
                  set_field(self, Ctx::current_segment, a[2]);
                  return none();
              })

ZARN_PYMETHOD(py_ctx_push_loop, "push_loop", ("node", "loop_type", "block_segment"),
              "Pushes a loop frame.", {
                  require_str(a[1], "loop_type");
                  context_push(self, state->s_loop, a[0], a[2], a[1], Py_None);
                  return none();
              })

ZARN_PYMETHOD(py_ctx_push_try, "push_try", ("node", "try_block_info", "block_segment"),
              "Pushes a try frame.", {
                  state->TryBlockInfo.expect(a[1], "try_block_info");
                  context_push(self, state->s_try, a[0], a[2], Py_None, a[1]);
                  return none();
              })

ZARN_PYMETHOD(py_ctx_pop_control_flow, "pop_control_flow", (),
              "Removes and returns the innermost frame (None when there is none).",
              { return context_pop(self); })

ZARN_PYMETHOD(py_ctx_current_loop_frame, "current_loop_frame", (),
              "The innermost loop frame, or None.",
              { return context_loop_frame(self); })

ZARN_PYMETHOD(py_ctx_current_try_frame, "current_try_frame", (),
              "The innermost try frame, or None.",
              { return context_try_frame(self); })

ZARN_PYMETHOD(py_ctx_is_in_loop, "is_in_loop", (),
              "Whether a loop frame is on the stack.",
              { return py_bool(!is_none(context_loop_frame(self))); })

// A field of an innermost frame, or None without such a frame.
object frame_field(handle frame, size_t i) {
    // Takes a reference of its own, which the callers need because the frame they pass is a
    // temporary that goes away at the end of their return statement.
    return nb::borrow(is_none(frame) ? handle(Py_None) : field(frame, i));
}

ZARN_PYMETHOD(py_ctx_get_current_try_block_id, "get_current_try_block_id", (),
              "try_block_id of the innermost try frame, or None.",
              { return frame_field(context_try_frame(self), Frame::try_block_id); })

ZARN_PYMETHOD(py_ctx_get_current_loop_type, "get_current_loop_type", (),
              "loop_type of the innermost loop frame, or None.",
              { return frame_field(context_loop_frame(self), Frame::loop_type); })

}  // namespace

// Shared with the analyzer: has_finally of the innermost try frame's record.
object context_try_has_finally(handle ctx) {
    // Only the innermost try is asked. An inner try without a finally part answers for itself even
    // when an outer one has such a part.
    object frame = context_try_frame(ctx);
    if (is_none(frame)) return py_bool(false);
    object info = nb::borrow(field(frame, Frame::try_block_info));
    if (is_none(info)) return py_bool(false);
    state->TryBlockInfo.expect(info, "ControlFlowFrame.try_block_info");
    // Handed back as stored, without conversion to bool, so a caller in C++ still has to apply a
    // truth test.
    return nb::borrow(field(info, TryInfo::has_finally));
}

namespace {

ZARN_PYMETHOD(py_ctx_get_current_try_has_finally, "get_current_try_has_finally", (),
              "has_finally of the innermost try frame's record, else False.",
              { return context_try_has_finally(self); })

MethodTable context_methods{
    py_ctx_reset_statement_flags, py_ctx_set_current_statement, py_ctx_push_loop, py_ctx_push_try,
    py_ctx_pop_control_flow, py_ctx_current_loop_frame, py_ctx_current_try_frame, py_ctx_is_in_loop,
    py_ctx_get_current_try_block_id, py_ctx_get_current_try_has_finally, py_ctx_get_current_loop_type
};

}  // namespace

// ---------------------------------------------------------------------------
// Context state preserver

namespace {

// Context field and the preserver field that keeps it, in restore order.
constexpr std::pair<size_t, size_t> kPreserved[] = {
    {Ctx::should_split, Saved::saved_should_split},       {Ctx::next_index, Saved::saved_next_index},
    {Ctx::current_stmt, Saved::saved_current_stmt},       {Ctx::current_stmt_index, Saved::saved_current_stmt_index},
    {Ctx::current_segment, Saved::saved_current_segment},
};

// Saves the values the context has at this moment; the saved references keep the old statement and
// segment alive until they are written back. The type check raises before any field is copied.
void capture_context(handle saved, handle ctx) {
    set_field(saved, Saved::context, state->AnalysisContext.expect(ctx, "context"));
    for (auto [from, to] : kPreserved) set_field(saved, to, field(ctx, from));
}

// Never raises: also runs while an exception leaves the guarded scope.
void restore_context(handle saved) {
    // A context of the wrong type is passed over silently, because an exception leaving
    // ~ContextState would terminate the process.
    object ctx = nb::borrow(field(saved, Saved::context));
    if (!state->AnalysisContext.is(ctx)) return;
    // Reads the same table as capture_context with the roles of each pair swapped, so a field
    // added to kPreserved is both saved and restored.
    for (auto [to, from] : kPreserved) set_field(ctx, to, field(saved, from));
}

}  // namespace

// If the capture throws, the object was never constructed and its destructor does not run, so
// nothing is written back to a context that was not fully saved.
ContextState::ContextState(handle ctx) : saved_(state->ContextStatePreserver.make()) {
    capture_context(saved_, ctx);
}

// Runs on every way out of the scope, including an exception. Nested guards on one context unwind
// from the inside out, so the outermost saved values are the ones that remain.
ContextState::~ContextState() {
    restore_context(saved_);
}

namespace {

// The state is captured when the object is created, not in __enter__, so changes made between
// construction and the with block are undone on exit too.
PyObject *preserver_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    return guarded([&]() -> PyObject * {
        static const char *keywords[] = {"context", nullptr};
        PyObject *ctx = nullptr;
        // One required argument; the parsed pointer is borrowed from the call's arguments and
        // stays valid for the length of this call.
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_ContextStatePreserver", const_cast<char **>(keywords), &ctx))
            throw_py();
        object self = alloc_record(type);
        capture_context(self, ctx);
        // Until this point self owns the new record, so a failed capture frees it. release() then
        // passes that reference to the caller.
        return self.release().ptr();
    });
}

ZARN_PYMETHOD(py_preserver_enter, "__enter__", (), "",
              { return nb::borrow(self); })

ZARN_PYMETHOD(py_preserver_exit, "__exit__", ("exc_type=None", "exc_value=None", "traceback=None"),
              "Writes the saved fields back into the context.", {
                  restore_context(self);
                  return none();  // never swallows the exception
              })

MethodTable preserver_methods{py_preserver_enter, py_preserver_exit};

// ---------------------------------------------------------------------------
// Record layouts, in the order the module creates them

RecordSpec var_definition_spec{
    "zarn.analysis.pausemap.VarDefinition",
    "One definition or use of a local variable, recorded in a segment.",
    VarDef::fields(),
};

RecordSpec segment_spec{
    "zarn.analysis.pausemap.Segment",
    "A half-open range of the statements of one block, cut at suspension points.",
    Seg::fields(),
    segment_methods.defs(),
};

// The two null entries stand where other specs give their method table and their constructor. The
// length slot after them gives the path its len() and its truth value.
RecordSpec variable_path_spec{
    "zarn.analysis.pausemap.VariablePath",
    "A chain of segments from the one defining a variable to one using it.",
    Path::fields(),
    nullptr,
    nullptr,
    {{Py_sq_length, reinterpret_cast<void *>(path_length)}},
};

RecordSpec promotion_info_spec{
    "zarn.analysis.pausemap.VariablePromotionInfo",
    "The classification of one variable: \"local\", \"header\" or \"member\".",
    Promo::fields(),
};

RecordSpec try_block_info_spec{
    "zarn.analysis.pausemap.TryBlockInfo",
    "One try statement that contains an await.",
    TryInfo::fields(),
};

RecordSpec frame_spec{
    "zarn.analysis.pausemap.ControlFlowFrame",
    "One loop or try body under analysis.",
    Frame::fields(),
};

RecordSpec context_spec{
    "zarn.analysis.pausemap.AnalysisContext",
    "The state shared by the statement handlers of one analysis.",
    Ctx::fields(),
    context_methods.defs(),
};

RecordSpec info_spec{
    "zarn.analysis.pausemap.PausemapInfo",
    "The coroutine state analysis of one async function.",
    Info::fields(),
    info_methods.defs(),
};

RecordSpec preserver_spec{
    "zarn.analysis.pausemap._ContextStatePreserver",
    "Scope guard that restores a context's per-statement fields on exit.",
    Saved::fields(),
    preserver_methods.defs(),
    preserver_new,
};

}  // namespace

void define_records(handle module, State &s) {
    // The specs are static, while the factory is known only once the module state exists. It has
    // to be in place before the Segment class is built from the spec below.
    segment_spec.fields[Seg::statement_block_node].factory = s.get_default_ir_node;
    // Fills the slot in the state first and then registers the class under its name. The rest of
    // the code reaches the classes through these slots, so records can be made or checked only
    // after this has run.
    auto define = [&](RecordClass &slot, RecordSpec &spec) {
        slot = make_record_type(module, spec);
        s.define(slot.name, slot.type);
    };
    define(s.VarDefinition, var_definition_spec);
    define(s.Segment, segment_spec);
    define(s.VariablePath, variable_path_spec);
    define(s.VariablePromotionInfo, promotion_info_spec);
    define(s.TryBlockInfo, try_block_info_spec);
    define(s.ControlFlowFrame, frame_spec);
    define(s.AnalysisContext, context_spec);
    define(s.PausemapInfo, info_spec);
    define(s.ContextStatePreserver, preserver_spec);
}

// ---------------------------------------------------------------------------
// Module functions

bool is_loop_statement(handle stmt) {
    // Callers pass the result of segment_last_statement, which may be None, so an absent statement
    // is simply not a loop. determine_promotion_type uses a true answer to make a variable a
    // member.
    if (!present(stmt)) return false;
    return ir::is(stmt, ir::Kind::IRWhile) || ir::is(stmt, ir::Kind::IRForEach) || ir::is(stmt, ir::Kind::IRForRange);
}

// Asks about the kind of statement, whereas segment_is_control_flow asks about sub-segments. The
// two can differ, for instance for an "if" that was not divided or for a try that was.
bool is_control_flow_statement(handle stmt) {
    if (!present(stmt)) return false;
    return ir::is(stmt, ir::Kind::IRIf) || is_loop_statement(stmt);
}

namespace {

// What a scan counts as an await: awaits only, or every suspension point;
// a yield suspends the function analysed only outside its nested scopes.
enum class Counts { Awaits, Suspensions, NestedScopeSuspensions };

// The scan of one node and everything below it: whether an await lies there,
// and if not, the break and continue statements that no loop below the node
// encloses. Statement blocks are remembered in the cache.
FlowScan scan_node(handle n, FlowCache *cache, Counts counts);

// Folds the scans of a node's children, up to the first await.
FlowScan scan_children(handle node, bool loop, FlowCache *cache, Counts counts) {
    // With loop set, the break and continue statements found below belong to the node being
    // scanned and are left out of its result. For "while c: if d: break" the "if" reports
    // has_break and the "while" does not.
    FlowScan scan;
    object seq = ir::children(node);
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
        object child = nb::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), i));
        if (is_none(child)) continue;
        FlowScan below = scan_node(child, cache, counts);
        // The flags gathered so far are dropped, so the result does not depend on whether a break
        // stood before or after the await, and the remaining children are not scanned.
        if (below.has_await) return {true, false, false};
        if (loop) continue;
        scan.has_break |= below.has_break;
        scan.has_continue |= below.has_continue;
    }
    return scan;
}

FlowScan scan_node(handle n, FlowCache *cache, Counts counts) {
    RecursionGuard guard(kWhere);
    using K = ir::Kind;
    const K kind = ir::kind_of(n);
    // Only statement blocks are remembered. The key is the node without the counting mode, so an
    // entry answers for the mode it was scanned in, and one cache must not be shared between plain
    // and async scans.
    const bool remembered = cache && kind == K::IRStmtBlock;
    if (remembered) {
        auto found = cache->found.find(n.ptr());
        if (found != cache->found.end()) return found->second;
    }
    // True for both suspension modes; the constructs below that suspend without an explicit await
    // are recognised only then. In the plain mode they are ordinary nodes whose children are
    // scanned.
    const bool async = counts != Counts::Awaits;
    FlowScan scan;
    switch (kind) {
        case K::IRAwait:
            return {true, false, false};
        case K::IRAsyncWith:
            if (async) return {true, false, false};
            scan = scan_children(n, false, cache, counts);
            break;
        case K::IRComprehension:
            if (async && ir::has_async_generator(n)) return {true, false, false};
            scan = scan_children(n, false, cache, counts);
            break;
        case K::IRGenericNode:
            // Tests for the exact mode, not for async: below a nested function or lambda the mode
            // has changed, so a yield there does not count, while an await there still does.
            if (counts == Counts::Suspensions && ir::is_yield(n)) return {true, false, false};
            scan = scan_children(n, false, cache, counts);
            break;
        case K::IRFunctionNode:
        case K::IRMethodNode:
        case K::IRLambda:
        case K::IRClassNode:
            // The plain mode is passed on unchanged; the other two become the nested one, which
            // stays in force for everything below, however deep.
            scan = scan_children(n, false, cache, async ? Counts::NestedScopeSuspensions : counts);
            break;
        case K::IRForEach:
            // An "async for" suspends in its own iteration and so ends the scan even with an empty
            // body. Without the attribute the loop is taken as a plain one and handled like the
            // others below.
            if (async && truthy(getattr_or(n, ir::name::is_async, Py_False))) return {true, false, false};
            [[fallthrough]];
        case K::IRForRange:
        case K::IRWhile:
            scan = scan_children(n, true, cache, counts);
            break;
        default:
            scan = scan_children(n, false, cache, counts);
            // Added after the children are scanned, since the assignment above overwrites scan. A
            // break or continue reports itself here, and the nearest loop above it discards the
            // flag.
            scan.has_break |= kind == K::IRBreak;
            scan.has_continue |= kind == K::IRContinue;
            break;
    }
    // Restores the one form used for a node with an await, in case the line for break or continue
    // has just set a flag beside it.
    if (scan.has_await) scan = {true, false, false};
    if (remembered) {
        cache->found.emplace(n.ptr(), scan);
        // The cache finds nodes by address. Holding a reference keeps the node alive, so its
        // address cannot be reused by another node and match a stale entry.
        cache->held.push_back(nb::borrow(n));
    }
    return scan;
}

}  // namespace

// Scans the children of node, not node itself. Passing the statement "while c: break" therefore
// reports has_break, though the same loop below another node would hide it. Likewise, an "async
// for" passed here is not counted for its own suspension, only for what its children contain.
FlowScan analyze_control_flow_node(handle node, FlowCache *cache, bool async) {
    return scan_children(node, false, cache, async ? Counts::Suspensions : Counts::Awaits);
}

void walk_segment(handle seg, handle callback) {
    // The root is checked before the callback is first called. What the callback returns is not
    // used, so it cannot stop the walk by returning a value.
    visit_tree(as_segment(seg, "seg"), [&](handle s) { call(callback, {s}); });
}

namespace {

ZARN_PYMETHOD(py_is_loop_statement, "is_loop_statement", ("stmt"),
              "Whether stmt is an IRWhile, IRForEach or IRForRange.",
              { return py_bool(is_loop_statement(a[0])); })

ZARN_PYMETHOD(py_is_control_flow_statement, "is_control_flow_statement", ("stmt"),
              "Whether stmt is an IRIf or a loop (a try statement is not).",
              { return py_bool(is_control_flow_statement(a[0])); })

ZARN_PYMETHOD(py_analyze_control_flow_node, "analyze_control_flow_node", ("node"),
              "(has_await, has_break, has_continue) of a statement's children; the flags are dropped once an await is "
              "met.", {
                  FlowScan scan = analyze_control_flow_node(a[0]);
                  return steal_or_throw(PyTuple_Pack(3, scan.has_await ? Py_True : Py_False,
                                                     scan.has_break ? Py_True : Py_False,
                                                     scan.has_continue ? Py_True : Py_False));
              })

ZARN_PYMETHOD(py_has_awiat_in_node, "has_awiat_in_node", ("node"),
              "Whether an await lies below node.",
              { return py_bool(analyze_control_flow_node(a[0]).has_await); })

ZARN_PYMETHOD(py_walk_segment, "walk_segment", ("seg", "cb"),
              "Calls cb on seg, then on its sub-segments depth-first.", {
                  walk_segment(a[0], a[1]);
                  return none();
              })

MethodTable module_functions{{
    py_is_loop_statement, py_is_control_flow_statement, py_analyze_control_flow_node, py_has_awiat_in_node,
    py_walk_segment
}, "$module"};

}  // namespace

void define_functions(State &s) {
    s.define_functions(module_functions.defs());
}

}  // namespace zarn::pausemap
