// The declaration-before-use check: a used name that the current scope has
// declared must be reachable from its declaration within that scope.
#include "passes/bindcheck/bindcheck.hpp"

namespace zarn::bindcheck {

namespace n = ir::name;
using K = ir::Kind;

bool is_assignment_target(handle name_node) {
    object parent = getattr(name_node, n::parent);
    if (!ir::isa(parent, state->IRAssign, K::IRAssign)) return false;
    bool found = false;
    for_each_iter(getattr(parent, n::target_exprs), [&](handle target) {
        if (target.ptr() == name_node.ptr()) found = true;
    });
    return found;
}

void check_variable_access(handle self, handle node) {
    if (!ir::isa(node, state->IRName, K::IRName)) return;
    if (is_assignment_target(node)) return;
    validate_variable_access(self, getattr(node, n::id), node);
}

void validate_variable_access(handle self, handle var_name, handle access_node) {
    require_str(var_name, "var_name");
    object record = current_record(self);
    if (!record) return;
    if (contains(record_item(record, n::global_vars), var_name)) return;
    object declared = record_item(record, state->declared_vars);
    static PyObject *s_get = intern("get");
    object declaration =
        is_exact_dict(declared) ? dict_get(declared, var_name) : call_method(declared, s_get, {var_name});
    if (!declaration || !present(declaration)) return;
    if (!is_declaration_accessible_in_scope(self, declaration, access_node))
        raise_value_error(state->access_message, {var_name});
}

bool is_declaration_accessible_in_scope(handle self, handle declaration_node, handle access_node) {
    object scope = pass_attr(self, state->current_scope_node);
    object current = getattr(access_node, n::parent);
    object declaration_parent;  // read when first needed
    while (present(current) && py_ne(current, scope)) {
        if (py_eq(current, declaration_node)) return true;
        if (!declaration_parent) declaration_parent = getattr(declaration_node, n::parent);
        if (py_eq(current, declaration_parent)) return true;
        current = getattr(current, n::parent);
    }
    // The climb from the use ended without meeting the scope node.
    if (!py_eq(current, scope)) return false;
    // The use lies below the scope node: so must the declaration.
    if (py_eq(declaration_node, scope)) return true;
    for (object node = getattr(declaration_node, n::parent); present(node); node = getattr(node, n::parent))
        if (py_eq(node, scope)) return true;
    return false;
}

}  // namespace zarn::bindcheck
