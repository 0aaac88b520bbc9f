// Data-flow analysis pass: shared declarations of the module's C++ side.
#pragma once

#include <vector>

#include "common/containers.hpp"
#include "common/ir.hpp"
#include "common/module.hpp"
#include "common/pass.hpp"

namespace zarn::usetrace {

// What the module imports when it loads, plus its own interned names; the IR
// classes and the names it shares with the other modules come from
// common/ir.hpp.
struct State : ModuleExports {
    // Bound in the module in import order.
    PyObject *DataFlowInfo, *Definition, *Use, *UseType, *EscapeInfo, *ClosureVariableUsage;
    PyObject *PausemapAnalyzer, *BasePass;
    PyObject *IRLambda, *IRAssign, *IRName, *IRCall, *IRSubscript, *IRList, *IRDict, *IRSet, *IRReturn, *IRFunctionNode,
        *SymbolKind;
    PyTypeObject *UsetracePass = nullptr;

    // Members of the record and symbol enumerations, read once at load.
    PyObject *ASSIGNMENT, *CALL, *CONTAINER, *PARAMETER, *RETURN, *OTHER;
    PyObject *kind_PARAMETER, *kind_CLASS;

    // Record members and methods.
    PyObject *s_add_definition = intern("add_definition"), *s_add_use = intern("add_use"), *s_uses = intern("uses"),
             *s_escape_info = intern("escape_info"), *s_variable_escapes = intern("variable_escapes"),
             *s_use_type = intern("use_type"), *s_stmt_index = intern("stmt_index"), *s_escapes = intern("escapes"),
             *s_reason = intern("reason"), *s_escape_sites = intern("escape_sites"), *s_append = intern("append"),
             *s_is_parameter = intern("is_parameter"), *s_analyze = intern("analyze");
    // Keyword names of the record constructors and of the class lookup.
    object definition_keywords, use_keywords, symbol_kinds_keyword;

    // Fixed texts.
    PyObject *t_annotation = intern("annotation"), *t_type_alias = intern("type_alias"),
             *t_Callable = intern("Callable"), *t_heap = intern("heap"), *t_stack = intern("stack"),
             *t_closure_usage = intern("closure_usage_"), *t_at_stmt = intern(" at stmt ");
};
extern State *state;

// Class tests against the classes bound at load time (a subclass passes).
inline bool is_class(handle node, PyObject *cls, ir::Kind k) {
    return ir::isa(node, cls, k);
}

// Calls `callable` with the values as the keyword arguments named in `keywords`.
object call_keywords(handle callable, std::initializer_list<handle> values, handle keywords);

// Definition and use collection. `analyze_function` adds the function nodes
// its walk meets below `func` to `functions_below` when that is given, and
// answers whether it walked at all.
object run(handle ir_module);
bool analyze_function(handle func, std::vector<object> *functions_below = nullptr);
void collect_defs_and_uses(handle stmt, handle stmt_index, handle dataflow);
bool is_assignment_target(handle name_node, handle parent);
bool is_type_name(handle name_node, handle parent);
handle classify_use_type(handle name_node, handle parent);
// Whether an async function's state is analysed: whether it suspends.
bool suspends(handle func, handle body);
void analyze_pausemap(handle func);

// Escapes, closures and lambda storage.
void analyze_escapes(handle dataflow);

// The closures of one function and its lambdas, in walk order, as its walk
// meets them.
struct Closures {
    object closures = new_list();
    object lambdas = new_list();
    void take(handle node, handle func);
};
void analyze_closures(handle func, handle closures);
void store_storage_modes(handle lambdas, handle dataflow);

void analyze_closure_variables(handle func, handle dataflow);
bool is_nested_function_of(handle nested_func, handle outer_func);
object analyze_closure_var_usage(handle var_name, handle func, handle all_closures);
void determine_lambda_storage_modes(handle func, handle dataflow);
bool is_callable_param(handle call_node, handle param_index);

// Calls f(node) on the node and on the nodes below it, a node before its
// children, in the order get_child_nodes() gives: the order of walk(),
// without resuming a Python generator for every node. The walk goes below a
// node when f answers true. Pending nodes wait on an explicit stack, so a
// deep tree costs no C stack.
template <typename F>
void walk_tree(handle root, F &&f) {
    std::vector<object> pending;
    pending.push_back(nb::borrow(root));
    while (!pending.empty()) {
        object node = std::move(pending.back());
        pending.pop_back();
        if (!f(handle(node))) continue;
        object children = ir::children(node);
        for (Py_ssize_t i = PySequence_Fast_GET_SIZE(children.ptr()); i-- > 0;) {
            PyObject *child = PySequence_Fast_GET_ITEM(children.ptr(), i);
            if (child != Py_None) pending.push_back(nb::borrow(child));
        }
    }
}

// Calls f(node) on the node and every node below it, in walk order.
template <typename F>
void for_each_walked(handle root, F &&f) {
    walk_tree(root, [&](handle node) {
        f(node);
        return true;
    });
}

}  // namespace zarn::usetrace
