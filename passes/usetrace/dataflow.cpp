// The walk over every function, and the definitions and classified uses of
// plain names per top-level statement.
#include "passes/usetrace/usetrace.hpp"

namespace zarn::usetrace {

namespace n = ir::name;
using K = ir::Kind;

State *state = nullptr;

// ---------------------------------------------------------------------------
// The walk

// Every function node of the module, in walk order. The walk of a function's
// analysis meets every node below it, so the module's walk leaves that
// subtree to it and analyses the function nodes it met, in the same order.
object run(handle ir_module) {
    // What the run makes stays reachable from the tree: collections in the
    // middle of it would only cost time.
    CollectorPause pause;
    walk_tree(ir_module, [](handle node) {
        if (!ir::is(node, K::IRFunctionNode)) return true;
        std::vector<object> below;
        if (!analyze_function(node, &below)) return true;
        for (const object &nested : below) analyze_function(nested);
        return false;
    });
    return nb::borrow(ir_module);
}

namespace {

void collect(handle node, handle stmt, handle stmt_index, handle dataflow, UseTypes &use_types);

// The walk of one function: the definitions and uses of its statements, and
// below the whole function its closures, lambdas and function nodes.
struct FunctionWalk {
    handle func, dataflow;
    std::vector<object> *functions_below;
    Closures found;
    UseTypes use_types;

    void visit(handle node, handle stmt, handle stmt_index) {
        if (stmt) collect(node, stmt, stmt_index, dataflow, use_types);
        found.take(node, func);
        if (functions_below && node.ptr() != func.ptr() && ir::is(node, K::IRFunctionNode))
            functions_below->push_back(nb::borrow(node));
    }

    void walk(handle root, handle stmt = handle(), handle stmt_index = handle()) {
        for_each_walked(root, [&](handle node) { visit(node, stmt, stmt_index); });
    }

    // The function's statements, each with its position, walked for their
    // definitions and uses.
    void walk_statements(handle statements, bool gather) {
        long position = 0;
        for_each_iter(statements, [&](handle stmt) {
            object stmt_index = py_long(position++);
            if (gather)
                walk(stmt, stmt, stmt_index);
            else
                collect_defs_and_uses(stmt, stmt_index, dataflow);
        });
    }

    // Where the body lists exactly its statements as its children, the walk
    // of the function passes through the walks of the statements: one walk
    // then serves both. Otherwise the statements get walks of their own.
    void walk_function(handle body, handle statements) {
        const bool shared = are_children_of(statements, body);
        bool collected = false;
        visit(func, handle(), handle());
        ir::for_each_child(func, [&](handle child) {
            if (shared && !collected && child.ptr() == body.ptr()) {
                visit(body, handle(), handle());
                walk_statements(statements, true);
                collected = true;
            } else {
                walk(child);
            }
        });
        if (!collected) walk_statements(statements, false);
    }

    static bool are_children_of(handle statements, handle body) {
        if (!PyList_CheckExact(statements.ptr())) return false;
        object children = ir::children(body);
        const Py_ssize_t count = PySequence_Fast_GET_SIZE(children.ptr());
        if (count != PyList_GET_SIZE(statements.ptr())) return false;
        for (Py_ssize_t i = 0; i < count; ++i)
            if (PySequence_Fast_GET_ITEM(children.ptr(), i) != PyList_GET_ITEM(statements.ptr(), i)) return false;
        return true;
    }
};

}  // namespace

// The closure and lambda parameters are written first, then "pausemap"; the
// record goes on the function last, so a function whose analysis fails gets
// none.
bool analyze_function(handle func, std::vector<object> *functions_below) {
    object body = getattr_or(func, n::body, handle());
    if (!body || body.is_none()) return false;
    object statements = getattr_or(body, n::statements, handle());
    if (!statements) return false;
    object dataflow = call(state->DataFlowInfo);
    FunctionWalk walk{func, dataflow, functions_below, {}, {}};
    walk.walk_function(body, statements);
    analyze_escapes(dataflow);
    analyze_closures(func, walk.found.closures);
    store_storage_modes(walk.found, dataflow);
    if (truthy(getattr(func, n::is_async)) && suspends(func, body)) analyze_pausemap(func);
    ir::set_param(func, n::dataflow, dataflow);
    return true;
}

// ---------------------------------------------------------------------------
// Definitions and uses

namespace {

void visit_assign(handle node, handle stmt, handle stmt_index, handle dataflow) {
    object target = call_method(node, n::get_target_expr);
    if (!ir::is(target, K::IRName)) return;
    object var_name = getattr(target, n::id);
    object definition =
        call(state->Definition, {var_name, node, stmt, stmt_index}, state->definition_keywords);
    call_method(dataflow, state->s_add_definition, {var_name, definition});
}

void visit_name(handle node, handle stmt, handle stmt_index, handle dataflow, UseTypes &use_types) {
    object parent = getattr(node, n::parent);
    if (is_assignment_target(node, parent) || is_type_name(node, parent)) return;
    object var_name = getattr(node, n::id);
    handle use_type = classify_use_type(node, parent, use_types);
    object use = call(state->Use, {var_name, node, stmt, stmt_index, use_type}, state->use_keywords);
    call_method(dataflow, state->s_add_use, {var_name, use});
}

// One node of a statement's walk: an assignment to a plain name defines it,
// a name gives a use.
void collect(handle node, handle stmt, handle stmt_index, handle dataflow, UseTypes &use_types) {
    switch (ir::kind_of(node)) {
        case K::IRAssign:
            visit_assign(node, stmt, stmt_index, dataflow);
            break;
        case K::IRName:
            visit_name(node, stmt, stmt_index, dataflow, use_types);
            break;
        default:
            break;
    }
}

}  // namespace

// The walk goes into nested functions and lambdas too: what they define and
// use is filed here as well, under the index of the enclosing statement.
void collect_defs_and_uses(handle stmt, handle stmt_index, handle dataflow) {
    UseTypes use_types;
    for_each_walked(stmt, [&](handle node) { collect(node, stmt, stmt_index, dataflow, use_types); });
}

bool is_assignment_target(handle name_node, handle parent) {
    if (!ir::is(parent, K::IRAssign)) return false;
    return py_eq(call_method(parent, n::get_target_expr), name_node);
}

namespace {

// A subscripted type: called as a constructor, or inside an annotation or a
// type alias among the first five nodes above the subscript.
bool is_subscripted_type(handle subscript) {
    object subscript_parent = getattr(subscript, n::parent);
    if (ir::is(subscript_parent, K::IRCall) &&
        py_eq(getattr(subscript_parent, n::func), subscript))
        return true;
    object current = nb::borrow(truthy(subscript_parent) ? handle(subscript_parent) : subscript);
    for (int examined = 0; truthy(current) && examined < 5; ++examined) {
        object node_type = getattr_or(current, n::node_type, handle());
        if (node_type && (py_eq(node_type, n::annotation) || py_eq(node_type, state->s_type_alias)))
            return true;
        current = getattr_or(current, n::parent, Py_None);
    }
    return false;
}

// A called name that denotes a class. Errors of the Exception family are
// taken for "no answer"; the others (KeyboardInterrupt, SystemExit) go on.
bool is_called_class(handle name_node) {
    try {
        object id = getattr(name_node, n::id);
        object kinds = steal_or_throw(PyList_New(1));
        PyList_SET_ITEM(kinds.ptr(), 0, Py_NewRef(state->kind_CLASS));
        object symbol = call_method(name_node, n::lookup_symbol, {id, kinds}, state->symbol_kinds_keyword);
        return truthy(symbol) && py_eq(getattr(symbol, n::kind), state->kind_CLASS);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

}  // namespace

bool is_type_name(handle name_node, handle parent) {
    if (!truthy(parent)) return false;
    if (ir::is(parent, K::IRSubscript) && is_subscripted_type(parent)) return true;
    if (ir::is(parent, K::IRCall) && py_eq(getattr(parent, n::func), name_node))
        return is_called_class(name_node);
    return false;
}

namespace {

// The use type under a construct that the IR keeps as a generic node. A
// starred item, an operand of a boolean operation and a branch of a
// conditional expression hand their value on to the expression around them,
// and get none here.
std::optional<PyObject *> generic_use_type(handle value, handle parent) {
    object kind = getattr(parent, n::node_type);
    // A tuple display builds a container; a tuple target unpacks one.
    if (equals_str(kind, state->s_tuple)) {
        object context = getattr_or(parent, n::ctx, handle());
        return !context || equals_str(context, n::load) ? state->CONTAINER : state->OTHER;
    }
    if (equals_str(kind, n::yield)) return state->RETURN;
    if (equals_str(kind, state->s_keyword)) return state->PARAMETER;
    if (equals_str(kind, n::named_expr))
        return py_eq(getattr(parent, n::value), value) ? state->ASSIGNMENT : state->OTHER;
    if (equals_str(kind, state->s_starred) || equals_str(kind, n::bool_op)) return std::nullopt;
    if (equals_str(kind, n::if_exp)) {
        if (py_eq(getattr(parent, n::test), value)) return state->OTHER;
        return std::nullopt;
    }
    // The element of a list, set or dict comprehension goes into the container it builds.
    if (ir::is(parent, K::IRComprehension) && !equals_str(kind, state->s_generator_exp)) return state->CONTAINER;
    return state->OTHER;
}

// The use type of `value` as `parent` takes it, or nothing where `parent`
// hands it on.
std::optional<PyObject *> use_type_in(handle value, handle parent) {
    if (!truthy(parent)) return state->OTHER;
    const bool in_call = ir::is(parent, K::IRCall);
    if (in_call && py_eq(getattr(parent, n::func), value)) return state->CALL;
    if (ir::is(parent, K::IRAssign) && py_eq(getattr(parent, n::value), value))
        return state->ASSIGNMENT;
    if (ir::is(parent, K::IRReturn)) return state->RETURN;
    if (ir::is(parent, K::IRList) || ir::is(parent, K::IRDict) ||
        ir::is(parent, K::IRSet))
        return state->CONTAINER;
    if (in_call) return state->PARAMETER;
    if (ir::is(parent, K::IRGenericNode)) return generic_use_type(value, parent);
    return state->OTHER;
}

}  // namespace

// The direct parent decides, unless it hands the value on: then the
// expression that takes the value over does.
handle classify_use_type(handle name_node, handle parent, UseTypes &use_types) {
    if (std::optional<PyObject *> use_type = use_type_in(name_node, parent)) return *use_type;
    return use_types.answer(parent, state->OTHER, use_type_in);
}

// ---------------------------------------------------------------------------
// The coroutine state analysis

// An async function suspends where the async analysis found await
// expressions (those of its nested async functions count for it too), and
// wherever its own code holds an await, an async for, an async
// comprehension, an async with or a yield.
bool suspends(handle func, handle body) {
    return truthy(ir::get_param(func, n::has_await_expressions, Py_False)) ||
           ir::suspends(body, " in the data-flow pass");
}

void analyze_pausemap(handle func) {
    object analyzer = call(state->PausemapAnalyzer);
    ir::set_param(func, n::pausemap, call_method(analyzer, state->s_analyze, {func}));
}

}  // namespace zarn::usetrace
