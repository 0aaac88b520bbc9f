// zarn.analysis.pausemap: splits an async function into segments at its
// suspension points and decides which variables live in the coroutine state.
#include <memory>

#include "analysis/pausemap/pausemap.hpp"

namespace zarn::pausemap {

State *state = nullptr;

namespace {

// `from <module> import <name>, ...`: strong references kept for the process,
// and remembered so that every module object binds them in import order.
void import_from(State &s, const char *module, std::initializer_list<std::pair<const char *, PyObject **>> names) {
    object list = steal_or_throw(PyList_New(0));
    for (auto &[name, _] : names)
        if (PyList_Append(list.ptr(), object(nb::str(name)).ptr()) < 0) throw_py();
    object mod = steal_or_throw(PyImport_ImportModuleLevel(module, nullptr, nullptr, list.ptr(), 0));
    for (auto &[name, slot] : names) {
        PyObject *value = nullptr;
        if (PyObject_GetOptionalAttrString(mod.ptr(), name, &value) < 0) throw_py();
        if (!value) {
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
            throw_py();
        }
        *slot = value;
        s.imported.emplace_back(name, value);
    }
}

}  // namespace

void import_dependencies(State &s) {
    import_from(s, "zarn.ir", {{"IRAugAssign", &s.IRAugAssign}});
    import_from(s, "zarn.ir.base", {{"IRNode", &s.IRNode}, {"get_default_ir_node", &s.get_default_ir_node}});
    import_from(s, "zarn.ir.statements",
                {{"IRIf", &s.IRIf},
                 {"IRForRange", &s.IRForRange},
                 {"IRForEach", &s.IRForEach},
                 {"IRWhile", &s.IRWhile},
                 {"IRTryExcept", &s.IRTryExcept},
                 {"IRAssign", &s.IRAssign},
                 {"IRExprStmt", &s.IRExprStmt}});
    import_from(s, "zarn.ir.statements", {{"IRStmtBlock", &s.IRStmtBlock}});
    import_from(s, "zarn.ir.statements.control",
                {{"IRReturn", &s.IRReturn}, {"IRBreak", &s.IRBreak}, {"IRContinue", &s.IRContinue}});
    import_from(s, "zarn.ir.declarations.function", {{"IRFunctionNode", &s.IRFunctionNode}});
    import_from(s, "zarn.ir.expressions.await_expr", {{"IRAwait", &s.IRAwait}});
    import_from(s, "zarn.ir.expressions.basic", {{"IRName", &s.IRName}});
    import_from(s, "zarn.types.symbol_meta",
                {{"Symbol", &s.Symbol}, {"TypeInfo", &s.TypeInfo}, {"SymbolKind", &s.SymbolKind}});

    struct Name {
        PyObject **slot;
        const char *text;
    };
    const Name names[] = {
        {&s.s_statements, "statements"},
        {&s.s_value, "value"},
        {&s.s_expr, "expr"},
        {&s.s_body, "body"},
        {&s.s_then_body, "then_body"},
        {&s.s_else_body, "else_body"},
        {&s.s_handlers, "handlers"},
        {&s.s_orelse, "orelse"},
        {&s.s_finalbody, "finalbody"},
        {&s.s_target, "target"},
        {&s.s_id, "id"},
        {&s.s_var, "var"},
        {&s.s_iter_expr, "iter_expr"},
        {&s.s_start, "start"},
        {&s.s_end, "end"},
        {&s.s_step, "step"},
        {&s.s_test, "test"},
        {&s.s_get_target_expr, "get_target_expr"},
        {&s.s_get_extension_param, "get_extension_param"},
        {&s.s_set_extension_param, "set_extension_param"},
        {&s.s_walk_children, "walk_children"},
        {&s.s_get_child_nodes, "get_child_nodes"},
        {&s.s_lookup_symbol, "lookup_symbol"},
        {&s.s_ir_node, "ir_node"},
        {&s.s_type_info, "type_info"},
        {&s.s_VARIABLE, "VARIABLE"},
        {&s.k_inferred_type, "inferred_type"},
        {&s.k_has_await, "has_await"},
        {&s.k_global_vars, "global_vars"},
        {&s.k_is_variable_declaration, "is_variable_declaration"},
        {&s.k_block_type, "block_type"},
        {&s.k_control_flow_node, "control_flow_node"},
        {&s.k_try_block_info, "try_block_info"},
        {&s.k_try_body_segment, "try_body_segment"},
        {&s.k_handler_index, "handler_index"},
        {&s.t_loop, "loop"},
        {&s.t_try, "try"},
        {&s.t_for, "for"},
        {&s.t_while, "while"},
        {&s.t_empty, ""},
        {&s.t_local, "local"},
        {&s.t_header, "header"},
        {&s.t_member, "member"},
        {&s.t_then_body, "then_body"},
        {&s.t_else_body, "else_body"},
        {&s.t_for_body, "for_body"},
        {&s.t_while_body, "while_body"},
        {&s.t_try_body, "try_body"},
        {&s.t_except_handler, "except_handler"},
        {&s.t_else, "else"},
        {&s.t_finally, "finally"},
    };
    for (const Name &n : names) *n.slot = intern(n.text);
}

void bind_module(handle module, const State &s) {
    auto bind = [&](const char *name, PyObject *value) {
        if (PyModule_AddObjectRef(module.ptr(), name, value) < 0) throw_py();
    };
    for (auto &[name, value] : s.imported) bind(name, value);
    for (const RecordClass *record :
         {&s.VarDefinition, &s.Segment, &s.VariablePath, &s.VariablePromotionInfo, &s.TryBlockInfo, &s.ControlFlowFrame,
          &s.AnalysisContext, &s.PausemapInfo, &s.ContextStatePreserver})
        bind(record->name, reinterpret_cast<PyObject *>(record->type));
    define_functions(module);
    bind(s.PausemapAnalyzer.name, reinterpret_cast<PyObject *>(s.PausemapAnalyzer.type));
}

}  // namespace zarn::pausemap

// The imports and classes are made once per process. Importing the module
// again (after it was removed from sys.modules, or by a reload) binds the same
// objects in the new module object, as a second import of a single-phase
// extension would, so records made before stay valid for the new module.
NB_MODULE(pausemap, m) {
    using namespace zarn::pausemap;
    m.doc() =
        "Coroutine state analysis: splits an async function into segments at its suspension points and "
        "classifies its variables as \"local\", \"header\" or \"member\".";
    if (!state) {
        // A failed import propagates out of the initialisation: nothing of
        // the module is usable.
        auto made = std::make_unique<State>();
        import_dependencies(*made);
        define_records(m, *made);
        define_analyzer(m, *made);
        state = made.release();
    }
    bind_module(m, *state);
}
