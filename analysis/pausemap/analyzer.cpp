// PausemapAnalyzer: the Python surface of the analysis.
#include "analysis/pausemap/analyzer.hpp"

namespace zarn::pausemap {
namespace {

// Exposes the C++ Analyzer to Python as one type whose methods are thin wrappers. Each wrapper
// puts a fresh Analyzer around self, checks or converts its arguments, and calls an Analyzer
// member or a free function of the analysis; the handler and collection wrappers return None,
// since their effect lies in the context or segment passed in. Only what is stored in self's
// fields, such as the two id counters, carries over from one Python call to the next; caches and
// lists held in the Analyzer end with the call. define_analyzer builds the type from
// analyzer_spec, which takes its methods from analyzer_methods and its construction from
// analyzer_new.
handle as_context(handle o) {
    // The handle returned owns no reference: the caller's argument has to keep the context alive
    // for as long as the wrapper's body uses it.
    return state->AnalysisContext.expect(o, "context");
}

// A method of PausemapAnalyzer whose body sees `analyzer`, the C++ view of self.
#define ZARN_ANALYZER_METHOD(fn, pyname, params, doc, ...) \
    ZARN_PYMETHOD(fn, pyname, params, doc, Analyzer analyzer(self); __VA_ARGS__)

// The body follows the declaration of `analyzer` in the macro's expansion. It arrives through the
// variadic part because braces don't shield commas from the preprocessor, so a body with a
// top-level comma still comes through whole. As the Analyzer is new on each call, anything that
// must outlast the call has to be written to self: with a segment counter of 4, new_segment_id
// returns 4 and stores 5, and a later call through another Analyzer continues at 5.
ZARN_ANALYZER_METHOD(py_analyze, "analyze", ("func_node"),
                     "The PausemapInfo of one async function.",
                     { return analyzer.analyze(a[0]); })

ZARN_ANALYZER_METHOD(py_analyze_segments, "_analyze_segments", ("statement_block", "context"),
                     "(segments, has_await): one block cut into consecutive segments.", {
                         Analyzer::Cut cut = analyzer.analyze_segments(a[0], as_context(a[1]));
                         return steal_or_throw(PyTuple_Pack(2, cut.segments.ptr(), cut.has_await ? Py_True : Py_False));
                     })

ZARN_ANALYZER_METHOD(py_get_statement_handlers, "_get_statement_handlers", (),
                     "The seven statement handlers, bound, in chain order.", {
                         static const char *names[] = {"_handle_assign",      "_handle_await_expr",
                                                       "_handle_return",      "_handle_break_continue",
                                                       "_handle_try",         "_handle_control_flow",
                                                       "_handle_plain_statement"};
                         object list = steal_or_throw(PyList_New(0));
                         for (const char *name : names) {
                             // The lookup goes through self by name, so the caller gets ordinary
                             // bound methods. The names are plain strings the compiler can't
                             // check: renaming a handler without changing its string fails only
                             // when this method runs, as an AttributeError thrown by
                             // steal_or_throw.
                             object bound = steal_or_throw(PyObject_GetAttrString(self, name));
                             // The list's order is the order of `names`, which matches the calls
                             // in Analyzer::run_handlers. That function calls the members directly
                             // and doesn't read this list, so a handler added or moved in one
                             // place must be changed in the other too.
                             list_append(list, bound);
                         }
                         return list;
                     })

#define ZARN_HANDLER(fn, pyname, member)                \
    ZARN_ANALYZER_METHOD(fn, pyname, ("context"), "", { \
        analyzer.member(as_context(a[0]));              \
        return none();                                  \
    })

ZARN_HANDLER(py_handle_assign, "_handle_assign", handle_assign)
ZARN_HANDLER(py_handle_await_expr, "_handle_await_expr", handle_await_expr)
ZARN_HANDLER(py_handle_return, "_handle_return", handle_return)
ZARN_HANDLER(py_handle_break_continue, "_handle_break_continue", handle_break_continue)
ZARN_HANDLER(py_handle_try, "_handle_try", handle_try)
ZARN_HANDLER(py_handle_control_flow, "_handle_control_flow", handle_control_flow)
ZARN_HANDLER(py_handle_plain_statement, "_handle_plain_statement", handle_plain_statement)

ZARN_ANALYZER_METHOD(py_new_segment_id, "_new_segment_id", (), "",
                     { return analyzer.new_segment_id(); })
ZARN_ANALYZER_METHOD(py_new_try_block_id, "_new_try_block_id", (), "",
                     { return analyzer.new_try_block_id(); })

ZARN_ANALYZER_METHOD(py_preserve_context_state, "_preserve_context_state", ("context"), "", {
    object type = nb::borrow(reinterpret_cast<PyObject *>(state->ContextStatePreserver.type));
    return call(type, {as_context(a[0])});
})

ZARN_ANALYZER_METHOD(py_handle_sub_stmt_block, "_handle_sub_stmt_block",
                     ("block", "parent", "context", "prev=None", "block_type=None", "control_flow_node=None",
                      "try_block_info=None", "try_body_segment=None", "handler_index=None"),
                     "Cuts a nested block and hangs its wrapper (or its single merged segment) under parent.", {
                         return analyzer.handle_sub_stmt_block(a[0], a[1], as_context(a[2]), arg_or_none(a[3]),
                                                               arg_or_none(a[4]), arg_or_none(a[5]), arg_or_none(a[6]),
                                                               arg_or_none(a[7]), arg_or_none(a[8]));
                     })

ZARN_ANALYZER_METHOD(py_propagate_in_loop, "_propagate_in_loop", ("seg", "loop_type"), "", {
    if (!is_none(a[1]) && !is_str(a[1])) throw_type_error("loop_type must be a string or None");
    propagate_in_loop(as_segment(a[0], "seg"), a[1]);
    return none();
})

ZARN_ANALYZER_METHOD(py_propagate_try_info, "_propagate_try_info",
                     ("seg", "try_block_id", "has_finally", "finally_try_block_id=None", "finally_has_finally=False"),
                     "", {
                         object id = optional_int(a[1], "try_block_id");
                         object finally_id = optional_int(arg_or_none(a[3]), "finally_try_block_id");
                         propagate_try_info(as_segment(a[0], "seg"), id, truthy(a[2]), finally_id,
                                            a[4] && truthy(a[4]));
                         return none();
                     })

ZARN_ANALYZER_METHOD(py_collect_variable, "_collect_variable", ("node", "seg", "in_sub=False"), "", {
    analyzer.collect_for_python(arg_or_none(a[0]), a[1], a[2] && truthy(a[2]));
    return none();
})

ZARN_ANALYZER_METHOD(py_collect_assign_variable, "_collect_assign_variable", ("node", "seg", "in_sub"), "", {
    analyzer.collect_assign_variable(a[0], a[1], truthy(a[2]));
    return none();
})

ZARN_ANALYZER_METHOD(py_add_variable, "_add_variable",
                     ("seg", "name", "symbol", "is_decl", "in_sub_block", "is_await_result=False", "init_expr=None"),
                     "", {
                         analyzer.add_variable(a[0], a[1], a[2], truthy(a[3]), truthy(a[4]), a[5] && truthy(a[5]),
                                               arg_or_none(a[6]));
                         return none();
                     })

ZARN_ANALYZER_METHOD(py_analyze_variable_promotions, "_analyze_variable_promotions", ("func_node", "info"), "", {
    analyzer.analyze_variable_promotions(state->PausemapInfo.expect(a[1], "info"));
    return none();
})

ZARN_ANALYZER_METHOD(py_propagate_variable_definitions, "_propagate_variable_definitions", ("segments"), "", {
    propagate_variable_definitions(a[0]);
    return none();
})

ZARN_ANALYZER_METHOD(py_adjust_variable_definitions, "_adjust_variable_definitions", ("seg", "info"), "", {
    SeenSegments seen;
    analyzer.adjust_variable_definitions(as_segment(a[0], "seg"), nullptr, seen);
    return none();
})

ZARN_ANALYZER_METHOD(py_adjust_variable_definition, "_adjust_variable_definition", ("var_name", "seg"), "", {
    analyzer.adjust_variable_definition(a[0], as_segment(a[1], "seg"), nullptr);
    return none();
})

ZARN_ANALYZER_METHOD(py_find_variable_path, "_find_variable_path", ("var_name", "seg"), "",
                     { return find_variable_path(a[0], a[1]); })

ZARN_ANALYZER_METHOD(py_make_variable_promotions, "_make_variable_promotions", ("seg", "info"), "", {
    SeenSegments seen;
    analyzer.make_variable_promotions(as_segment(a[0], "seg"), state->PausemapInfo.expect(a[1], "info"), nullptr, seen);
    return none();
})

ZARN_ANALYZER_METHOD(py_determine_promotion_type, "_determine_promotion_type", ("path"), "", {
    EntryCache cache;
    return nb::borrow(promotion_text(determine_promotion_type(a[0], cache)));
})

ZARN_ANALYZER_METHOD(py_update_promotion_type, "_update_promotion_type", ("var_info"), "", {
    EntryCache cache;
    update_promotion_type(a[0], cache);
    return none();
})

MethodTable analyzer_methods{
    // A wrapper can be reached from Python only if it is listed here. The order carries no
    // meaning: the plain statement handler stands before those for control flow and try, while the
    // chain order is kept in py_get_statement_handlers. The table must stay above analyzer_spec,
    // whose initializer calls defs() on it.
    py_analyze, py_analyze_segments, py_get_statement_handlers, py_handle_assign, py_handle_await_expr,
    py_handle_return, py_handle_break_continue, py_handle_plain_statement, py_new_segment_id, py_new_try_block_id,
    py_preserve_context_state, py_handle_sub_stmt_block, py_propagate_in_loop, py_handle_control_flow, py_handle_try,
    py_propagate_try_info, py_collect_variable, py_collect_assign_variable, py_add_variable,
    py_analyze_variable_promotions, py_propagate_variable_definitions, py_adjust_variable_definitions,
    py_adjust_variable_definition, py_find_variable_path, py_make_variable_promotions, py_determine_promotion_type,
    py_update_promotion_type
};

// Allocates for the type it is given, not for the one recorded in the state, so the object gets
// the type that was actually called.
PyObject *analyzer_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    // kwargs is null when the call has no keywords, so it is tested before its size is read. An
    // empty dictionary passes, as in PausemapAnalyzer(**{}), while PausemapAnalyzer(1) has one
    // positional argument and is refused.
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_SetString(PyExc_TypeError, "PausemapAnalyzer() takes no arguments");
        // Null with an exception set is how a constructor slot reports failure to the interpreter.
        return nullptr;
    }
    // Allocation can throw, and a C++ exception must not unwind into the interpreter's C frames,
    // hence guarded. release() hands the new reference to the caller; without it the temporary
    // would drop that reference on return and leave a dangling pointer.
    return guarded([&] { return alloc_record(type).release().ptr(); });
}

// Az::fields() gives the record its layout. Analyzer reads and writes the counters by their Az
// index into it, so the indices and this layout have to agree.
RecordSpec analyzer_spec{
    "zarn.analysis.pausemap.PausemapAnalyzer",
    "Coroutine state analysis of one async function at a time.",
    Az::fields(),
    analyzer_methods.defs(),
    analyzer_new,
};

}  // namespace

void define_analyzer(handle module, State &s) {
    // Stored before the next line, which reads both the name and the type from this entry.
    s.PausemapAnalyzer = make_record_type(module, analyzer_spec);
    s.define(s.PausemapAnalyzer.name, s.PausemapAnalyzer.type);
}

}  // namespace zarn::pausemap
