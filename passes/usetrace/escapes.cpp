// Escape decisions, closure variable usages and lambda storage modes of one
// analysed function.
#include "passes/usetrace/usetrace.hpp"

namespace zarn::usetrace {

namespace n = ir::name;
using K = ir::Kind;

// ---------------------------------------------------------------------------
// Escapes

namespace {

bool is_escaping_use_type(handle use_type) {
    for (PyObject *escaping : {state->ASSIGNMENT, state->RETURN, state->CONTAINER, state->PARAMETER})
        if (equals(use_type, escaping)) return true;
    return false;
}

// "<use type's value> at stmt <statement index>".
object escape_reason(handle use_type, handle use) {
    object value = steal_or_throw(PyObject_Str(getattr(use_type, n::value).ptr()));
    object index = steal_or_throw(PyObject_Str(getattr(use, state->s_stmt_index).ptr()));
    object head = steal_or_throw(PyUnicode_Concat(value.ptr(), state->s_at_stmt));
    return steal_or_throw(PyUnicode_Concat(head.ptr(), index.ptr()));
}

// A function, lambda or generator expression: what is read inside it may
// outlive the frame with it.
bool is_closure(handle node) {
    return ir::is(node, K::IRLambda) || ir::is(node, K::IRFunctionNode) ||
           (ir::is(node, K::IRComprehension) && equals_str(getattr(node, n::node_type), state->s_generator_exp));
}

// Whether the use reads its name inside a closure within its statement.
bool read_in_closure(handle use, ClimbMemo<bool> &closures) {
    object node = getattr(use, n::node);
    if (!truthy(node)) return false;
    object statement = getattr(use, state->s_statement);
    return closures.answer(getattr(node, n::parent), false, [&](handle above, handle) -> std::optional<bool> {
        if (is_closure(above)) return true;
        if (above.ptr() == statement.ptr()) return false;
        return std::nullopt;
    });
}

// Only the first escaping use is recorded; the uses after it are not looked at.
void decide_escape(handle uses, handle info, ClimbMemo<bool> &closures) {
    any_iter(uses, [&](handle use) {
        object use_type = getattr(use, state->s_use_type);
        if (!is_escaping_use_type(use_type) && !read_in_closure(use, closures)) return false;
        setattr(info, state->s_escapes, Py_True);
        setattr(info, state->s_reason, escape_reason(use_type, use));
        call_method(getattr(info, state->s_escape_sites), n::append, {use});
        return true;
    });
}

}  // namespace

void analyze_escapes(handle dataflow) {
    object items = call_method(getattr(dataflow, state->s_uses), n::items);
    ClimbMemo<bool> closures;
    for_each_iter(items, [&](handle pair) {
        object var_name = steal_or_throw(PySequence_GetItem(pair.ptr(), 0));
        object uses = steal_or_throw(PySequence_GetItem(pair.ptr(), 1));
        object info = call(state->EscapeInfo);
        decide_escape(uses, info, closures);
        object escape_info = getattr(dataflow, state->s_escape_info);
        if (PyObject_SetItem(escape_info.ptr(), var_name.ptr(), info.ptr()) < 0) throw_py();
    });
}

// ---------------------------------------------------------------------------
// Closures

// Lambdas at any depth, function nodes only when directly nested.
void Closures::take(handle node, handle func) {
    if (ir::is(node, K::IRLambda)) {
        list_append(closures, node);
        list_append(lambdas, node);
    } else if (ir::is(node, K::IRFunctionNode) && py_ne(node, func) &&
               is_nested_function_of(node, func)) {
        list_append(closures, node);
    } else if (ir::is(node, K::IRGlobal) || ir::is(node, K::IRNonlocal)) {
        for_each_iter(getattr(node, n::names), [&](handle name) { set_add(declared_outside, name); });
    }
}

namespace {

void analyze_closure(handle closure, handle func, handle closures) {
    object captured_vars = getattr(closure, n::captured_vars);
    if (!truthy(captured_vars)) captured_vars = new_list();
    // Only ever set true: a nested function keeps a true mark from before.
    if (ir::is(closure, K::IRFunctionNode) && !truthy(captured_vars) &&
        !truthy(ir::get_param(closure, n::is_simple_non_capturing, Py_False)))
        ir::set_param(closure, n::is_simple_non_capturing, Py_True);
    for_each_iter(captured_vars, [&](handle var_name) {
        object usage = analyze_closure_var_usage(var_name, func, closures);
        object key = steal_or_throw(PyUnicode_Concat(state->s_closure_usage, var_name.ptr()));
        ir::set_param(closure, key.ptr(), usage);
    });
}

}  // namespace

void analyze_closures(handle func, handle closures) {
    for_each_item(closures, [&](handle closure) { analyze_closure(closure, func, closures); });
}

void analyze_closure_variables(handle func, handle) {
    Closures found;
    for_each_walked(func, [&](handle node) { found.take(node, func); });
    analyze_closures(func, found.closures);
}

// The climb passes through lambdas, classes, blocks and every other kind of
// node up to the first function node.
bool is_nested_function_of(handle nested_func, handle outer_func) {
    ir::ParentChain chain;
    for (object current = getattr(nested_func, n::parent); truthy(current); current = getattr(current, n::parent)) {
        chain.step(current);
        if (py_eq(current, outer_func)) return true;
        if (ir::is(current, K::IRFunctionNode)) return false;
    }
    return false;
}

// The name is looked up at the analysed function, not at the closure.
object analyze_closure_var_usage(handle var_name, handle func, handle all_closures) {
    require_str(var_name, "var_name");
    require_exact_list(all_closures, "all_closures");
    object usage = call(state->ClosureVariableUsage);
    object symbol = call_method(func, n::lookup_symbol, {var_name});
    if (truthy(symbol)) {
        object is_parameter =
            steal_or_throw(PyObject_RichCompare(getattr(symbol, n::kind).ptr(), state->kind_PARAMETER, Py_EQ));
        setattr(usage, state->s_is_parameter, is_parameter);
    }
    return usage;
}

// ---------------------------------------------------------------------------
// Lambda storage

namespace {

// The position of `lambda` among the call's positional arguments, by
// identity, or -1.
Py_ssize_t argument_position(handle call_node, handle lambda) {
    Py_ssize_t position = 0;
    const bool found = any_iter(getattr(call_node, n::args), [&](handle arg) {
        if (arg.ptr() == lambda.ptr()) return true;
        ++position;
        return false;
    });
    return found ? position : -1;
}

// What a class body binds, the class keeps.
bool in_class_body(handle assign, ClimbMemo<bool> &class_bodies) {
    return class_bodies.answer(getattr(assign, n::parent), false, [](handle above, handle) -> std::optional<bool> {
        if (ir::is(above, K::IRClassNode)) return true;
        if (ir::is(above, K::IRFunctionNode) || ir::is(above, K::IRLambda) || ir::is(above, K::IRComprehension))
            return false;
        return std::nullopt;
    });
}

// What lambda storage asks of one function.
struct StorageContext {
    handle dataflow, declared_outside;
    ClimbMemo<bool> class_bodies;
};

// Every name the assignment binds must stay in the frame: a local of a
// function, not declared global or nonlocal, that does not escape.
PyObject *assigned_storage_mode(handle assign, StorageContext &context) {
    if (in_class_body(assign, context.class_bodies)) return state->s_heap;
    bool bound = false;
    const bool escapes = any_iter(call_method(assign, n::get_target_exprs), [&](handle target) {
        if (!ir::is(target, K::IRName)) return true;
        object id = getattr(target, n::id);
        bound = true;
        return contains(context.declared_outside, id) ||
               truthy(call_method(context.dataflow, state->s_variable_escapes, {id}));
    });
    return bound && !escapes ? state->s_stack : state->s_heap;
}

PyObject *storage_mode(handle lambda, StorageContext &context) {
    object parent = getattr(lambda, n::parent);
    if (ir::is(parent, K::IRAssign)) return assigned_storage_mode(parent, context);
    if (ir::is(parent, K::IRCall)) {
        Py_ssize_t position = argument_position(parent, lambda);
        if (position < 0) return state->s_heap;
        return is_callable_param(parent, py_long(position)) ? state->s_stack : state->s_heap;
    }
    return state->s_heap;
}

}  // namespace

void store_storage_modes(const Closures &found, handle dataflow) {
    StorageContext context{dataflow, found.declared_outside, {}};
    for_each_item(found.lambdas,
                  [&](handle lambda) { ir::set_param(lambda, n::storage_mode, storage_mode(lambda, context)); });
}

void determine_lambda_storage_modes(handle func, handle dataflow) {
    Closures found;
    for_each_walked(func, [&](handle node) { found.take(node, func); });
    store_storage_modes(found, dataflow);
}

// Only the position counts: a called expression that is not a plain name has
// no symbol, and keyword arguments never come here.
bool is_callable_param(handle call_node, handle param_index) {
    if (!is_number(param_index)) throw_type_error("param_index must be a number, not %.100s", tp_name_of(param_index));
    object func = getattr(call_node, n::func);
    if (!ir::is(func, K::IRName)) return false;
    object symbol = call_method(call_node, n::lookup_symbol, {getattr(func, n::id)});
    if (!truthy(symbol)) return false;
    object signatures = getattr(symbol, n::signatures);
    if (!truthy(signatures)) return false;
    return any_iter(signatures, [&](handle signature) {
        object param_types = getattr(signature, n::param_types);
        if (!truthy(param_types)) return false;
        const Py_ssize_t size = PyObject_Length(param_types.ptr());
        if (size < 0) throw_py();
        object length = steal_or_throw(PyLong_FromSsize_t(size));
        if (!truthy(steal_or_throw(PyObject_RichCompare(length.ptr(), param_index.ptr(), Py_GT)))) return false;
        object param_type = steal_or_throw(PyObject_GetItem(param_types.ptr(), param_index.ptr()));
        object type_name = getattr_or(param_type, n::name, handle());
        return type_name && equals(type_name, state->s_Callable);
    });
}

}  // namespace zarn::usetrace
