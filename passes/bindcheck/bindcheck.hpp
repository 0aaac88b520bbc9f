// Declaration analysis pass: shared declarations of the module's C++ side.
//
// The pass keeps its working state where Python sees it: `scope_stack` (a
// list of scope record dicts) and `current_scope_node` are attributes of the
// pass object, read afresh at every use, so the methods behave the same when
// called one by one from Python as inside a run.
#pragma once

#include <optional>
#include <unordered_map>
#include <vector>

#include "common/containers.hpp"
#include "common/ir.hpp"
#include "common/module.hpp"
#include "common/pass.hpp"

namespace zarn::bindcheck {

struct State : ModuleExports {
    // Load-time imports, in their order.
    PyObject *BasePass, *PassStage, *IRNode, *IRModule, *IRAssign, *IRGlobal, *IRNonlocal, *IRWith, *IRAsyncWith,
        *IRFunctionNode, *IRName, *SymbolKind;
    PyTypeObject *BindcheckPass = nullptr;

    // Pass attributes and the keys of a scope record.
    PyObject *s_scope_stack = intern("scope_stack");
    PyObject *s_current_scope_node = intern("current_scope_node");
    PyObject *s_declared_vars = intern("declared_vars");
    PyObject *s_scope_type = intern("scope_type");
    PyObject *s_scope_node = intern("scope_node");
    // Node kinds the rules read.
    PyObject *s_class = intern("class");
    PyObject *s_import = intern("import");
    // Names Python binds for every scope nested in a class body.
    PyObject *s_implicit_class_names[2] = {intern("__class__"), intern("__classdict__")};
    PyObject *s_comprehensions[5] = {intern("list_comp"), intern("set_comp"), intern("dict_comp"),
                                     intern("generator_exp"), intern("comprehension")};
    // Messages, filled in with %-formatting (str() of each value).
    PyObject *s_global_message = intern("模块 %s 中 global 变量 %s 不存在");
    PyObject *s_nonlocal_message = intern("函数 %s 中 nonlocal 变量 %s 在外层作用域不存在");
    PyObject *s_access_message = intern("变量 '%s' 在声明前被访问或作用域不可达。");
};
extern State *state;

extern const char *const kWhere;

// ---------------------------------------------------------------------------
// Scope records (scopes.cpp)

// The current (last) record of `scope_stack`, or a null object when it is empty.
object current_record(handle self);
// record[key], as Python's subscript.
object record_item(handle record, PyObject *key);
// Calls f(record) on the records from the innermost outward, skipping the
// `skip_innermost` last ones, until f returns true; returns whether it did.
template <typename F>
bool any_record_outward(handle self, Py_ssize_t skip_innermost, F &&f);

// ---------------------------------------------------------------------------
// Reachability answers of one scope (access.cpp)

// Whether the parent chain from a node meets the node of the scope being
// walked, remembered for every node a climb passes, so that the uses deep in
// a long elif chain cost no climb each. Identity answers for nodes that keep
// Python's own equality and truth; a chain through any other node is left
// to the climb the rule describes.
class ScopeReach {
public:
    explicit ScopeReach(handle scope_node);
    handle scope() const { return scope_; }
    // Whether the chain from `node`, itself included, meets the scope node
    // before it ends; nothing where a node on the way has an equality or a
    // truth of its own.
    std::optional<bool> meets_scope(handle node);

private:
    object scope_;
    bool usable_;
    std::unordered_map<PyObject *, bool> known_;
    std::vector<object> held_;  // the keys of `known_`, kept alive
};

// Whether `==`, `!=` and truth of the node are Python's defaults: identity,
// and always true.
bool keeps_identity(handle node);

// What one walk carries down: the module it validates global and nonlocal
// names against, the nodes from where it started, and the reachability
// answers of the scope it is in.
struct Walk {
    handle ir_module;
    ir::WalkPath path;
    ScopeReach *reach = nullptr;
};

// ---------------------------------------------------------------------------
// Scope walk and declaration marks (scopes.cpp)

object run(handle self, handle ir_module);
void analyze_scope(handle self, handle scope_node, Walk &walk);
void analyze_in_current_scope(handle self, handle node, Walk &walk);
void analyze_assignment(handle self, handle assign_node);
bool is_variable_declaration(handle self, handle target, handle assign_node);
bool is_global_variable(handle self, handle target);
bool is_closure_variable(handle self, handle target);
object extract_assignment_targets(handle assign_node);
void analyze_with_statement(handle self, handle with_node, Walk &walk);
bool is_imported_symbol(handle name, handle assign_node);

// ---------------------------------------------------------------------------
// Global and nonlocal statements (statements.cpp)

object get_global_declarations(handle scope_node);
// Both collections of a function scope in one search of its body, with the
// same outcome as the two searches one after the other: the global set is
// complete when `function_declarations` returns, and the nonlocal names are
// read by `nonlocal_declarations` afterwards.
struct FunctionDeclarations {
    object global_vars;
    object noted;  // where the nonlocal search differs from the global one
};
FunctionDeclarations function_declarations(handle func_node);
object nonlocal_declarations(const FunctionDeclarations &found);
void get_global_statements(handle node, handle global_vars);
object validate_global_variable(handle var_name, handle ir_module);
object get_nonlocal_declarations(handle scope_node);
void get_nonlocal_statements(handle node, handle nonlocal_vars);
bool validate_nonlocal_variable(handle self, handle var_name, handle ir_module);
void analyze_global_statement(handle self, handle global_node, handle ir_module);
void analyze_nonlocal_statement(handle self, handle nonlocal_node, handle ir_module);

// ---------------------------------------------------------------------------
// Declaration-before-use check (access.cpp)

bool is_assignment_target(handle name_node);
// `reach` holds the answers of the walk's current scope, or is null.
void check_variable_access(handle self, handle node, ScopeReach *reach = nullptr);
void validate_variable_access(handle self, handle var_name, handle access_node, ScopeReach *reach = nullptr);
bool is_declaration_accessible_in_scope(handle self, handle declaration_node, handle access_node,
                                        ScopeReach *reach = nullptr);

// ---------------------------------------------------------------------------

template <typename F>
bool any_record_outward(handle self, Py_ssize_t skip_innermost, F &&f) {
    object stack = pass_attr(self, state->s_scope_stack);
    object seq = steal_or_throw(PySequence_Fast(stack.ptr(), "scope_stack must be a sequence"));
    for (Py_ssize_t i = PySequence_Fast_GET_SIZE(seq.ptr()) - 1 - skip_innermost; i >= 0; --i) {
        if (i >= PySequence_Fast_GET_SIZE(seq.ptr())) continue;  // the stack shrank meanwhile
        object record = nb::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), i));
        if (f(handle(record))) return true;
    }
    return false;
}

// Raises ValueError(template % values).
[[noreturn]] void raise_value_error(PyObject *message_template, std::initializer_list<handle> values);

}  // namespace zarn::bindcheck
