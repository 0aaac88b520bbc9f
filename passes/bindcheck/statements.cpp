// Global and nonlocal statements: a function's own names are collected when
// the walk enters it; the statements met in any other scope are validated.
#include "passes/bindcheck/bindcheck.hpp"

namespace zarn::bindcheck {

namespace n = ir::name;
using K = ir::Kind;

namespace {

void require_set(handle names, const char *what) {
    if (!PySet_Check(names.ptr())) throw_type_error("%s must be a set, not %.100s", what, tp_name_of(names));
}

// Adds the names of every `kind` statement below `node` to `found`; nested
// scopes and the statements' own children are not searched.
void collect_statements(handle node, handle found, K kind, ir::WalkPath &path) {
    RecursionGuard guard(kWhere);
    ir::WalkPath::Step step(path, node);
    ir::for_each_child(node, [&](handle child) {
        if (ir::is(child, kind)) {
            for_each_iter(getattr(child, n::names), [&](handle name) { set_add(found, name); });
        } else if (!truthy(call_method(child, n::creates_scope))) {
            collect_statements(child, found, kind, path);
        }
    });
}

void collect_statements(handle node, handle found, K kind) {
    ir::WalkPath path;
    collect_statements(node, found, kind, path);
}

bool is_function_kind(handle scope_node) {
    object node_type = getattr(scope_node, n::node_type);
    return ir::is_function_type(node_type);
}

object declarations(handle scope_node, K kind) {
    object found = new_set();
    if (is_function_kind(scope_node)) collect_statements(scope_node, found, kind);
    return found;
}

// The global search, noting in order the nodes where the nonlocal search
// would act otherwise: the nonlocal statements it takes the names of, and the
// global statements it searches like any other node. Below a nonlocal
// statement the nonlocal search does not go, so nothing there is noted.
void search_globals_noting_nonlocals(handle node, handle global_vars, handle noted, bool below_nonlocal,
                                     ir::WalkPath &path) {
    RecursionGuard guard(kWhere);
    ir::WalkPath::Step step(path, node);
    ir::for_each_child(node, [&](handle child) {
        if (ir::is(child, K::IRGlobal)) {
            for_each_iter(getattr(child, n::names), [&](handle name) { set_add(global_vars, name); });
            if (!below_nonlocal) list_append(noted, child);
            return;
        }
        const bool nonlocal = ir::is(child, K::IRNonlocal);
        if (nonlocal && !below_nonlocal) list_append(noted, child);
        if (!truthy(call_method(child, n::creates_scope)))
            search_globals_noting_nonlocals(child, global_vars, noted, below_nonlocal || nonlocal, path);
    });
}

}  // namespace

FunctionDeclarations function_declarations(handle func_node) {
    FunctionDeclarations found{new_set(), new_list()};
    if (is_function_kind(func_node)) {
        ir::WalkPath path;
        search_globals_noting_nonlocals(func_node, found.global_vars, found.noted, false, path);
    }
    return found;
}

object nonlocal_declarations(const FunctionDeclarations &found) {
    object nonlocal_vars = new_set();
    for_each_item(found.noted, [&](handle node) {
        if (ir::is(node, K::IRNonlocal))
            for_each_iter(getattr(node, n::names), [&](handle name) { set_add(nonlocal_vars, name); });
        else if (!truthy(call_method(node, n::creates_scope)))
            collect_statements(node, nonlocal_vars, K::IRNonlocal);
    });
    return nonlocal_vars;
}

void raise_value_error(PyObject *message_template, std::initializer_list<handle> values) {
    object args = steal_or_throw(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
    Py_ssize_t i = 0;
    for (handle value : values) PyTuple_SET_ITEM(args.ptr(), i++, Py_NewRef(value.ptr()));
    object message = steal_or_throw(PyUnicode_Format(message_template, args.ptr()));
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw_py();
}

object get_global_declarations(handle scope_node) {
    return declarations(scope_node, K::IRGlobal);
}

void get_global_statements(handle node, handle global_vars) {
    require_set(global_vars, "global_vars");
    collect_statements(node, global_vars, K::IRGlobal);
}

object validate_global_variable(handle var_name, handle ir_module) {
    require_str(var_name, "var_name");
    // Through the base class, so that a module class's own lookup is bypassed.
    object lookup = getattr(state->IRNode, n::lookup_symbol);
    object symbol = call(lookup, {ir_module, var_name});
    if (symbol.is_none()) return py_bool(false);
    object variable = getattr(state->SymbolKind, n::VARIABLE);
    return steal_or_throw(PyObject_RichCompare(getattr(symbol, n::kind).ptr(), variable.ptr(), Py_EQ));
}

object get_nonlocal_declarations(handle scope_node) {
    return declarations(scope_node, K::IRNonlocal);
}

void get_nonlocal_statements(handle node, handle nonlocal_vars) {
    require_set(nonlocal_vars, "nonlocal_vars");
    collect_statements(node, nonlocal_vars, K::IRNonlocal);
}

namespace {

bool is_implicit_class_name(handle name) {
    for (PyObject *implicit : state->s_implicit_class_names)
        if (equals_str(name, implicit)) return true;
    return false;
}

}  // namespace

// As Python decides it: the name is bound in a function scope around the
// current one, anywhere in that function, and no function on the way in
// declares it global; `__class__` and `__classdict__` are bound within any
// class body. The records tell what the walk has met so far; the symbol
// visible from the innermost function tells the rest.
bool validate_nonlocal_variable(handle self, handle var_name, handle ir_module) {
    require_str(var_name, "var_name");
    const bool implicit = is_implicit_class_name(var_name);
    object innermost_function;
    bool decided = false, bound = false;
    any_record_outward(self, 1, [&](handle record) {
        object scope_type = record_item(record, state->s_scope_type);
        if (implicit && equals(scope_type, state->s_class)) return decided = bound = true;
        if (!ir::is_function_type(scope_type)) return false;
        if (!innermost_function) innermost_function = record_item(record, state->s_scope_node);
        if (contains(record_item(record, n::global_vars), var_name)) return decided = true;
        if (contains(record_item(record, state->s_declared_vars), var_name)) return decided = bound = true;
        return false;
    });
    if (decided) return bound;
    if (!innermost_function) return false;
    object symbol = call_method(innermost_function, n::lookup_symbol, {var_name});
    if (!present(symbol)) return false;
    // Seen from the function, a name of the module is one no function binds.
    object lookup = getattr(state->IRNode, n::lookup_symbol);
    return symbol.ptr() != call(lookup, {ir_module, var_name}).ptr();
}

void analyze_global_statement(handle self, handle global_node, handle ir_module) {
    object record = current_record(self);
    if (!record) return;
    object collected = record_item(record, n::global_vars);
    for_each_iter(getattr(global_node, n::names), [&](handle name) {
        if (contains(collected, name)) return;
        if (!truthy(validate_global_variable(name, ir_module)))
            raise_value_error(state->s_global_message, {getattr(ir_module, n::module_full_name), name});
    });
}

void analyze_nonlocal_statement(handle self, handle nonlocal_node, handle ir_module) {
    object record = current_record(self);
    if (!record) return;
    object collected = record_item(record, n::nonlocal_vars);
    for_each_iter(getattr(nonlocal_node, n::names), [&](handle name) {
        if (contains(collected, name)) return;
        if (!validate_nonlocal_variable(self, name, ir_module)) {
            object scope_node = pass_attr(self, state->s_current_scope_node);
            raise_value_error(state->s_nonlocal_message, {getattr(scope_node, n::name), name});
        }
    });
}

}  // namespace zarn::bindcheck
