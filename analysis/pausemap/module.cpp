// zarn.analysis.pausemap: splits an async function into segments at its
// suspension points and decides which variables live in the coroutine state.
#include "analysis/pausemap/pausemap.hpp"

namespace zarn::pausemap {

State *state = nullptr;

namespace {

// `from <module> import <name>, ...`: strong references kept for the process.
void import_from(const char *module, std::initializer_list<std::pair<const char *, PyObject **>> names) {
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
    }
}

}  // namespace

void import_dependencies(State &s) {
    import_from("zarn.ir", {{"IRAugAssign", &s.IRAugAssign}});
    import_from("zarn.ir.base", {{"IRNode", &s.IRNode}, {"get_default_ir_node", &s.get_default_ir_node}});
    import_from("zarn.ir.statements", {{"IRIf", &s.IRIf},
                                       {"IRForRange", &s.IRForRange},
                                       {"IRForEach", &s.IRForEach},
                                       {"IRWhile", &s.IRWhile},
                                       {"IRTryExcept", &s.IRTryExcept},
                                       {"IRAssign", &s.IRAssign},
                                       {"IRExprStmt", &s.IRExprStmt}});
    import_from("zarn.ir.statements", {{"IRStmtBlock", &s.IRStmtBlock}});
    import_from("zarn.ir.statements.control",
                {{"IRReturn", &s.IRReturn}, {"IRBreak", &s.IRBreak}, {"IRContinue", &s.IRContinue}});
    import_from("zarn.ir.declarations.function", {{"IRFunctionNode", &s.IRFunctionNode}});
    import_from("zarn.ir.expressions.await_expr", {{"IRAwait", &s.IRAwait}});
    import_from("zarn.ir.expressions.basic", {{"IRName", &s.IRName}});
    import_from("zarn.types.symbol_meta",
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

}  // namespace zarn::pausemap

NB_MODULE(pausemap, m) {
    using namespace zarn::pausemap;
    m.doc() =
        "Coroutine state analysis: splits an async function into segments at its suspension points and "
        "classifies its variables as \"local\", \"header\" or \"member\".";
    // A failed import leaves the module unusable: the exception propagates
    // out of the initialisation and nothing is bound.
    auto *s = new State{};
    import_dependencies(*s);
    state = s;
    define_records(m, *s);
    define_functions(m);
    define_analyzer(m, *s);
}
