// Promotion classification.
#include <algorithm>

#include "analysis/pausemap/analyzer.hpp"

namespace zarn::pausemap {
namespace {

// "变量 <name> 分析失败，…" assertion messages are built by concatenation so
// that any name, whatever its characters, comes out as str() would give it.
object join_text(std::initializer_list<handle> parts) {
    object list = steal_or_throw(PyList_New(0));
    for (handle part : parts) {
        object held = nb::borrow(part);
        object text = steal_or_throw(PyObject_Str(held.ptr()));
        list_append(list, text);
    }
    return steal_or_throw(PyUnicode_Join(state->s_empty, list.ptr()));
}

// Whether a path entering `holder` toward `sub` crosses a suspension of the
// holder's last statement that lies before `sub`: the finally part of a try
// whose body, handlers or else part suspend.
bool finally_after_suspension(handle holder, handle last, handle sub) {
    if (!ir::is(last, ir::Kind::IRTryExcept)) return false;
    object finalbody = getattr(last, ir::name::finalbody);
    if (is_none(finalbody) || field(sub, Seg::statement_block_node).ptr() != finalbody.ptr()) return false;
    object subs = nb::borrow(sub_segments_of(holder));
    for (Py_ssize_t i = 1; i < PyList_GET_SIZE(subs.ptr()); ++i)
        if (PyList_GET_ITEM(subs.ptr(), i) == sub.ptr())
            return segment_sub_has_await(as_segment(PyList_GET_ITEM(subs.ptr(), i - 1), "sub_segments item"));
    return false;
}

}  // namespace

void Analyzer::make_variable_promotions(handle seg, handle info, const WalkIndex *index, SeenSegments &seen) {
    RecursionGuard guard(kWhere);
    seen.enter(seg);
    object uses = steal_or_throw(PyDict_Items(variables_used_of(seg).ptr()));
    for_each_item(uses, [&](handle item) {
        object path = find_variable_path(PyTuple_GET_ITEM(item.ptr(), 0), seg, index);
        if (!is_none(path) && truthy(path)) info_add_variable(info, PyTuple_GET_ITEM(item.ptr(), 1), path);
    });
    object definitions =
        steal_or_throw(PyDict_Values(variables_defined_of(seg).ptr()));
    for_each_item(definitions, [&](handle var) {
        state->VarDefinition.expect(var, "variables_defined value");
        object path = state->VariablePath.make();
        list_append(list_field(path, Path::segments, "VariablePath.segments"), field(var, VarDef::segment));
        info_add_variable(info, var, path);
    });
    for_each_sub_segment(seg, [&](handle sub) { make_variable_promotions(sub, info, index, seen); });
}


handle promotion_text(Promotion p) {
    switch (p) {
        case Promotion::Local:
            return state->s_local;
        case Promotion::Header:
            return state->s_header;
        case Promotion::Member:
            return state->s_member;
        case Promotion::Unclassified:
            break;
    }
    return state->s_empty;
}

Promotion determine_promotion_type(handle path, EntryCache &cache) {
    // The path as it is now: truth tests on its segments may run Python code
    // that changes the list.
    object segments = steal_or_throw(PyList_AsTuple(
        list_field(state->VariablePath.expect(path, "path"), Path::segments, "VariablePath.segments").ptr()));
    const Py_ssize_t n = PyTuple_GET_SIZE(segments.ptr());
    auto at = [&](Py_ssize_t i) { return nb::borrow(as_segment(PyTuple_GET_ITEM(segments.ptr(), i), "path segment")); };
    if (n == 1) {
        object only = at(0);
        if (!segment_is_control_flow(only)) return Promotion::Local;
        if (assertions_enabled() && !truthy(field(only, Seg::has_await))) throw_assertion();
        object last = segment_last_statement(only);
        return is_loop_statement(last) || suspends_on_entry(last, cache) ? Promotion::Member : Promotion::Header;
    }
    // From the use back to the definition: a loop on the way, or an await in
    // a segment the path does not merely enter from above, makes it "member";
    // so does entering a segment whose last statement suspends before the
    // block entered.
    object successor = n > 0 ? at(n - 1) : object();
    for (Py_ssize_t i = n - 2; i >= 0; --i) {
        object q = at(i);
        bool entered = false;
        if (segment_is_control_flow(q)) {
            object last = segment_last_statement(q);
            if (is_loop_statement(last) || suspends_on_entry(last, cache)) return Promotion::Member;
            entered = segment_is_parent_of(successor, q);
            if (entered && finally_after_suspension(q, last, successor)) return Promotion::Member;
        }
        if (!entered && truthy(field(q, Seg::has_await))) return Promotion::Member;
        successor = std::move(q);
    }
    return Promotion::Header;
}

void update_promotion_type(handle var_info, EntryCache &cache) {
    state->VariablePromotionInfo.expect(var_info, "var_info");
    object name = nb::borrow(field(var_info, Promo::variable_name));
    object paths = nb::borrow(list_field(var_info, Promo::paths, "VariablePromotionInfo.paths"));
    if (assertions_enabled()) {
        object first_segments;
        if (PyList_GET_SIZE(paths.ptr()) > 0) {
            handle first = state->VariablePath.expect(PyList_GET_ITEM(paths.ptr(), 0), "path");
            first_segments = nb::borrow(list_field(first, Path::segments, "VariablePath.segments"));
        }
        if (!first_segments.ptr() || PyList_GET_SIZE(first_segments.ptr()) == 0)
            throw_assertion(join_text({nb::str("变量 "), name, nb::str(" 分析失败，至少应该有变量定义路径")}).ptr());
        object definer = nb::borrow(as_segment(PyList_GET_ITEM(first_segments.ptr(), 0), "path segment"));
        if (!dict_contains(variables_defined_of(definer), name))
            throw_assertion(join_text({nb::str("变量 "), name, nb::str(" 分析失败，变量定义段 "),
                                       field(definer, Seg::segment_id), nb::str(" 中没有变量定义")})
                                .ptr());
    }
    Promotion combined = Promotion::Unclassified;
    for_each_item(paths, [&](handle path) {
        if (combined != Promotion::Member) combined = std::max(combined, determine_promotion_type(path, cache));
    });
    set_field(var_info, Promo::promotion_type, promotion_text(combined));
}

}  // namespace zarn::pausemap
