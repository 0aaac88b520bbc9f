// zarn.passes.awaitscan: finds async functions and methods, collects their
// await expressions with loop and try context, works out the awaited result
// types and the capturing sibling functions an async function refers to.
#include "common/containers.hpp"
#include "common/ir.hpp"
#include "common/module.hpp"
#include "common/pass.hpp"
#include "common/record.hpp"

namespace zarn::awaitscan {
namespace {

namespace n = ir::name;
using K = ir::Kind;

#define AWAIT_INFO_FIELDS(F) F(node, Required) F(line, Required) F(in_loop, False) F(in_try, False)
ZARN_RECORD_FIELDS(Await, AWAIT_INFO_FIELDS)

struct State : ModuleExports {
    PyObject *IRModule, *BasePass, *PassStage, *PassContext, *IRNode, *IRFunctionNode, *IRMethodNode, *IRAwait,
        *IRForRange, *IRForEach, *IRWhile;
    RecordClass AwaitInfo;
    PyObject *AwaitscanError = nullptr;
    PyTypeObject *AwaitscanPass = nullptr;

    CallTimeImport IRTryExcept{"zarn.ir.statements", "IRTryExcept"};
    CallTimeImport IRCall{"zarn.ir.expressions.call", "IRCall"};
    CallTimeImport IRName{"zarn.ir.expressions.basic", "IRName"};
    CallTimeImport IRFunctionNodeLate{"zarn.ir.declarations.function", "IRFunctionNode"};

    PyObject *s_errors = intern("errors");
    PyObject *s_Awaitable = intern("Awaitable");
    PyObject *s_awaitable = intern("awaitable");
    PyObject *s_await_usage_message = intern("第 %s 行: await表达式只能在async函数中使用");
    PyObject *s_summary_prefix = intern("异步分析失败:\n");
};
State *state = nullptr;

const char *const kWhere = " in the async analysis";

// Class-membership tests against the classes bound at load time.
bool is_function_node(handle node) {
    return ir::is(node, K::IRFunctionNode) || ir::is(node, K::IRMethodNode);
}
bool is_loop_node(handle node) {
    return ir::is(node, K::IRForRange) || ir::is(node, K::IRForEach) || ir::is(node, K::IRWhile);
}

// ---------------------------------------------------------------------------
// Await collection

void collect_await_expressions(handle node, handle await_exprs, bool in_loop, bool in_try, ir::WalkPath &path) {
    RecursionGuard guard(kWhere);
    ir::WalkPath::Step step(path, node);
    if (ir::is(node, K::IRAwait)) {
        object info = state->AwaitInfo.make();
        set_field(info, Await::node, node);
        set_field(info, Await::line, getattr(node, n::source_line));
        set_field(info, Await::in_loop, py_bool(in_loop));
        set_field(info, Await::in_try, py_bool(in_try));
        list_append(await_exprs, info);
        // An await nested in the awaited expression comes after the one that holds it.
        object value = getattr(node, n::value);
        if (truthy(value)) collect_await_expressions(value, await_exprs, in_loop, in_try, path);
        return;
    }
    const bool child_in_loop = in_loop || is_loop_node(node);
    object try_class = state->IRTryExcept.get();
    const bool child_in_try = in_try || ir::isa(node, try_class, K::IRTryExcept);
    ir::for_each_child(node, [&](handle child) {
        collect_await_expressions(child, await_exprs, child_in_loop, child_in_try, path);
    });
}

void collect_await_expressions(handle node, handle await_exprs, bool in_loop, bool in_try) {
    ir::WalkPath path;
    collect_await_expressions(node, await_exprs, in_loop, in_try, path);
}

// ---------------------------------------------------------------------------
// Await result types

object extract_awaitable_inner_type(handle func_node) {
    object return_type = ir::get_param(func_node, n::inferred_return_type);
    if (!truthy(return_type)) return none();
    object type_name = getattr_or(return_type, n::name, handle());
    if (type_name && (equals(type_name, state->s_Awaitable) || equals(type_name, state->s_awaitable))) {
        object args = getattr_or(return_type, n::args, handle());
        if (args && truthy(args)) {
            object first = getattr(return_type, n::args);
            return steal_or_throw(PySequence_GetItem(first.ptr(), 0));
        }
    }
    return return_type;
}

object lookup_called_function(handle func_name_node) {
    object name_class = state->IRName.get();
    if (!ir::isa(func_name_node, name_class, K::IRName)) return none();
    object called_symbol = call_method(func_name_node, n::lookup_symbol, {getattr(func_name_node, n::id)});
    if (truthy(called_symbol) && truthy(getattr(called_symbol, n::ir_node))) {
        object function_class = state->IRFunctionNodeLate.get();
        object declaring = getattr(called_symbol, n::ir_node);
        if (ir::isa(declaring, function_class, K::IRFunctionNode)) return declaring;
    }
    return none();
}

object extract_python_type_from_await_expr(handle await_expr) {
    object call_class = state->IRCall.get();
    object name_class = state->IRName.get();
    if (ir::isa(await_expr, call_class, K::IRCall)) {
        object func = getattr(await_expr, n::func);
        if (ir::isa(func, name_class, K::IRName)) {
            object called_func = lookup_called_function(getattr(await_expr, n::func));
            if (truthy(called_func)) return extract_awaitable_inner_type(called_func);
        }
    }
    return none();
}

void extract_await_types(handle await_exprs) {
    require_exact_list(await_exprs, "await_exprs");
    for_each_item(await_exprs, [](handle record) {
        object await_node = getattr(record, n::node);
        object found = extract_python_type_from_await_expr(getattr(await_node, n::value));
        if (truthy(found)) ir::set_param(await_node, n::inferred_type, found);
    });
}

// ---------------------------------------------------------------------------
// Captured sibling functions

object find_outer_function(handle func_node) {
    object parent = getattr(func_node, n::parent);
    ir::ParentChain chain;
    while (truthy(parent)) {
        if (ir::is(parent, K::IRFunctionNode)) return parent;
        chain.step(parent);
        parent = getattr(parent, n::parent);
    }
    return none();
}

// A capturing sibling: declared by another function that has the same
// nearest enclosing function as `func_node`, and that captures something.
bool is_capturing_sibling(handle symbol, handle func_node) {
    object declaring = getattr(symbol, n::ir_node);
    object ref_outer_func = find_outer_function(declaring);
    object cur_outer_func = find_outer_function(func_node);
    if (is_none(ref_outer_func) || !py_eq(ref_outer_func, cur_outer_func) ||
        !py_ne(getattr(symbol, n::ir_node), func_node))
        return false;
    object ref_func_node = getattr(symbol, n::ir_node);
    if (truthy(ir::get_param(ref_func_node, n::is_simple_non_capturing, Py_False))) return false;
    object captured = getattr_or(ref_func_node, n::captured_vars, Py_None);
    if (!truthy(captured)) return false;
    Py_ssize_t size = PyObject_Length(captured.ptr());
    if (size < 0) throw_py();
    return size != 0;
}

void visit_node(handle node, handle func_node, handle name_class, handle captured, ir::WalkPath &path) {
    RecursionGuard guard(kWhere);
    ir::WalkPath::Step step(path, node);
    if (ir::isa(node, name_class, K::IRName)) {
        object symbol = call_method(node, n::lookup_symbol, {getattr(node, n::id)});
        if (truthy(symbol) && truthy(getattr(symbol, n::ir_node)) &&
            ir::is(getattr(symbol, n::ir_node), K::IRFunctionNode) && is_capturing_sibling(symbol, func_node))
            set_add(captured, getattr(node, n::id));
    }
    ir::for_each_child(node, [&](handle child) { visit_node(child, func_node, name_class, captured, path); });
}

void analyze_closure_variables(handle func_node) {
    object name_class = state->IRName.get();
    object captured = new_set();
    ir::WalkPath path;
    visit_node(getattr(func_node, n::body), func_node, name_class, captured, path);
    if (PySet_GET_SIZE(captured.ptr()) == 0) return;
    object names = steal_or_throw(PySequence_List(captured.ptr()));
    setattr(func_node, n::captured_vars, names);
}

// ---------------------------------------------------------------------------
// The walk over async functions

void analyze_single_async_function(handle func_node) {
    object await_exprs = new_list();
    collect_await_expressions(func_node, await_exprs, false, false);
    extract_await_types(await_exprs);
    const bool has_awaits = PyList_GET_SIZE(await_exprs.ptr()) > 0;
    if (has_awaits) analyze_closure_variables(func_node);
    ir::set_param(func_node, n::has_await_expressions, py_bool(has_awaits));
    ir::set_param(func_node, n::await_chain_info, await_exprs);
    ir::set_param(func_node, n::needs_io_context, Py_True);
}

void analyze_async_functions(handle node, ir::WalkPath &path) {
    RecursionGuard guard(kWhere);
    ir::WalkPath::Step step(path, node);
    if (is_function_node(node) && truthy(getattr(node, n::is_async))) analyze_single_async_function(node);
    ir::for_each_child(node, [&](handle child) { analyze_async_functions(child, path); });
}

void analyze_async_functions(handle node) {
    ir::WalkPath path;
    analyze_async_functions(node, path);
}

void validate_await_usage(handle self, handle node, handle current_function, ir::WalkPath &path) {
    RecursionGuard guard(kWhere);
    ir::WalkPath::Step step(path, node);
    object current = nb::borrow(current_function);
    if (is_function_node(node)) current = nb::borrow(node);
    if (ir::is(node, K::IRAwait) && (!truthy(current) || !truthy(getattr(current, n::is_async)))) {
        object line = steal_or_throw(PyObject_Str(getattr(node, n::source_line).ptr()));
        object message = steal_or_throw(PyUnicode_Format(state->s_await_usage_message, line.ptr()));
        call_method(pass_attr(self, state->s_errors), n::append, {message});
    }
    ir::for_each_child(node, [&](handle child) { validate_await_usage(self, child, current, path); });
}

object run(handle self, handle ir_module) {
    object errors = pass_attr(self, state->s_errors);
    call_method(errors, n::clear);
    analyze_async_functions(ir_module);
    errors = pass_attr(self, state->s_errors);
    if (truthy(errors)) {
        object sep = steal_or_throw(PyUnicode_FromString("\n"));
        object joined = steal_or_throw(PyUnicode_Join(sep.ptr(), errors.ptr()));
        // Concatenated, not formatted: a C format string must be ASCII.
        object message = steal_or_throw(PyUnicode_Concat(state->s_summary_prefix, joined.ptr()));
        PyErr_SetObject(state->AwaitscanError, message.ptr());
        throw_py();
    }
    return nb::borrow(ir_module);
}

// ---------------------------------------------------------------------------
// Python bindings

ZARN_PYMETHOD(py_run, "run", ("ir_module", "context"),
              "Annotates every async function and method of the module; returns the module.",
              { return run(self, a[0]); })

ZARN_PYMETHOD(py_analyze_async_functions, "_analyze_async_functions", ("node"),
              "Analyses every async function or method at or below node, pre-order.", {
                  analyze_async_functions(a[0]);
                  return none();
              })

ZARN_PYMETHOD(py_analyze_single_async_function, "_analyze_single_async_function", ("func_node"),
              "Collects the function's awaits and writes its three marks.", {
                  analyze_single_async_function(a[0]);
                  return none();
              })

ZARN_PYMETHOD(py_analyze_closure_variables, "_analyze_closure_variables", ("func_node"),
              "Replaces captured_vars with the capturing sibling functions the body names.", {
                  analyze_closure_variables(a[0]);
                  return none();
              })

ZARN_PYMETHOD(py_find_outer_function, "_find_outer_function", ("func_node"),
              "The nearest IRFunctionNode above func_node, or None.",
              { return find_outer_function(a[0]); })

ZARN_PYMETHOD(py_extract_await_types, "_extract_await_types", ("func_node", "await_exprs"),
              "Stores the awaited result type on each await node where one is found.", {
                  extract_await_types(a[1]);
                  return none();
              })

ZARN_PYMETHOD(py_extract_python_type_from_await_expr, "_extract_python_type_from_await_expr", ("await_expr"),
              "The type an await of await_expr yields, or None.",
              { return extract_python_type_from_await_expr(a[0]); })

ZARN_PYMETHOD(py_lookup_called_function, "_lookup_called_function", ("func_name_node"),
              "The IRFunctionNode a called name denotes, or None.",
              { return lookup_called_function(a[0]); })

ZARN_PYMETHOD(py_extract_awaitable_inner_type, "_extract_awaitable_inner_type", ("func_node"),
              "The awaited result type derived from the function's inferred_return_type, or None.",
              { return extract_awaitable_inner_type(a[0]); })

ZARN_PYMETHOD(py_collect_await_expressions, "_collect_await_expressions",
              ("node", "await_exprs", "in_loop=False", "in_try=False"),
              "Appends an AwaitInfo for every await at or below node, depth-first.", {
                  require_exact_list(a[1], "await_exprs");
                  const bool in_loop = a[2] && truthy(a[2]);
                  const bool in_try = a[3] && truthy(a[3]);
                  collect_await_expressions(a[0], a[1], in_loop, in_try);
                  return none();
              })

ZARN_PYMETHOD(py_validate_await_usage, "_validate_await_usage", ("node", "current_function=None"),
              "Adds an error for every await outside an async function (run does not call it).", {
                  ir::WalkPath path;
                  validate_await_usage(self, a[0], arg_or_none(a[1]), path);
                  return none();
              })

MethodTable pass_methods{
    py_run, py_analyze_async_functions, py_analyze_single_async_function, py_analyze_closure_variables,
    py_find_outer_function, py_extract_await_types, py_extract_python_type_from_await_expr, py_lookup_called_function,
    py_extract_awaitable_inner_type, py_collect_await_expressions, py_validate_await_usage
};

void init_pass(handle self) {
    set_pass_attr(self, state->s_errors, new_list());
}

RecordSpec await_info_spec{
    "zarn.passes.awaitscan.AwaitInfo",
    "AwaitInfo(node, line, in_loop=False, in_try=False)\n--\n\nOne await expression and its loop and try context.",
    Await::fields(),
    nullptr,
    nullptr,
    {},
    /*value_equality=*/true,
};

PassSpec pass_spec{
    "zarn.passes.awaitscan.AwaitscanPass",
    "AwaitscanPass(config=None)\n--\n\n"
    "Finds async functions and methods and records their awaits, awaited types and I/O context.",
    "awaitscan",
    "TYPE_ANALYSIS",
    pass_methods.defs(),
    /*keeps_config=*/true,
    init_pass,
};

void build(State &s, handle module) {
    s.import_from("zarn.ir.module", {{"IRModule", &s.IRModule}});
    s.import_from("zarn.passes.base",
                  {{"BasePass", &s.BasePass}, {"PassStage", &s.PassStage}, {"PassContext", &s.PassContext}});
    s.import_from("zarn.ir.base", {{"IRNode", &s.IRNode}});
    s.import_from("zarn.ir.declarations", {{"IRFunctionNode", &s.IRFunctionNode}, {"IRMethodNode", &s.IRMethodNode}});
    s.import_from("zarn.ir.expressions.await_expr", {{"IRAwait", &s.IRAwait}});
    s.import_from("zarn.ir.statements",
                  {{"IRForRange", &s.IRForRange}, {"IRForEach", &s.IRForEach}, {"IRWhile", &s.IRWhile}});
    ir::load(s);
    s.AwaitInfo = make_record_type(module, await_info_spec);
    s.define("AwaitInfo", s.AwaitInfo.type);
    s.AwaitscanError = steal_or_throw(PyErr_NewExceptionWithDoc("zarn.passes.awaitscan.AwaitscanError",
                                                                "A failure of the async analysis.", nullptr,
                                                                nullptr))
                           .release()
                           .ptr();
    s.define("AwaitscanError", s.AwaitscanError);
    s.AwaitscanPass = make_pass_class(module, s.BasePass, s.PassStage, pass_spec);
    s.define("AwaitscanPass", s.AwaitscanPass);
}

}  // namespace
}  // namespace zarn::awaitscan

ZARN_MODULE(awaitscan, "zarn.passes.awaitscan",
            "Async function analysis: await expressions with loop and try context, awaited types and captures.",
            zarn::awaitscan::state, zarn::awaitscan::build)
