// Values carried over a suspension: what a statement reads after its own
// suspension, and definitions that serve a loop's next iteration.
#include "analysis/pausemap/analyzer.hpp"

namespace zarn::pausemap {
namespace {

bool is_plain_await_statement(handle stmt, bool binds_by_form) {
    namespace n = ir::name;
    switch (ir::kind_of(stmt)) {
        case ir::Kind::IRExprStmt:
            return ir::is(getattr(stmt, n::expr), ir::Kind::IRAwait);
        case ir::Kind::IRReturn:
            return ir::is(getattr_or(stmt, n::value, Py_None), ir::Kind::IRAwait);
        case ir::Kind::IRAssign:
            return !binds_by_form && ir::is(getattr(stmt, n::value), ir::Kind::IRAwait);
        default:
            return false;
    }
}

}  // namespace

void Analyzer::collect_statement(handle stmt, handle seg, handle ctx) {
    collect_root_ = stmt.ptr();
    suspensions_ = 0;
    root_binds_by_form_ = false;
    root_targets_after_ = false;
    collect_variable(stmt, seg, false);
    collect_root_ = nullptr;
    // Of a compound statement, the collection walks the header (its blocks
    // are cut, or hold no suspension): what it met suspends on entry.
    switch (ir::kind_of(stmt)) {
        case ir::Kind::IRGenericNode:
            if (!is_match_statement(stmt)) break;
            [[fallthrough]];
        case ir::Kind::IRIf:
        case ir::Kind::IRWith:
        case ir::Kind::IRTryExcept:
            if (entries_.memo.emplace(stmt.ptr(), suspensions_ > 0).second) entries_.held.push_back(nb::borrow(stmt));
            break;
        default:
            break;
    }
    // A statement whose own code suspends ends its segment, wherever the
    // suspension stands in it.
    if (suspensions_ == 0) return;
    set_true(as_segment(seg, "context.current_segment"), Seg::has_await);
    set_true(ctx, Ctx::should_split);
    carry_after_suspension(stmt);
}

// `x = await f(y)`, `await f(y)`, `return await f(y)`.

// The reads of a suspending statement that may follow its first suspension
// are filed again in the segment after it. A branch, loop, try, with or match
// statement needs none: the classification sees the suspensions of its header.
void Analyzer::carry_after_suspension(handle stmt) {
    using K = ir::Kind;
    switch (ir::kind_of(stmt)) {
        case K::IRIf:
        case K::IRWhile:
        case K::IRForEach:
        case K::IRForRange:
        case K::IRTryExcept:
        case K::IRWith:
        case K::IRAsyncWith:
            return;
        default:
            if (is_match_statement(stmt)) return;
            break;
    }
    // `x = await f(y)`, `await f(y)`, `return await f(y)`: nothing is read
    // after their one suspension.
    if (suspensions_ == 1 && is_plain_await_statement(stmt, root_binds_by_form_)) return;
    carry_reads(stmt, false);
}

// Walks in evaluation order; `after` tells whether a suspension came before.
bool Analyzer::carry_reads(handle node, bool after) {
    RecursionGuard guard(" in the coroutine state analysis");
    if (!node.ptr() || is_none(node)) return after;
    namespace n = ir::name;
    using K = ir::Kind;
    auto children = [&](handle of, bool from) {
        bool state = from;
        ir::for_each_child(of, [&](handle part) { state = carry_reads(part, state); });
        return state;
    };
    switch (ir::kind_of(node)) {
        case K::IRName:
            if (after) carry_name(node, false, Py_None);
            return after;
        case K::IRAwait:
            carry_reads(getattr(node, n::value), after);
            return true;
        case K::IRAssign: {
            object value = getattr(node, n::value);
            after = carry_reads(value, after);
            object targets = assign_targets(node);
            const bool several = PyList_GET_SIZE(targets.ptr()) > 1;
            bool first = true;
            for_each_item(targets, [&](handle target) {
                // One plain name is bound by the rules of plain assignments,
                // and the first of several that takes an awaited value is
                // handed on: both where the statement stands.
                const bool bound_there = first && ir::is(target, K::IRName) && (!several || ir::is(value, K::IRAwait));
                if (!bound_there) after = carry_target(target, after, value, root_targets_after_);
                first = false;
            });
            return after;
        }
        case K::IRFunctionNode:
        case K::IRMethodNode: {
            object body = getattr_or(node, n::body, Py_None);
            ir::for_each_child(node, [&](handle part) {
                if (part.ptr() != body.ptr()) after = carry_reads(part, after);
            });
            return after;
        }
        case K::IRComprehension:
            if (has_async_generator(node)) {
                children(node, true);
                return true;
            }
            [[fallthrough]];
        case K::IRDict: {
            // Not evaluated in the order listed: once a suspension lies
            // inside, every read inside may follow it.
            const bool suspends_inside = children(node, after) && !after;
            if (suspends_inside) children(node, true);
            return after || suspends_inside;
        }
        default:
            return children(node, after);
    }
}

// (`binds` false: the names were bound where the statement stands.)
bool Analyzer::carry_target(handle target, bool after, handle init_expr, bool binds) {
    RecursionGuard guard(" in the coroutine state analysis");
    switch (ir::kind_of(target)) {
        case ir::Kind::IRName:
            if (after && binds) carry_name(target, true, init_expr);
            return after;
        case ir::Kind::IRAttribute:
        case ir::Kind::IRSubscript:
            return carry_reads(target, after);
        default:
            ir::for_each_child(target, [&](handle part) { after = carry_target(part, after, init_expr, binds); });
            return after;
    }
}

// A read, or a binding (a definition where the name is declared).
void Analyzer::carry_name(handle name_node, bool binds, handle init_expr) {
    object name = getattr(name_node, ir::name::id);
    if (is_global_name(name)) return;
    Local local = local_symbol(name_node, name);
    if (!local.symbol.ptr()) return;
    const bool is_decl = binds && local.declared.ptr() == name_node.ptr();
    carried_.push_back({std::move(name), std::move(local.symbol), nb::borrow(init_expr), is_decl});
}

void Analyzer::file_carried(handle seg, std::vector<Carried> &carried) {
    for (Carried &c : carried) add_variable(seg, c.name, c.symbol, c.is_decl, false, false, c.init_expr);
    carried.clear();
}

// A definition made after a use of its name in one segment of a cut loop's
// body serves the next iteration, after the loop's suspensions: it moves up
// to the segment holding the loop (whose last statement the loop is).
void Analyzer::move_loop_carried_definitions() {
    std::vector<LoopCarried> pending;
    pending.swap(loop_carried_);
    for (LoopCarried &c : pending) {
        object name = nb::borrow(field(c.var, VarDef::var_name));
        object stored = dict_get(dict_field(c.seg, Seg::variables_defined, "Segment.variables_defined"), name);
        if (stored.ptr() != c.var.ptr()) continue;
        if (!segment_is_control_flow(c.holder) || !is_loop_statement(segment_last_statement(c.holder))) continue;
        segment_remove_variable_defined(c.seg, c.var);
        segment_add_variable_use(c.seg, c.var);
        segment_add_variable_defined(c.holder, c.var);
    }
}

}  // namespace zarn::pausemap
