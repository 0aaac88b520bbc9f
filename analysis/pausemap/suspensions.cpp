// Suspension points: await expressions, async for steps, async with entries
// and exits, async comprehension steps and yields, wherever they stand in
// the function's own code.
#include "analysis/pausemap/analyzer.hpp"

namespace zarn::pausemap {

// Tells whether a statement, or just its header, holds a suspension. scan_suspensions answers for
// the whole statement, and handle_try cuts nothing when it finds no await. suspends_on_entry looks
// only at header expressions and remembers its answers in an EntryCache. Lists that are None count
// as not suspending.
FlowScan scan_suspensions(handle stmt, FlowCache *cache) {
    const ir::Kind kind = ir::kind_of(stmt);
    if (kind == ir::Kind::IRAsyncWith || (kind == ir::Kind::IRForEach && is_async_loop(stmt)))
        return {true, false, false};
    return analyze_control_flow_node(stmt, cache, true);
}

bool any_suspends(handle items) {
    if (is_none(items)) return false;
    return any_iter(items, [](handle item) { return expr_suspends(item); });
}

bool case_header_suspends(handle match_case) {
    return expr_suspends(getattr_or(match_case, sn().pattern, Py_None)) ||
           expr_suspends(getattr_or(match_case, sn().guard, Py_None));
}

bool handler_types_suspend(handle try_stmt) {
    object handlers = getattr_or(try_stmt, ir::name::handlers, Py_None);
    if (is_none(handlers)) return false;
    return any_iter(handlers, [](handle h) { return expr_suspends(getattr_or(h, sn().type, Py_None)); });
}

// The patterns and guards of the cases belong to the header, because they can be evaluated before
// any case body runs.
bool match_header_suspends(handle stmt) {
    if (expr_suspends(getattr_or(stmt, sn().subject, Py_None))) return true;
    object cases = getattr_or(stmt, sn().cases, Py_None);
    if (is_none(cases)) return false;
    return any_iter(cases, [](handle c) { return case_header_suspends(c); });
}

bool suspends_on_entry(handle stmt, EntryCache &cache) {
    using K = ir::Kind;
    const K kind = ir::kind_of(stmt);
    if (kind == K::IRAsyncWith) return true;
    // Kinds without a header examined here answer false at once and take no room in the cache.
    if (kind != K::IRIf && kind != K::IRWith && kind != K::IRGenericNode && kind != K::IRTryExcept) return false;
    auto found = cache.memo.find(stmt.ptr());
    if (found != cache.memo.end()) return found->second;
    bool result = false;
    if (kind == K::IRIf)
        result = expr_suspends(getattr(stmt, ir::name::test));
    else if (kind == K::IRWith)
        result = any_suspends(getattr_or(stmt, ir::name::items, Py_None));
    else if (kind == K::IRTryExcept)
        result = handler_types_suspend(stmt);
    else
        result = is_match_statement(stmt) && match_header_suspends(stmt);
    // The memo is keyed by address. Holding a reference keeps the node alive, so that its address
    // cannot pass to another node and return a stale answer.
    cache.held.push_back(nb::borrow(stmt));
    cache.memo.emplace(stmt.ptr(), result);
    return result;
}

}  // namespace zarn::pausemap
