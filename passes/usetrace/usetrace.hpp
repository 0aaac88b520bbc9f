// Data-flow analysis pass: shared declarations of the module's C++ side.
#pragma once

#include <optional>
#include <unordered_map>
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
             *s_reason = intern("reason"), *s_escape_sites = intern("escape_sites"), *s_statement = intern("statement"),
             *s_is_parameter = intern("is_parameter"), *s_analyze = intern("analyze");
    // Keyword names of the record constructors and of the class lookup.
    PyObject *definition_keywords = nullptr, *use_keywords = nullptr, *symbol_kinds_keyword = nullptr;

    // Fixed texts.
    PyObject *s_type_alias = intern("type_alias"),
             *s_Callable = intern("Callable"), *s_heap = intern("heap"), *s_stack = intern("stack"),
             *s_closure_usage = intern("closure_usage_"), *s_at_stmt = intern(" at stmt ");
    // Kinds of the IR's generic nodes that decide where a value goes, beside
    // the shared ones.
    PyObject *s_tuple = intern("tuple"), *s_starred = intern("starred"), *s_keyword = intern("keyword"),
             *s_generator_exp = intern("generator_exp");
};
extern State *state;

// Answers, for the nodes of one tree, a question that the nearest node at or
// above a start settles. Past the first few steps of a climb, every node
// climbed through keeps the answer, so that questions about many nodes of a
// deep tree climb each of its nodes a bounded number of times; the short
// climbs of a shallow tree cost no bookkeeping.
template <typename T>
class ClimbMemo {
    static constexpr size_t kFreeSteps = 16;

  public:
    // `settle(node, parent)` gives the answer where `node` settles it, or
    // nothing to go on to `parent`. Above the root the answer is `unsettled`,
    // and the nodes on the way keep nothing.
    template <typename Settle>
    T answer(handle start, T unsettled, Settle &&settle) {
        std::vector<object> path;
        T result = unsettled;
        bool settled = false;
        size_t steps = 0;
        ir::ParentChain chain;
        for (object current = nb::borrow(start); truthy(current); ++steps) {
            chain.step(current);
            const bool remembered = steps >= kFreeSteps;
            if (remembered) {
                auto known = known_.find(current.ptr());
                if (known != known_.end()) {
                    result = known->second;
                    settled = true;
                    break;
                }
            }
            object parent = getattr(current, ir::name::parent);
            std::optional<T> answer = settle(handle(current), handle(parent));
            if (remembered) path.push_back(std::move(current));
            if (answer) {
                result = *answer;
                settled = true;
                break;
            }
            current = std::move(parent);
        }
        if (settled)
            for (object &node : path) {
                known_.emplace(node.ptr(), result);
                held_.push_back(std::move(node));
            }
        return result;
    }

  private:
    std::unordered_map<PyObject *, T> known_;
    std::vector<object> held_;  // the keys, alive while they are keys
};

// Per value node, the use type that the expressions above it give it.
using UseTypes = ClimbMemo<PyObject *>;

// Definition and use collection. `analyze_function` adds the function nodes
// its walk meets below `func` to `functions_below` when that is given, and
// answers whether it walked at all.
object run(handle ir_module);
bool analyze_function(handle func, std::vector<object> *functions_below = nullptr);
void collect_defs_and_uses(handle stmt, handle stmt_index, handle dataflow);
bool is_assignment_target(handle name_node, handle parent);
bool is_type_name(handle name_node, handle parent);
handle classify_use_type(handle name_node, handle parent, UseTypes &use_types);
// Whether an async function's state is analysed: whether it suspends.
bool suspends(handle func, handle body);
void analyze_pausemap(handle func);

// Escapes, closures and lambda storage.
void analyze_escapes(handle dataflow);

// The closures of one function and its lambdas, in walk order, as its walk
// meets them, and the names that global and nonlocal statements below it
// declare.
struct Closures {
    object closures = new_list();
    object lambdas = new_list();
    object declared_outside = new_set();
    void take(handle node, handle func);
};
void analyze_closures(handle func, handle closures);
void store_storage_modes(const Closures &found, handle dataflow);

void analyze_closure_variables(handle func, handle dataflow);
bool is_nested_function_of(handle nested_func, handle outer_func);
object analyze_closure_var_usage(handle var_name, handle func, handle all_closures);
void determine_lambda_storage_modes(handle func, handle dataflow);
bool is_callable_param(handle call_node, handle param_index);

// Calls f(node) on the node and on the nodes below it, a node before its
// children, in the order get_child_nodes() gives: the order of walk(),
// without resuming a Python generator for every node. The walk goes below a
// node when f answers true. Pending nodes wait on an explicit stack, each
// with its depth, so a deep tree costs no C stack.
template <typename F>
void walk_tree(handle root, F &&f) {
    struct Pending {
        object node;
        size_t depth;
    };
    std::vector<Pending> pending;
    ir::WalkPath path;
    pending.push_back({nb::borrow(root), 0});
    while (!pending.empty()) {
        Pending next = std::move(pending.back());
        pending.pop_back();
        path.leave_to(next.depth);
        path.enter(next.node);
        if (!f(handle(next.node))) continue;
        object children = ir::children(next.node);
        for (Py_ssize_t i = PySequence_Fast_GET_SIZE(children.ptr()); i-- > 0;) {
            PyObject *child = PySequence_Fast_GET_ITEM(children.ptr(), i);
            if (child != Py_None) pending.push_back({nb::borrow(child), next.depth + 1});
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
