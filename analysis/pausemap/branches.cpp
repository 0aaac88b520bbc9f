// Branches and loops, and the with and match statements cut like branches.
#include "analysis/pausemap/analyzer.hpp"

namespace zarn::pausemap {

// Cuts branches, loops, with and match statements that contain a suspension into blocks under the
// current segment, and leaves the others whole. Control enters with the context's current
// statement, and a scan of its subtree decides whether there is anything to cut. Loops also push a
// frame and a holder around their body, while with and match statements decide where the names
// bound at entry are filed. The scans share flow_cache_, so a nested statement need not be walked
// again for each statement around it. Both routes finish by asking for a split when
// segment_sub_has_await reports true for the current segment.
void Analyzer::handle_control_flow(handle ctx) {
    object stmt = nb::borrow(field(ctx, Ctx::current_stmt));
    if (assertions_enabled() &&
        !(present(field(ctx, Ctx::current_segment)) && present(field(ctx, Ctx::info)) && present(stmt)))
        throw_assertion();
    if (!is_control_flow_statement(stmt)) {
        handle_block_statement(ctx, stmt);
        return;
    }
    object owner = nb::borrow(stmt);
    FlowScan scan = scan_suspensions(owner, &flow_cache_);
    // Holds its own reference, so the segment stays valid even if the context's field is
    // reassigned while the blocks are cut.
    object current = nb::borrow(as_segment(field(ctx, Ctx::current_segment), "context.current_segment"));
    // With no suspension inside, the statement stays whole and only its jumps are recorded: `if x:
    // break` sets has_break and creates no sub-segment.
    if (!scan.has_await) {
        if (scan.has_break) set_true(current, Seg::has_break);
        if (scan.has_continue) set_true(current, Seg::has_continue);
        return;
    }
    if (ir::is(owner, ir::Kind::IRIf)) {
        object then_body = getattr(owner, ir::name::then_body);
        if (present(then_body))
            handle_sub_stmt_block(then_body, current, ctx, Py_None, state->s_then_body, owner, Py_None, Py_None,
                                  Py_None);
        object else_body = getattr(owner, ir::name::else_body);
        if (present(else_body))
            handle_sub_stmt_block(else_body, current, ctx, Py_None, state->s_else_body, owner, Py_None, Py_None,
                                  Py_None);
    } else if (ir::is(owner, ir::Kind::IRForRange) || ir::is(owner, ir::Kind::IRForEach)) {
        object body = getattr(owner, ir::name::body);
        if (!present(body)) return;
        analyze_loop_body(owner, body, current, ctx, state->s_for, state->s_for_body);
        cut_loop_else(owner, current, ctx);
    } else {
        object body = getattr(owner, ir::name::body);
        if (present(body)) analyze_loop_body(owner, body, current, ctx, state->s_while, state->s_while_body);
        cut_loop_else(owner, current, ctx);
    }
    if (segment_sub_has_await(current)) set_true(ctx, Ctx::should_split);
}

void Analyzer::analyze_loop_body(handle stmt, handle body, handle current, handle ctx, handle loop_type,
                                 handle block_type) {
    // Stands for the whole body in the loop frame, with id -1 and a range from 0 to the statement
    // count, so 0 to 3 for three statements.
    object placeholder = create_segment(py_long(-1), body, 0, statement_count(body));
    context_push(ctx, state->s_loop, stmt, placeholder, loop_type, Py_None);
    // note_later_read queues reads only while this stack is non-empty, so the holder must be in
    // place before the body is cut.
    loop_holders_.push_back(nb::borrow(current));
    handle_sub_stmt_block(body, current, ctx, Py_None, block_type, stmt, Py_None, Py_None, Py_None);
    loop_holders_.pop_back();
    context_pop(ctx);
}

// with, async with and match statements: their blocks are cut like branches
// when a suspension lies in the statement.
void Analyzer::handle_block_statement(handle ctx, handle stmt) {
    using K = ir::Kind;
    const K kind = ir::kind_of(stmt);
    // A match statement has no kind of its own: it arrives as a generic node and must be told
    // apart by is_match_statement.
    const bool is_match = kind == K::IRGenericNode && is_match_statement(stmt);
    if (!is_match && kind != K::IRWith && kind != K::IRAsyncWith) return;
    if (!scan_suspensions(stmt, &flow_cache_).has_await) return;
    object current = nb::borrow(as_segment(field(ctx, Ctx::current_segment), "context.current_segment"));
    // What binds at a block's entry goes to the block's first segment, unless
    // a suspension of the header comes between: the holder keeps it then.
    if (is_match) {
        const bool keep = match_header_suspends(stmt);
        note_cut(stmt, !keep);
        object cases = getattr_or(stmt, sn().cases, Py_None);
        if (!is_none(cases))
            for_each_iter(cases, [&](handle match_case) {
                object body = getattr_or(match_case, ir::name::body, Py_None);
                // Leaves only the lambda: a case without a body is skipped and the next one is
                // still cut.
                if (!present(body)) return;
                object first = cut_block(body, current, ctx, sn().case_body, stmt);
                if (!keep) file_entry(first, current, [&](handle seg) { collect_case_entry(match_case, seg, false); });
            });
    } else {
        object items = getattr_or(stmt, ir::name::items, Py_None);
        // In `async with a as x, b as y`, entering b suspends after x is bound, so x must stay
        // with the holder. With a single item the target is bound after its own entry suspension,
        // so it can move into the body.
        const bool keep =
            any_suspends(items) || (kind == K::IRAsyncWith && !is_none(items) && PyObject_Length(items.ptr()) > 1);
        // PyObject_Length returns -1 on failure, which the comparison above reads as "not more
        // than one", so the error has to be picked up here.
        if (PyErr_Occurred()) throw_py();
        note_cut(stmt, !keep);
        object body = getattr(stmt, ir::name::body);
        if (present(body)) {
            object first = cut_block(body, current, ctx, sn().with_body, stmt);
            if (!keep && !is_none(items))
                file_entry(first, current, [&](handle seg) {
                    for_each_iter(items, [&](handle item) { collect_item_target(item, seg, false); });
                });
        }
    }
    if (segment_sub_has_await(current)) set_true(ctx, Ctx::should_split);
}

object Analyzer::cut_block(handle block, handle parent, handle ctx, PyObject *block_type, handle owner) {
    // Taken before the cut, so that first_segment can tell this block's segments from earlier
    // ones: if the parent already has two, anything appended now starts at index 2.
    const Py_ssize_t before = PyList_GET_SIZE(sub_segments_of(parent).ptr());
    object wrapper = handle_sub_stmt_block(block, parent, ctx, Py_None, block_type, owner, Py_None, Py_None, Py_None);
    return first_segment(wrapper, parent, before);
}

// A loop's else part runs once the loop is done: cut as a block of its own.
void Analyzer::cut_loop_else(handle stmt, handle current, handle ctx) {
    object orelse = getattr_or(stmt, ir::name::orelse, Py_None);
    // The loop's own frame is already popped here, so a break in the else part meets the frame of
    // an enclosing loop, not of this one.
    if (present(orelse)) cut_block(orelse, current, ctx, sn().loop_else, stmt);
}

}  // namespace zarn::pausemap
