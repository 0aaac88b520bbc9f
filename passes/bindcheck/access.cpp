// The declaration-before-use check: a used name that the current scope has
// declared must be reachable from its declaration within that scope.
#include "passes/bindcheck/bindcheck.hpp"

namespace zarn::bindcheck {

namespace n = ir::name;
using K = ir::Kind;

bool keeps_identity(handle node) {
    PyTypeObject *type = Py_TYPE(node.ptr());
    if (type->tp_richcompare != PyBaseObject_Type.tp_richcompare) return false;
    if (type->tp_as_number && type->tp_as_number->nb_bool) return false;
    if (type->tp_as_mapping && type->tp_as_mapping->mp_length) return false;
    return !(type->tp_as_sequence && type->tp_as_sequence->sq_length);
}

ScopeReach::ScopeReach(handle scope_node) : scope_(nb::borrow(scope_node)), usable_(keeps_identity(scope_node)) {}

std::optional<bool> ScopeReach::meets_scope(handle node) {
    if (!usable_) return std::nullopt;
    std::vector<object> climbed;
    ir::ParentChain chain;
    bool meets = false;
    for (object current = nb::borrow(node);; current = getattr(current, n::parent)) {
        if (is_none(current)) break;
        if (!keeps_identity(current)) return std::nullopt;
        if (current.ptr() == scope_.ptr()) {
            meets = true;
            break;
        }
        auto found = known_.find(current.ptr());
        if (found != known_.end()) {
            meets = found->second;
            break;
        }
        chain.step(current);
        climbed.push_back(current);
    }
    for (object &climbed_node : climbed) {
        known_.emplace(climbed_node.ptr(), meets);
        held_.push_back(std::move(climbed_node));
    }
    return meets;
}

bool is_assignment_target(handle name_node) {
    object parent = getattr(name_node, n::parent);
    if (!ir::is(parent, K::IRAssign)) return false;
    return any_iter(getattr(parent, n::target_exprs),
                    [&](handle target) { return target.ptr() == name_node.ptr(); });
}

void check_variable_access(handle self, handle node, ScopeReach *reach) {
    if (!ir::is(node, K::IRName)) return;
    if (is_assignment_target(node)) return;
    validate_variable_access(self, getattr(node, n::id), node, reach);
}

void validate_variable_access(handle self, handle var_name, handle access_node, ScopeReach *reach) {
    require_str(var_name, "var_name");
    object record = current_record(self);
    if (!record) return;
    if (contains(record_item(record, n::global_vars), var_name)) return;
    object declared = record_item(record, state->s_declared_vars);
    object declaration =
        is_exact_dict(declared) ? dict_get(declared, var_name) : call_method(declared, n::get, {var_name});
    if (!declaration || !present(declaration)) return;
    if (!is_declaration_accessible_in_scope(self, declaration, access_node, reach))
        raise_value_error(state->s_access_message, {var_name});
}

namespace {

// Where the chain from the use meets the scope node, the declaring node or
// its parent on the way is reached only if the scope node lies above the
// declaring node too: the answer is whether it does.
std::optional<bool> reachable_by_known_chains(ScopeReach &reach, handle declaration_node, handle use_parent) {
    if (!keeps_identity(declaration_node) || reach.meets_scope(use_parent) != true) return std::nullopt;
    if (declaration_node.ptr() == reach.scope().ptr()) return true;
    return reach.meets_scope(getattr(declaration_node, n::parent));
}

}  // namespace

bool is_declaration_accessible_in_scope(handle self, handle declaration_node, handle access_node,
                                        ScopeReach *reach) {
    object scope = pass_attr(self, state->s_current_scope_node);
    object current = getattr(access_node, n::parent);
    if (reach && reach->scope().ptr() == scope.ptr()) {
        if (std::optional<bool> known = reachable_by_known_chains(*reach, declaration_node, current)) return *known;
    }
    object declaration_parent;  // read when first needed
    ir::ParentChain use_chain;
    while (present(current) && py_ne(current, scope)) {
        if (py_eq(current, declaration_node)) return true;
        if (!declaration_parent) declaration_parent = getattr(declaration_node, n::parent);
        if (py_eq(current, declaration_parent)) return true;
        use_chain.step(current);
        current = getattr(current, n::parent);
    }
    // The climb from the use ended without meeting the scope node.
    if (!py_eq(current, scope)) return false;
    // The use lies below the scope node: so must the declaration.
    if (py_eq(declaration_node, scope)) return true;
    ir::ParentChain declaration_chain;
    for (object node = getattr(declaration_node, n::parent); present(node); node = getattr(node, n::parent)) {
        if (py_eq(node, scope)) return true;
        declaration_chain.step(node);
    }
    return false;
}

}  // namespace zarn::bindcheck
