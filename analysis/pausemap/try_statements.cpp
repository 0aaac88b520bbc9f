// Try statements.
#include "analysis/pausemap/analyzer.hpp"

namespace zarn::pausemap {
namespace {

// Cuts a try statement that suspends into segments for its body, handlers, else and finally parts.
// handle_try describes the statement in a TryBlockInfo, keeps a try frame on the context for the
// body alone, and hands the parts to handle_sub_stmt_block in source order. Handlers and the else
// part follow the body's segment. propagate_try_info passes try ids down a segment tree and fills
// only what is still undecided, so values set by an inner try survive.
void propagate_try_info(handle seg, handle try_block_id, bool has_finally, handle finally_try_block_id,
                        bool finally_has_finally, SeenSegments &seen) {
    RecursionGuard guard(kWhere);
    seen.enter(seg);
    if (is_none(field(seg, Seg::try_block_id))) {
        set_field(seg, Seg::try_block_id, try_block_id);
        set_field(seg, Seg::has_finally, py_bool(has_finally));
    }
    if (!truthy(field(seg, Seg::finally_try_block_id_set)) && !is_none(finally_try_block_id)) {
        set_field(seg, Seg::finally_try_block_id, finally_try_block_id);
        set_field(seg, Seg::finally_has_finally, py_bool(finally_has_finally));
    }
    for_each_sub_segment(seg, [&](handle sub) {
        // A sub-segment with both parts decided ends the descent, and its own subtree stays
        // untouched. One with a single part decided is still entered to fill in the other.
        if (!is_none(field(sub, Seg::try_block_id)) && truthy(field(sub, Seg::finally_try_block_id_set))) return;
        propagate_try_info(sub, try_block_id, has_finally, finally_try_block_id, finally_has_finally, seen);
    });
}

}  // namespace

void Analyzer::handle_try(handle ctx) {
    object stmt = nb::borrow(field(ctx, Ctx::current_stmt));
    if (assertions_enabled() && !(present(field(ctx, Ctx::current_segment)) && present(field(ctx, Ctx::info))))
        throw_assertion(stmt.ptr());
    if (!ir::is(stmt, ir::Kind::IRTryExcept) || !scan_suspensions(stmt, &flow_cache_).has_await) return;
    // A clause's type and name go to its handler's block, unless a type
    // suspends: the try statement's segment keeps them then.
    const bool entries_moved = !handler_types_suspend(stmt);
    // collect_try reads this back through cut_of: without a record it walks the handlers whole,
    // and with false it still collects each clause's type and name itself.
    note_cut(stmt, entries_moved);

    object current = nb::borrow(as_segment(field(ctx, Ctx::current_segment), "context.current_segment"));
    object body = getattr(stmt, ir::name::body);
    if (assertions_enabled() && !present(body)) throw_assertion("try 不可能没有 body");
    object handlers = getattr(stmt, ir::name::handlers);
    object orelse = getattr(stmt, ir::name::orelse);
    object finalbody = getattr(stmt, ir::name::finalbody);
    const bool has_finally = present(finalbody);

    object try_seg = current;
    // A finally part needs the rest of the try grouped in a segment of its own, to stand before
    // it. If the current segment ends at 4, the new one covers 4 to 5, just the try statement.
    if (has_finally) {
        object start = int_plus(field(current, Seg::end_stmt_index), 0);
        object block = nb::borrow(field(current, Seg::statement_block_node));
        object id = new_segment_id();
        try_seg = make_segment(id, block, start, int_plus(start, 1));
        segment_set_param(try_seg, state->s_control_flow_node, stmt, false);
    }

    // Read before the push below, so that it finds the enclosing try and not this one.
    object try_frame = context_try_frame(ctx);
    object info = state->TryBlockInfo.make();
    set_field(info, TryInfo::try_block_id, new_try_block_id());
    set_field(info, TryInfo::try_node, stmt);
    set_field(info, TryInfo::has_finally, py_bool(has_finally));
    set_field(info, TryInfo::has_else, py_bool(present(orelse)));
    set_field(info, TryInfo::has_except_handlers, py_bool(present(handlers)));
    set_field(info, TryInfo::parent_try_body_segment,
              is_none(try_frame) ? handle(Py_None) : field(try_frame, Frame::block_segment));
    set_field(info, TryInfo::in_loop, py_bool(!is_none(context_loop_frame(ctx))));
    object record = nb::borrow(field(ctx, Ctx::info));
    if (present(record)) {
        handle try_blocks =
            list_field(state->PausemapInfo.expect(record, "context.info"), Info::try_blocks, "PausemapInfo.try_blocks");
        list_append(try_blocks, info);
    }

    // The frame needs a block segment before the body's wrapper exists. The id -1 draws nothing
    // from the counter, and open_wrapper puts the real wrapper in its place.
    object placeholder = create_segment(py_long(-1), body, 0, statement_count(body));
    context_push(ctx, state->s_try, stmt, placeholder, Py_None, info);
    object body_seg =
        handle_sub_stmt_block(body, try_seg, ctx, Py_None, state->s_try_body, stmt, info, Py_None, Py_None);
    object try_subs = nb::borrow(sub_segments_of(try_seg));
    const Py_ssize_t n_subs = PyList_GET_SIZE(try_subs.ptr());
    // A body without an await was merged: its single segment, last under the
    // try segment, then stands for the body.
    if (is_none(body_seg) && n_subs > 0) body_seg = nb::borrow(PyList_GET_ITEM(try_subs.ptr(), n_subs - 1));
    if (assertions_enabled()) {
        object last = nb::borrow(n_subs > 0 ? handle(PyList_GET_ITEM(try_subs.ptr(), n_subs - 1)) : handle(Py_None));
        if (is_none(body_seg) || is_none(last) ||
            !equals(field(body_seg, Seg::segment_id), field(last, Seg::segment_id)))
            throw_assertion();
    }
    // The handlers, else and finally parts are outside the protection of this try's body, so
    // close_wrapper must see the enclosing try frame for them.
    context_pop(ctx);

    if (!is_none(handlers)) {
        object items = steal_or_throw(PySequence_Fast(handlers.ptr(), "handlers must be a sequence"));
        for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(items.ptr()); ++k) {
            object handler = nb::borrow(PySequence_Fast_GET_ITEM(items.ptr(), k));
            object handler_body = getattr(handler, ir::name::body);
            // A skipped handler still uses up its index: if only handlers 0 and 2 have bodies,
            // they are recorded as 0 and 2.
            if (!present(handler_body)) continue;
            // Lets first_segment tell a merged handler body, which adds an entry, from an empty
            // one, which adds none.
            const Py_ssize_t before = PyList_GET_SIZE(sub_segments_of(try_seg).ptr());
            object wrapper = handle_sub_stmt_block(handler_body, try_seg, ctx, body_seg, state->s_except_handler, stmt,
                                                   info, body_seg, py_long(k));
            // The clause's type and name come after the body, at the handler's entry.
            if (entries_moved)
                file_entry(first_segment(wrapper, try_seg, before), current,
                           [&](handle seg) { collect_handler_entry(handler, seg, false); });
        }
    }
    if (present(orelse))
        handle_sub_stmt_block(orelse, try_seg, ctx, body_seg, state->s_else, stmt, info, body_seg, Py_None);
    if (has_finally) {
        // Attached once its parts are in place and ahead of the finally block. Without a finally
        // part try_seg is the current segment itself and must not be added to it.
        segment_add_sub(current, try_seg, Py_None);
        handle_sub_stmt_block(finalbody, current, ctx, Py_None, state->s_finally, stmt, info, body_seg, Py_None);
    }
    if (segment_sub_has_await(current)) set_true(ctx, Ctx::should_split);
}

// Starts each walk with a fresh record of the segments entered, shared by the whole recursion.
void propagate_try_info(handle seg, handle try_block_id, bool has_finally, handle finally_try_block_id,
                        bool finally_has_finally) {
    SeenSegments seen;
    propagate_try_info(seg, try_block_id, has_finally, finally_try_block_id, finally_has_finally, seen);
}

}  // namespace zarn::pausemap
