// Sub-block segments: a nested block's wrapper, its cut, and its merge.
#include "analysis/pausemap/analyzer.hpp"

namespace zarn::pausemap {
namespace {

// Turns a nested statement block into segments under its parent segment. handle_sub_stmt_block
// checks the arguments and passes them as one SubBlock to sub_block_body, which opens a wrapper
// segment, cuts the block with analyze_segments and closes the wrapper. If the cut has an await,
// the wrapper joins the parent with the cut segments beneath it and is returned. Otherwise the
// block's single segment takes the wrapper's place, and the caller gets None. The wrapper takes
// its id before the cut, so a merge has to shift the ids below it down by one and give one back.
void lower_segment_ids(handle seg) {
    visit_tree(seg, [](handle s) { set_field(s, Seg::segment_id, int_plus(field(s, Seg::segment_id), -1)); });
}

// A missing value writes no param, and an empty block_type counts as missing. close_wrapper calls
// this for the wrapper and, when the block merges, again for the single segment, because
// inherit_state carries only loop and try state.
void write_block_params(handle seg, handle block_type, handle control_flow_node, handle try_block_info,
                        handle try_body_segment, handle handler_index) {
    if (!is_none(block_type) && PyUnicode_GetLength(block_type.ptr()) > 0)
        segment_set_param(seg, state->s_block_type, block_type, false);
    if (present(control_flow_node)) segment_set_param(seg, state->s_control_flow_node, control_flow_node, false);
    if (present(try_block_info)) segment_set_param(seg, state->s_try_block_info, try_block_info, false);
    if (present(try_body_segment)) segment_set_param(seg, state->s_try_body_segment, try_body_segment, false);
    // Tested against None alone, so that index 0, the first handler, is written like the rest.
    if (!is_none(handler_index)) segment_set_param(seg, state->s_handler_index, handler_index, false);
}

// Copies a wrapper's loop and try state onto a segment that takes its place
// or closes its block.
void inherit_state(handle seg, handle wrapper) {
    if (truthy(field(wrapper, Seg::in_loop))) {
        set_true(seg, Seg::in_loop);
        set_field(seg, Seg::loop_type, field(wrapper, Seg::loop_type));
    }
    // An id and its finally flag travel as a pair; where the wrapper has no id, the segment keeps
    // both of its own values.
    if (!is_none(field(wrapper, Seg::try_block_id))) {
        set_field(seg, Seg::try_block_id, field(wrapper, Seg::try_block_id));
        set_field(seg, Seg::has_finally, field(wrapper, Seg::has_finally));
    }
    if (!is_none(field(wrapper, Seg::finally_try_block_id))) {
        set_field(seg, Seg::finally_try_block_id, field(wrapper, Seg::finally_try_block_id));
        set_field(seg, Seg::finally_has_finally, field(wrapper, Seg::finally_has_finally));
    }
}

}  // namespace

// The else part of a try arrives as s_else and gives TryElse, while s_else_body gives Else. None
// and unlisted text give Other, which close_wrapper handles as neither a loop body nor a part of a
// try.
BlockType classify_block_type(handle block_type) {
    if (is_none(block_type)) return BlockType::Other;
    const std::pair<PyObject *, BlockType> known[] = {
        {state->s_then_body, BlockType::Then},   {state->s_else_body, BlockType::Else},
        {state->s_for_body, BlockType::ForBody}, {state->s_while_body, BlockType::WhileBody},
        {state->s_try_body, BlockType::TryBody}, {state->s_except_handler, BlockType::ExceptHandler},
        {state->s_else, BlockType::TryElse},     {state->s_finally, BlockType::Finally},
    };
    for (auto &[text, type] : known)
        if (PyUnicode_Compare(block_type.ptr(), text) == 0) return type;
    // PyUnicode_Compare returns -1 both for "sorts before" and for failure, so a failure shows
    // only in Python's error indicator.
    if (PyErr_Occurred()) throw_py();
    return BlockType::Other;
}

// Finds where a block just handled begins. A wrapper gives its first sub-segment; without one, the
// merged segment is the last under the parent, provided the parent has grown. With subs_before 2,
// a merged block leaves 3 entries and entry 2 is returned, while an empty block leaves 2 and
// yields a null object, not None. The caller must therefore count the parent's entries before it
// handles the block.
object first_segment(handle wrapper, handle parent, Py_ssize_t subs_before) {
    if (!is_none(wrapper)) {
        handle subs = sub_segments_of(as_segment(wrapper, "wrapper"));
        return PyList_GET_SIZE(subs.ptr()) > 0 ? nb::borrow(PyList_GET_ITEM(subs.ptr(), 0)) : object();
    }
    handle subs = sub_segments_of(parent);
    const Py_ssize_t n = PyList_GET_SIZE(subs.ptr());
    return n > subs_before ? nb::borrow(PyList_GET_ITEM(subs.ptr(), n - 1)) : object();
}

// Overwrites the loop type on each segment visited, unlike propagate_try_info, which keeps values
// already there.
void propagate_in_loop(handle seg, handle loop_type) {
    visit_tree(seg, [&](handle s) {
        set_true(s, Seg::in_loop);
        set_field(s, Seg::loop_type, loop_type);
    });
}


object Analyzer::handle_sub_stmt_block(handle block, handle parent, handle ctx, handle prev, handle block_type,
                                       handle control_flow_node, handle try_block_info, handle try_body_segment,
                                       handle handler_index) {
    if (!is_none(block_type) && !is_str(block_type))
        throw_type_error("block_type must be a string or None, not %.100s", Py_TYPE(block_type.ptr())->tp_name);
    object index = optional_int(handler_index, "handler_index");
    BlockType kind = classify_block_type(block_type);
    // Checked before open_wrapper draws a segment id, so a wrong parent uses up no number.
    as_segment(parent, "parent");
    // Lives until sub_block_body has returned or thrown, so it spans the opening, the cut and the
    // closing.
    ContextState saved(ctx);
    return sub_block_body(
        {block, parent, ctx, prev, block_type, kind, control_flow_node, try_block_info, try_body_segment, index});
}

object Analyzer::sub_block_body(const SubBlock &b) {
    const long n_statements = statement_count(b.block);
    object wrapper = open_wrapper(b, n_statements);
    Cut cut = analyze_segments(b.block, b.ctx);
    return close_wrapper(b, wrapper, cut, n_statements);
}

object Analyzer::open_wrapper(const SubBlock &b, long n_statements) {
    object wrapper = make_segment(new_segment_id(), b.block, 0, n_statements);

    // A try body's wrapper replaces the placeholder of its frame before the
    // body is cut, so that try statements nested in it find their parent.
    if (b.kind == BlockType::TryBody) {
        object stack = nb::borrow(list_field(b.ctx, Ctx::control_flow_stack, "AnalysisContext.control_flow_stack"));
        const Py_ssize_t depth = PyList_GET_SIZE(stack.ptr());
        if (depth > 0) {
            object frame = nb::borrow(
                state->ControlFlowFrame.expect(PyList_GET_ITEM(stack.ptr(), depth - 1), "control_flow_stack item"));
            // Only the innermost frame is looked at, and only a try frame is changed. handle_try
            // pushes that frame right before it hands over the body, so the frame on top is the
            // one this body belongs to.
            if (equals(field(frame, Frame::frame_type), state->s_try)) set_field(frame, Frame::block_segment, wrapper);
        }
    }
    return wrapper;
}

object Analyzer::close_wrapper(const SubBlock &b, handle wrapper, Cut &cut, long n_statements) {
    const BlockType kind = b.kind;
    handle block = b.block, parent = b.parent, ctx = b.ctx, prev = b.prev, block_type = b.block_type,
           control_flow_node = b.control_flow_node, try_block_info = b.try_block_info,
           try_body_segment = b.try_body_segment, handler_index = b.handler_index;
    const bool is_loop_body = kind == BlockType::ForBody || kind == BlockType::WhileBody;
    write_block_params(wrapper, block_type, control_flow_node, try_block_info, try_body_segment, handler_index);

    // Loop state.
    if (is_loop_body) {
        set_true(wrapper, Seg::in_loop);
        set_field(wrapper, Seg::loop_type, kind == BlockType::ForBody ? state->s_for : state->s_while);
    } else {
        // A block that is no loop body, such as a branch of an if, is still in a loop when the
        // context has a loop frame, and takes that frame's type.
        object loop_frame = context_loop_frame(ctx);
        if (!is_none(loop_frame)) {
            set_true(wrapper, Seg::in_loop);
            set_field(wrapper, Seg::loop_type, field(loop_frame, Frame::loop_type));
        }
    }

    // Try state: that of the innermost try frame (every other row of the try
    // table comes out equal to it), except for handlers and else parts, which
    // take their own try statement's finally information, and loop bodies,
    // which carry none.
    object try_frame = context_try_frame(ctx);
    object current_id = nb::borrow(is_none(try_frame) ? handle(Py_None) : field(try_frame, Frame::try_block_id));
    object current_finally = context_try_has_finally(ctx);
    object id = current_id, has_finally = current_finally;
    object finally_id = current_id, finally_flag = current_finally;
    // handle_try pops its own frame before it handles these parts, so the current frame is that of
    // the enclosing try. Take try 4 nested in the body of try 3. If 4 has a finally part, its
    // handler gets no try id, and 4 with true as finally information. If it has none, the handler
    // gets 3 as try id, and 4 with false.
    if ((kind == BlockType::ExceptHandler || kind == BlockType::TryElse) && present(try_block_info)) {
        state->TryBlockInfo.expect(try_block_info, "try_block_info");
        if (truthy(field(try_block_info, TryInfo::has_finally))) {
            id = none();
            has_finally = py_bool(false);
        }
        finally_id = nb::borrow(field(try_block_info, TryInfo::try_block_id));
        finally_flag = nb::borrow(field(try_block_info, TryInfo::has_finally));
    } else if (is_loop_body) {
        finally_id = none();
        finally_flag = py_bool(false);
    }
    set_field(wrapper, Seg::try_block_id, id);
    set_field(wrapper, Seg::has_finally, has_finally);
    set_field(wrapper, Seg::finally_try_block_id, finally_id);
    set_field(wrapper, Seg::finally_has_finally, finally_flag);
    // Marks the finally fields as decided even where the id is None, as for loop bodies;
    // propagate_try_info would otherwise fill in an outer id.
    set_true(wrapper, Seg::finally_try_block_id_set);

    const Py_ssize_t n_subs = PyList_GET_SIZE(cut.segments.ptr());
    if (cut.has_await) {
        segment_set_sub_segments(wrapper, cut.segments);
        set_true(wrapper, Seg::has_await);
        // collect_variable stops at a block with this mark, so the variables of a cut block are
        // not filed a second time in the segment around it.
        call_method(block, ir::name::set_extension_param, {ir::name::has_await, Py_True});

        const bool in_loop = truthy(field(wrapper, Seg::in_loop));
        object loop_type = nb::borrow(field(wrapper, Seg::loop_type));
        object wrapper_try_id = nb::borrow(field(wrapper, Seg::try_block_id));
        const bool wrapper_finally = truthy(field(wrapper, Seg::has_finally));
        object wrapper_finally_id = nb::borrow(is_loop_body ? handle(Py_None) : field(wrapper, Seg::finally_try_block_id));
        const bool wrapper_finally_flag = !is_loop_body && truthy(field(wrapper, Seg::finally_has_finally));
        for_each_item(cut.segments, [&](handle seg) {
            if (in_loop) propagate_in_loop(seg, loop_type);
            // Without a try id on the wrapper, its finally information is not passed down either.
            if (!is_none(wrapper_try_id))
                propagate_try_info(seg, wrapper_try_id, wrapper_finally, wrapper_finally_id, wrapper_finally_flag);
        });

        // The list is the wrapper's sub_segments by now: read it afresh.
        const Py_ssize_t n_cut = PyList_GET_SIZE(cut.segments.ptr());
        object last = nb::borrow(n_cut > 0 ? PyList_GET_ITEM(cut.segments.ptr(), n_cut - 1) : Py_None);
        if (!is_none(last) && truthy(field(as_segment(last, "sub_segments item"), Seg::has_await)) &&
            present(field(last, Seg::await_result_var))) {
            // An awaited result in the last segment needs a segment after it to be taken up in.
            // This one covers no statements: in a block of 3 its range is 3 to 3.
            object closing = make_segment(new_segment_id(), block, n_statements, n_statements);
            // The closing segment was not in the list during the propagation above, so it gets the
            // loop and try state here.
            inherit_state(closing, wrapper);
            segment_add_sub(wrapper, closing, last);
        }
        segment_add_sub(parent, wrapper, prev);
        set_true(parent, Seg::has_await);
        return nb::borrow(wrapper);
    }

    // Without an await the block merges into its single segment, which takes
    // the wrapper's place and id.
    if (n_subs != 1) {
        if (n_subs == 0) {
            // An empty block has nothing to merge: give the wrapper's id back.
            set_true(parent, Seg::has_await);
            // The empty cut made no segments, so the id drawn in open_wrapper is the one handed
            // back.
            give_back_segment_id();
            return none();
        }
        if (assertions_enabled()) throw_assertion();
    }
    object target = nb::borrow(PyList_GET_ITEM(cut.segments.ptr(), 0));
    write_block_params(target, block_type, control_flow_node, try_block_info, try_body_segment, handler_index);
    inherit_state(target, wrapper);
    // With wrapper id 5, the single segment has 6 and a sub-segment of it 7. They become 5 and 6,
    // which leaves 7 free to be given back below.
    lower_segment_ids(target);
    // Only the merged segment is attached; the wrapper never enters the parent's list.
    segment_add_sub(parent, target, prev);
    set_true(parent, Seg::has_await);
    give_back_segment_id();
    return none();
}

}  // namespace zarn::pausemap
