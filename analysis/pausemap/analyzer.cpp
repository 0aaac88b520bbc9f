// PausemapAnalyzer: the Python surface of the analysis.
#include "analysis/pausemap/analyzer.hpp"

namespace zarn::pausemap {
namespace {

handle as_context(handle o) {
    return state->AnalysisContext.expect(o, "context");
}

// A method of PausemapAnalyzer whose body sees `analyzer`, the C++ view of self.
#define ZARN_ANALYZER_METHOD(fn, pyname, params, required, ...) \
    ZARN_METHOD(fn, pyname, params, required, Analyzer analyzer(self); __VA_ARGS__)

ZARN_ANALYZER_METHOD(py_analyze, "analyze", ("func_node"), 1, { return analyzer.analyze(a[0]); })

ZARN_ANALYZER_METHOD(py_analyze_segments, "_analyze_segments", ("statement_block", "context"), 2, {
    Analyzer::Cut cut = analyzer.analyze_segments(a[0], as_context(a[1]));
    return steal_or_throw(PyTuple_Pack(2, cut.segments.ptr(), cut.has_await ? Py_True : Py_False));
})

ZARN_ANALYZER_METHOD(py_get_statement_handlers, "_get_statement_handlers", (), 0, {
    static const char *names[] = {"_handle_assign",         "_handle_await_expr", "_handle_return",
                                  "_handle_break_continue", "_handle_try",        "_handle_control_flow",
                                  "_handle_plain_statement"};
    object list = steal_or_throw(PyList_New(0));
    for (const char *name : names) {
        object bound = steal_or_throw(PyObject_GetAttrString(self, name));
        list_append(list, bound);
    }
    return list;
})

#define ZARN_HANDLER(fn, pyname, member)               \
    ZARN_ANALYZER_METHOD(fn, pyname, ("context"), 1, { \
        analyzer.member(as_context(a[0]));             \
        return none();                                 \
    })

ZARN_HANDLER(py_handle_assign, "_handle_assign", handle_assign)
ZARN_HANDLER(py_handle_await_expr, "_handle_await_expr", handle_await_expr)
ZARN_HANDLER(py_handle_return, "_handle_return", handle_return)
ZARN_HANDLER(py_handle_break_continue, "_handle_break_continue", handle_break_continue)
ZARN_HANDLER(py_handle_try, "_handle_try", handle_try)
ZARN_HANDLER(py_handle_control_flow, "_handle_control_flow", handle_control_flow)
ZARN_HANDLER(py_handle_plain_statement, "_handle_plain_statement", handle_plain_statement)

ZARN_ANALYZER_METHOD(py_new_segment_id, "_new_segment_id", (), 0, { return analyzer.new_segment_id(); })
ZARN_ANALYZER_METHOD(py_new_try_block_id, "_new_try_block_id", (), 0, { return analyzer.new_try_block_id(); })

ZARN_ANALYZER_METHOD(py_preserve_context_state, "_preserve_context_state", ("context"), 1, {
    object type = nb::borrow(reinterpret_cast<PyObject *>(state->ContextStatePreserver.type));
    return call(type, {as_context(a[0])});
})

ZARN_ANALYZER_METHOD(py_handle_sub_stmt_block, "_handle_sub_stmt_block",
                     ("block", "parent", "context", "prev", "block_type", "control_flow_node", "try_block_info",
                      "try_body_segment", "handler_index"),
                     3, {
                         return analyzer.handle_sub_stmt_block(a[0], a[1], as_context(a[2]), arg_or_none(a[3]),
                                                               arg_or_none(a[4]), arg_or_none(a[5]), arg_or_none(a[6]),
                                                               arg_or_none(a[7]), arg_or_none(a[8]));
                     })

ZARN_ANALYZER_METHOD(py_propagate_in_loop, "_propagate_in_loop", ("seg", "loop_type"), 2, {
    if (!is_none(a[1]) && !is_str(a[1])) throw_type_error("loop_type must be a string or None");
    propagate_in_loop(as_segment(a[0], "seg"), a[1]);
    return none();
})

ZARN_ANALYZER_METHOD(py_propagate_try_info, "_propagate_try_info",
                     ("seg", "try_block_id", "has_finally", "finally_try_block_id", "finally_has_finally"), 3, {
                         object id = optional_int(a[1], "try_block_id");
                         object finally_id = optional_int(arg_or_none(a[3]), "finally_try_block_id");
                         propagate_try_info(as_segment(a[0], "seg"), id, truthy(a[2]), finally_id,
                                            a[4] && truthy(a[4]));
                         return none();
                     })

ZARN_ANALYZER_METHOD(py_collect_variable, "_collect_variable", ("node", "seg", "in_sub"), 2, {
    analyzer.collect_for_python(arg_or_none(a[0]), a[1], a[2] && truthy(a[2]));
    return none();
})

ZARN_ANALYZER_METHOD(py_collect_assign_variable, "_collect_assign_variable", ("node", "seg", "in_sub"), 3, {
    analyzer.collect_assign_variable(a[0], a[1], truthy(a[2]));
    return none();
})

ZARN_ANALYZER_METHOD(py_add_variable, "_add_variable",
                     ("seg", "name", "symbol", "is_decl", "in_sub_block", "is_await_result", "init_expr"), 5, {
                         analyzer.add_variable(a[0], a[1], a[2], truthy(a[3]), truthy(a[4]), a[5] && truthy(a[5]),
                                               arg_or_none(a[6]));
                         return none();
                     })

ZARN_ANALYZER_METHOD(py_analyze_variable_promotions, "_analyze_variable_promotions", ("func_node", "info"), 2, {
    analyzer.analyze_variable_promotions(state->PausemapInfo.expect(a[1], "info"));
    return none();
})

ZARN_ANALYZER_METHOD(py_propagate_variable_definitions, "_propagate_variable_definitions", ("segments"), 1, {
    propagate_variable_definitions(a[0]);
    return none();
})

ZARN_ANALYZER_METHOD(py_adjust_variable_definitions, "_adjust_variable_definitions", ("seg", "info"), 2, {
    SeenSegments seen;
    analyzer.adjust_variable_definitions(as_segment(a[0], "seg"), nullptr, seen);
    return none();
})

ZARN_ANALYZER_METHOD(py_adjust_variable_definition, "_adjust_variable_definition", ("var_name", "seg"), 2, {
    analyzer.adjust_variable_definition(a[0], as_segment(a[1], "seg"), nullptr);
    return none();
})

ZARN_ANALYZER_METHOD(py_find_variable_path, "_find_variable_path", ("var_name", "seg"), 2,
                     { return find_variable_path(a[0], a[1]); })

ZARN_ANALYZER_METHOD(py_make_variable_promotions, "_make_variable_promotions", ("seg", "info"), 2, {
    SeenSegments seen;
    analyzer.make_variable_promotions(as_segment(a[0], "seg"), state->PausemapInfo.expect(a[1], "info"), nullptr, seen);
    return none();
})

ZARN_ANALYZER_METHOD(py_determine_promotion_type, "_determine_promotion_type", ("path"), 1, {
    EntryCache cache;
    return nb::borrow(promotion_text(determine_promotion_type(a[0], cache)));
})

ZARN_ANALYZER_METHOD(py_update_promotion_type, "_update_promotion_type", ("var_info"), 1, {
    EntryCache cache;
    update_promotion_type(a[0], cache);
    return none();
})

PyMethodDef analyzer_methods[] = {
    ZARN_METHOD_DEF("analyze", py_analyze,
                    "analyze($self, func_node)\n--\n\n"
                    "The PausemapInfo of one async function."),
    ZARN_METHOD_DEF("_analyze_segments", py_analyze_segments,
                    "_analyze_segments($self, statement_block, context)\n--\n\n"
                    "(segments, has_await): one block cut into consecutive segments."),
    ZARN_METHOD_DEF("_get_statement_handlers", py_get_statement_handlers,
                    "_get_statement_handlers($self)\n--\n\n"
                    "The seven statement handlers, bound, in chain order."),
    ZARN_METHOD_DEF("_handle_assign", py_handle_assign, "_handle_assign($self, context)\n--\n\n"),
    ZARN_METHOD_DEF("_handle_await_expr", py_handle_await_expr, "_handle_await_expr($self, context)\n--\n\n"),
    ZARN_METHOD_DEF("_handle_return", py_handle_return, "_handle_return($self, context)\n--\n\n"),
    ZARN_METHOD_DEF("_handle_break_continue", py_handle_break_continue,
                    "_handle_break_continue($self, context)\n--\n\n"),
    ZARN_METHOD_DEF("_handle_plain_statement", py_handle_plain_statement,
                    "_handle_plain_statement($self, context)\n--\n\n"),
    ZARN_METHOD_DEF("_new_segment_id", py_new_segment_id, "_new_segment_id($self)\n--\n\n"),
    ZARN_METHOD_DEF("_new_try_block_id", py_new_try_block_id, "_new_try_block_id($self)\n--\n\n"),
    ZARN_METHOD_DEF("_preserve_context_state", py_preserve_context_state,
                    "_preserve_context_state($self, context)\n--\n\n"),
    ZARN_METHOD_DEF("_handle_sub_stmt_block", py_handle_sub_stmt_block,
                    "_handle_sub_stmt_block($self, block, parent, context, prev=None, block_type=None, "
                    "control_flow_node=None, try_block_info=None, try_body_segment=None, handler_index=None)\n--\n\n"
                    "Cuts a nested block and hangs its wrapper (or its single merged segment) under parent."),
    ZARN_METHOD_DEF("_propagate_in_loop", py_propagate_in_loop, "_propagate_in_loop($self, seg, loop_type)\n--\n\n"),
    ZARN_METHOD_DEF("_handle_control_flow", py_handle_control_flow, "_handle_control_flow($self, context)\n--\n\n"),
    ZARN_METHOD_DEF("_handle_try", py_handle_try, "_handle_try($self, context)\n--\n\n"),
    ZARN_METHOD_DEF("_propagate_try_info", py_propagate_try_info,
                    "_propagate_try_info($self, seg, try_block_id, has_finally, finally_try_block_id=None, "
                    "finally_has_finally=False)\n--\n\n"),
    ZARN_METHOD_DEF("_collect_variable", py_collect_variable,
                    "_collect_variable($self, node, seg, in_sub=False)\n--\n\n"),
    ZARN_METHOD_DEF("_collect_assign_variable", py_collect_assign_variable,
                    "_collect_assign_variable($self, node, seg, in_sub)\n--\n\n"),
    ZARN_METHOD_DEF("_add_variable", py_add_variable,
                    "_add_variable($self, seg, name, symbol, is_decl, in_sub_block, is_await_result=False, "
                    "init_expr=None)\n--\n\n"),
    ZARN_METHOD_DEF("_analyze_variable_promotions", py_analyze_variable_promotions,
                    "_analyze_variable_promotions($self, func_node, info)\n--\n\n"),
    ZARN_METHOD_DEF("_propagate_variable_definitions", py_propagate_variable_definitions,
                    "_propagate_variable_definitions($self, segments)\n--\n\n"),
    ZARN_METHOD_DEF("_adjust_variable_definitions", py_adjust_variable_definitions,
                    "_adjust_variable_definitions($self, seg, info)\n--\n\n"),
    ZARN_METHOD_DEF("_adjust_variable_definition", py_adjust_variable_definition,
                    "_adjust_variable_definition($self, var_name, seg)\n--\n\n"),
    ZARN_METHOD_DEF("_find_variable_path", py_find_variable_path, "_find_variable_path($self, var_name, seg)\n--\n\n"),
    ZARN_METHOD_DEF("_make_variable_promotions", py_make_variable_promotions,
                    "_make_variable_promotions($self, seg, info)\n--\n\n"),
    ZARN_METHOD_DEF("_determine_promotion_type", py_determine_promotion_type,
                    "_determine_promotion_type($self, path)\n--\n\n"),
    ZARN_METHOD_DEF("_update_promotion_type", py_update_promotion_type,
                    "_update_promotion_type($self, var_info)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

PyObject *analyzer_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_SetString(PyExc_TypeError, "PausemapAnalyzer() takes no arguments");
        return nullptr;
    }
    return guarded([&] { return alloc_record(type).release().ptr(); });
}

RecordSpec analyzer_spec{
    "zarn.analysis.pausemap.PausemapAnalyzer",
    "Coroutine state analysis of one async function at a time.",
    Az::fields(),
    analyzer_methods,
    analyzer_new,
};

}  // namespace

void define_analyzer(handle module, State &s) {
    s.PausemapAnalyzer = make_record_type(module, analyzer_spec);
    s.define(s.PausemapAnalyzer.name, s.PausemapAnalyzer.type);
}

}  // namespace zarn::pausemap
