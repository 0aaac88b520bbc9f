// zarn.passes.usetrace: per function, the definitions and uses of plain
// names, escapes, closure usages and lambda storage modes, and for async
// functions that suspend the coroutine state analysis.
#include "passes/usetrace/usetrace.hpp"

namespace zarn::usetrace {
namespace {

// ---------------------------------------------------------------------------
// Python bindings, in the order of the class's methods

ZARN_PYMETHOD(py_run, "run", ("ir_module", "context"),
              "Analyses every function node of the module; returns the module.",
              { return run(a[0]); })

ZARN_PYMETHOD(py_analyze_function, "_analyze_function", ("func"),
              "Stores the function's DataFlowInfo under \"dataflow\", after its closure and lambda "
              "parameters and its \"pausemap\".", {
                  analyze_function(a[0]);
                  return none();
              })

ZARN_PYMETHOD(py_collect_defs_and_uses, "_collect_defs_and_uses", ("stmt", "stmt_index", "dataflow"),
              "Files the definitions and uses of one top-level statement.", {
                  if (!is_number(a[1])) throw_type_error("stmt_index must be a number, not %.100s", tp_name_of(a[1]));
                  collect_defs_and_uses(a[0], a[1], a[2]);
                  return none();
              })

ZARN_PYMETHOD(py_is_assignment_target, "_is_assignment_target", ("name_node"),
              "Whether the name is the target of the assignment that directly holds it.",
              { return py_bool(is_assignment_target(a[0], getattr(a[0], ir::name::parent))); })

ZARN_PYMETHOD(py_is_type_name, "_is_type_name", ("name_node"),
              "Whether the name stands for a type and so gives no use.",
              { return py_bool(is_type_name(a[0], getattr(a[0], ir::name::parent))); })

ZARN_PYMETHOD(py_classify_use_type, "_classify_use_type", ("name_node"),
              "The UseType of one use, from the expression that takes the name's value.", {
                  UseTypes use_types;
                  return nb::borrow(classify_use_type(a[0], getattr(a[0], ir::name::parent), use_types));
              })

ZARN_PYMETHOD(py_analyze_escapes, "_analyze_escapes", ("dataflow"),
              "Stores an EscapeInfo for every used variable.", {
                  analyze_escapes(a[0]);
                  return none();
              })

ZARN_PYMETHOD(py_analyze_closure_variables, "_analyze_closure_variables", ("func", "dataflow"),
              "Marks the function's closures with their closure usages and capture-free nested functions.", {
                  analyze_closure_variables(a[0], a[1]);
                  return none();
              })

ZARN_PYMETHOD(py_is_nested_function_of, "_is_nested_function_of", ("nested_func", "outer_func"),
              "Whether nested_func is directly nested in outer_func.",
              { return py_bool(is_nested_function_of(a[0], a[1])); })

ZARN_PYMETHOD(py_analyze_closure_var_usage, "_analyze_closure_var_usage",
              ("var_name", "closure_node", "func", "all_closures", "dataflow"),
              "A new ClosureVariableUsage of one captured variable.",
              { return analyze_closure_var_usage(a[0], a[2], a[3]); })

ZARN_PYMETHOD(py_determine_lambda_storage_modes, "_determine_lambda_storage_modes", ("func", "dataflow"),
              "Stores \"heap\" or \"stack\" on every lambda below the function.", {
                  determine_lambda_storage_modes(a[0], a[1]);
                  return none();
              })

ZARN_PYMETHOD(py_is_callable_param, "_is_callable_param", ("call_node", "param_index"),
              "Whether a signature of the called name has a Callable parameter at that position.",
              { return py_bool(is_callable_param(a[0], a[1])); })

ZARN_PYMETHOD(py_analyze_pausemap, "_analyze_pausemap", ("func", "dataflow"),
              "Runs the coroutine state analysis and stores its result under \"pausemap\".", {
                  analyze_pausemap(a[0]);
                  return none();
              })

MethodTable pass_methods{
    // The wrappers above become methods of the pass class through this table, whose defs() the
    // spec below takes, so a new binding has to be added here as well. The table must stay defined
    // ahead of the spec: within one source file, namespace-scope objects that need run-time
    // initialisation are set up in the order of their definitions.
    py_run, py_analyze_function, py_collect_defs_and_uses, py_is_assignment_target, py_is_type_name,
    py_classify_use_type, py_analyze_escapes, py_analyze_closure_variables, py_is_nested_function_of,
    py_analyze_closure_var_usage, py_determine_lambda_storage_modes, py_is_callable_param, py_analyze_pausemap
};

PassSpec pass_spec{
    "zarn.passes.usetrace.UsetracePass",
    "UsetracePass(config=None)\n--\n\n"
    "Data-flow analysis: definitions and uses per statement, escapes, closure usages and lambda storage modes "
    "of every function, and the coroutine state analysis of async functions that suspend.",
    /*name=*/nullptr,
    /*stage=*/nullptr,
    pass_methods.defs(),
    /*keeps_config=*/false,
    /*init=*/nullptr,
};

// Gives an owned reference. When the attribute is missing, PyObject_GetAttrString returns null
// with an AttributeError set and steal_or_throw turns that into a C++ exception, so a renamed
// enumeration member shows up at load and not in the middle of an analysis.
object member(PyObject *enumeration, const char *name) {
    return steal_or_throw(PyObject_GetAttrString(enumeration, name));
}

// The order of the steps matters: the enumeration members are read from classes imported first,
// and the pass class is made last because it needs BasePass. Most fields filled here have no
// initialiser in State, so they must not be read before this has run.
void build(State &s, handle module) {
    // Each pair gives an attribute of the Python module and the State field that receives it.
    s.import_from("zarn.analysis.dataflow", {{"DataFlowInfo", &s.DataFlowInfo},
                                             {"Definition", &s.Definition},
                                             {"Use", &s.Use},
                                             {"UseType", &s.UseType},
                                             {"EscapeInfo", &s.EscapeInfo},
                                             {"ClosureVariableUsage", &s.ClosureVariableUsage}});
    s.import_from("zarn.analysis.pausemap", {{"PausemapAnalyzer", &s.PausemapAnalyzer}});
    s.import_from("zarn.passes.base", {{"BasePass", &s.BasePass}});
    // The node tests in escapes.cpp name a kind through ir::is and do not use these class fields.
    s.import_from("zarn.ir.expressions.lambda_expr", {{"IRLambda", &s.IRLambda}});
    s.import_from("zarn.ir.statements.assignment", {{"IRAssign", &s.IRAssign}});
    s.import_from("zarn.ir.expressions.basic", {{"IRName", &s.IRName}});
    s.import_from("zarn.ir.expressions.call", {{"IRCall", &s.IRCall}});
    s.import_from("zarn.ir.expressions.access", {{"IRSubscript", &s.IRSubscript}});
    s.import_from("zarn.ir.expressions.literals", {{"IRList", &s.IRList}, {"IRDict", &s.IRDict}, {"IRSet", &s.IRSet}});
    s.import_from("zarn.ir.statements.control", {{"IRReturn", &s.IRReturn}});
    s.import_from("zarn.ir.declarations.function", {{"IRFunctionNode", &s.IRFunctionNode}});
    // Must come before kind_PARAMETER and kind_CLASS are read below.
    s.import_from("zarn.types.symbol_meta", {{"SymbolKind", &s.SymbolKind}});
    ir::load(s);

    // The State fields are raw pointers, so release() hands them the reference; without it the
    // temporary object would drop that reference at the end of the statement. ASSIGNMENT, RETURN,
    // CONTAINER and PARAMETER are the use types that is_escaping_use_type accepts.
    s.ASSIGNMENT = member(s.UseType, "ASSIGNMENT").release().ptr();
    // Not an escaping use type: a variable with a single CALL use escapes only if that use is read
    // inside a lambda, function node or generator expression.
    s.CALL = member(s.UseType, "CALL").release().ptr();
    s.CONTAINER = member(s.UseType, "CONTAINER").release().ptr();
    s.PARAMETER = member(s.UseType, "PARAMETER").release().ptr();
    s.RETURN = member(s.UseType, "RETURN").release().ptr();
    s.OTHER = member(s.UseType, "OTHER").release().ptr();
    // Shares its attribute name with the use type above but belongs to SymbolKind; it is compared
    // with a symbol's kind to set is_parameter on a closure usage.
    s.kind_PARAMETER = member(s.SymbolKind, "PARAMETER").release().ptr();
    s.kind_CLASS = member(s.SymbolKind, "CLASS").release().ptr();
    // These strings are parameter names of the Python record constructors, so a parameter renamed
    // there must be renamed here too.
    s.definition_keywords = keyword_names({"var_name", "node", "statement", "stmt_index"});
    s.use_keywords = keyword_names({"var_name", "node", "statement", "stmt_index", "use_type"});
    s.symbol_kinds_keyword = keyword_names({"symbol_kinds"});

    // BasePass is the only base the class needs; it declares no stage.
    s.UsetracePass = make_pass_class(module, s.BasePass, Py_None, pass_spec);
    // Needs the field that make_pass_class has just filled.
    s.define("UsetracePass", s.UsetracePass);
}

}  // namespace
}  // namespace zarn::usetrace

// Stands outside the namespaces, hence the qualified names; build is still reachable this way
// because members of an unnamed namespace are visible in the one around it. CPython looks for an
// init function named after the last part of the dotted module name, which the first argument
// repeats, so the two have to change together, along with the prefix of the class name in
// pass_spec.
ZARN_MODULE(usetrace, "zarn.passes.usetrace",
            "Data-flow analysis pass: definitions and uses, escapes, closure usages and lambda storage modes of "
            "every function.",
            zarn::usetrace::state, zarn::usetrace::build)
