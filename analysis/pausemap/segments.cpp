// Entry and block segmentation: the statement handlers that cut a block.
#include "analysis/pausemap/analyzer.hpp"

namespace zarn::pausemap {

object Analyzer::analyze(handle func) {
    // The analysis only builds: every object it makes stays reachable until
    // it returns. The collector's passes over that growing graph would cost
    // more than the analysis itself on large functions, so it waits.
    CollectorPause pause;
    object info = state->PausemapInfo.make();
    set_field(self_, Az::info, info);
    if (!ir::is(func, ir::Kind::IRFunctionNode)) return info;
    object body = getattr(func, ir::name::body);
    if (!present(body)) return info;

    object global_vars = call_method(func, ir::name::get_extension_param, {ir::name::global_vars});
    if (present(global_vars)) set_field(info, Info::global_vars, steal_or_throw(PySet_New(global_vars.ptr())));

    object ctx = state->AnalysisContext.make();
    set_field(ctx, Ctx::info, info);
    func_ = nb::borrow(func);
    Cut cut = analyze_segments(body, ctx);
    set_field(info, Info::segments, cut.segments);
    analyze_variable_promotions(info);
    return info;
}

Analyzer::Cut Analyzer::analyze_segments(handle block, handle ctx) {
    RecursionGuard guard(kWhere);
    object statements = getattr_or(block, ir::name::statements, Py_None);
    if (!present(statements)) return {steal_or_throw(PyList_New(0)), false};
    object items = steal_or_throw(PySequence_Fast(statements.ptr(), "statements must be a sequence"));

    object saved_block = nb::borrow(field(ctx, Ctx::statement_block));
    set_field(ctx, Ctx::statement_block, block);

    object closed = steal_or_throw(PyList_New(0));
    object open;
    object last_closed;
    long start = 0;
    bool has_await = false;
    // What the last split statement reads after its suspension goes first
    // into the segment after it; a block it ends gets an empty one for it.
    std::vector<Carried> carried;
    // The open segment's later reads (note_later_read) from this index on,
    // and the names bound at its start.
    size_t reads_from = 0;
    std::vector<object> bound_at_start;
    auto open_segment = [&](long from, long at) {
        open = make_segment(new_segment_id(), block, from, at);
        open_segments_.push_back({open.ptr(), !last_closed.ptr()});
        reads_from = later_reads_.size();
        bound_at_start.clear();
        if (!loop_holders_.empty())
            for (const Carried &c : carried)
                if (c.is_decl) bound_at_start.push_back(c.name);
        file_carried(open, carried);
    };
    auto close = [&](long end) {
        set_field(open, Seg::end_stmt_index, py_long(end));
        const bool first = open_segments_.back().first;
        open_segments_.pop_back();
        if (later_reads_.size() > reads_from)
            settle_later_reads(open, items, start, end, reads_from, bound_at_start, first);
        if (last_closed.ptr()) segment_set_prev(open, last_closed);
        list_append(closed, open);
        if (truthy(field(open, Seg::has_await))) has_await = true;
        last_closed = std::move(open);
        open = object();
    };

    for (long i = 0; i < static_cast<long>(PySequence_Fast_GET_SIZE(items.ptr())); ++i) {
        object stmt = nb::borrow(PySequence_Fast_GET_ITEM(items.ptr(), i));
        if (!open.ptr()) open_segment(start, i);
        object index = py_long(i);
        set_field(ctx, Ctx::current_stmt, stmt);
        set_field(ctx, Ctx::current_stmt_index, index);
        set_field(ctx, Ctx::current_segment, open);
        set_field(ctx, Ctx::should_split, Py_False);
        set_field(ctx, Ctx::next_index, Py_None);
        run_handlers(ctx);
        carried.swap(carried_);
        carried_.clear();
        if (truthy(field(ctx, Ctx::should_split))) {
            close(i + 1);
            start = i + 1;
        } else {
            set_field(open, Seg::end_stmt_index, py_long(i + 1));
        }
    }
    const long n_statements = static_cast<long>(PySequence_Fast_GET_SIZE(items.ptr()));
    if (open.ptr()) close(n_statements);
    if (!carried.empty()) {
        open_segment(n_statements, n_statements);
        close(n_statements);
    }

    set_field(ctx, Ctx::statement_block, saved_block);
    return {std::move(closed), has_await};
}

void Analyzer::handle_assign(handle ctx) {
    object stmt = nb::borrow(field(ctx, Ctx::current_stmt));
    object seg = nb::borrow(field(ctx, Ctx::current_segment));
    if (assertions_enabled() && !(present(seg) && present(field(ctx, Ctx::info)))) throw_assertion();
    if (!ir::is(stmt, ir::Kind::IRAssign)) return;
    object value = getattr(stmt, ir::name::value);
    if (!ir::is_suspension_value(value)) return;
    as_segment(seg, "context.current_segment");
    set_true(seg, Seg::has_await);
    object target = call_method(stmt, ir::name::get_target_expr);
    if (ir::is(target, ir::Kind::IRName)) {
        set_field(seg, Seg::await_result_var, getattr(target, ir::name::id));
        set_field(seg, Seg::await_result_type,
                  call_method(value, ir::name::get_extension_param, {ir::name::inferred_type}));
    }
    set_true(ctx, Ctx::should_split);
}

void Analyzer::handle_await_expr(handle ctx) {
    object stmt = nb::borrow(field(ctx, Ctx::current_stmt));
    if (!ir::is(stmt, ir::Kind::IRExprStmt) || !ir::is_suspension_value(getattr(stmt, ir::name::expr))) return;
    object seg = nb::borrow(field(ctx, Ctx::current_segment));
    if (is_none(seg) || is_none(field(ctx, Ctx::info))) return;
    set_true(as_segment(seg, "context.current_segment"), Seg::has_await);
    set_true(ctx, Ctx::should_split);
}

void Analyzer::handle_return(handle ctx) {
    object seg = nb::borrow(field(ctx, Ctx::current_segment));
    if (ir::is(field(ctx, Ctx::current_stmt), ir::Kind::IRReturn) && !is_none(seg))
        set_true(as_segment(seg, "context.current_segment"), Seg::has_return);
}

void Analyzer::handle_break_continue(handle ctx) {
    object stmt = nb::borrow(field(ctx, Ctx::current_stmt));
    object seg = nb::borrow(field(ctx, Ctx::current_segment));
    if (is_none(stmt) || is_none(seg)) return;
    if (ir::is(stmt, ir::Kind::IRBreak))
        set_true(as_segment(seg, "context.current_segment"), Seg::has_break);
    else if (ir::is(stmt, ir::Kind::IRContinue))
        set_true(as_segment(seg, "context.current_segment"), Seg::has_continue);
}

void Analyzer::handle_plain_statement(handle ctx) {
    object seg = nb::borrow(field(ctx, Ctx::current_segment));
    object stmt = nb::borrow(field(ctx, Ctx::current_stmt));
    if (assertions_enabled() && !(present(seg) && present(field(ctx, Ctx::info)) && present(stmt))) throw_assertion();
    collect_statement(stmt, seg, ctx);
}

}  // namespace zarn::pausemap
