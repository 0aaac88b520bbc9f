// Loading zarn.passes.hintfill: its imports, constants and classes, and the
// pass's methods as Python sees them.
#include "passes/hintfill/hintfill.hpp"

namespace zarn::hintfill {

// Presents the type inference pass to Python and prepares what it needs at load time. The wrappers
// forward to the free functions, and the two that infer directly take a fresh Engine from
// engine_of_module on each call. build fills the state with imported classes, keyword names, the
// error class and the name sets, then makes the pass class from the spec and the method table.
// init_pass gives every instance its own working containers and reads the strict typing setting
// from its config.
State *state = nullptr;

namespace {

ZARN_PYMETHOD(py_run, "run", ("ir_module", "context"),
              "Resolves the module's imports and infers the type of every node; returns the module.",
              { return run(self, a[0], a[1]); })

ZARN_PYMETHOD(py_resolve_all_imports, "_resolve_all_imports", ("ir_module", "compiler"),
              "Resolves every import statement among the module's direct children.", {
                  resolve_all_imports(a[0], a[1]);
                  return none();
              })

ZARN_PYMETHOD(py_infer_types, "_infer_types", ("node"),
              "Infers node and everything below it, pre-order, each node once per run.", {
                  infer_types(self, engine_of_module(), a[0]);
                  return none();
              })

ZARN_PYMETHOD(py_should_infer_type, "_should_infer_type", ("node"),
              "Whether node is to be inferred: it has no inferred_type yet, or is an annotated assignment.",
              { return py_bool(should_infer_type(a[0])); })

ZARN_PYMETHOD(py_infer_node_type, "_infer_node_type", ("node"),
              "Asks the engine for node's type and records it on the node and on its name's symbol.", {
                  infer_node_type(self, engine_of_module(), a[0]);
                  return none();
              })

ZARN_PYMETHOD(py_check_type_annotations, "_check_type_annotations", ("node"),
              "Runs the strict typing check that node's kind calls for.", {
                  check_type_annotations(self, a[0]);
                  return none();
              })

ZARN_PYMETHOD(py_is_module_level_assignment, "_is_module_level_assignment", ("node"),
              "Whether no function or method encloses node.",
              { return py_bool(is_module_level_assignment(a[0])); })

ZARN_PYMETHOD(py_check_variable_annotation, "_check_variable_annotation", ("node"),
              "Adds a message for every unannotated plain-name target that is not a temporary.", {
                  check_variable_annotation(self, a[0]);
                  return none();
              })

ZARN_PYMETHOD(py_check_function_annotations, "_check_function_annotations", ("node"),
              "Adds a message for every unannotated parameter and a missing return annotation.", {
                  check_function_annotations(self, a[0]);
                  return none();
              })

ZARN_PYMETHOD(py_is_temp_variable, "_is_temp_variable", ("name"),
              "Whether name is one of TEMP_VAR_NAMES.",
              { return py_bool(is_temp_variable(a[0])); })

ZARN_PYMETHOD(py_is_empty_function, "_is_empty_function", ("node"),
              "Whether node is a function whose body holds nothing or only the constant None.",
              { return py_bool(is_empty_function(a[0])); })

MethodTable pass_methods{
    // Python sees only the wrappers listed here, because the class takes its methods from defs().
    py_run, py_resolve_all_imports, py_infer_types, py_should_infer_type, py_infer_node_type,
    py_check_type_annotations, py_is_module_level_assignment, py_check_variable_annotation,
    py_check_function_annotations, py_is_temp_variable, py_is_empty_function
};

// Reads config back from the instance, so that attribute must be set before this runs.
void init_pass(handle self) {
    set_pass_attr(self, state->s_processed_nodes, new_set());
    set_pass_attr(self, state->s_inference_context, none());
    object config = getattr(self, n::config);
    // A config without the key gives False. The value is stored as it comes, without conversion to
    // a bool, so later tests have to go by its truth.
    object strict = call_method(config, n::get, {state->s_strict_typing, Py_False});
    set_pass_attr(self, state->s_strict_typing, strict);
    // A new list for each instance; a shared one would mix the messages of separate passes.
    set_pass_attr(self, state->s_type_errors, new_list());
}

// The initializer calls pass_methods.defs(), so the table has to stay above this definition.
PassSpec pass_spec{
    "zarn.passes.hintfill.HintfillPass",
    "HintfillPass(config=None)\n--\n\n"
    "Infers the type of every node and, with \"strict_typing\", checks the annotations.",
    "hintfill",
    "TYPE_ANALYSIS",
    pass_methods.defs(),
    /*keeps_config=*/true,
    init_pass,
};

// Repeated items collapse into one, and the order of the list has no effect. The caller receives
// an owning object and must release it to keep the set in a raw state field.
object string_set(std::initializer_list<const char *> items) {
    object set = new_set();
    for (const char *item : items) set_add(set, handle(intern(item)));
    return set;
}

void build(State &s, handle module) {
    s.import_from("zarn.ir.module", {{"IRModule", &s.IRModule}});
    s.import_from("zarn.ir.base", {{"IRNode", &s.IRNode}});
    s.import_from(
        "zarn.ir.declarations",
        {{"IRFunctionNode", &s.IRFunctionNode}, {"IRMethodNode", &s.IRMethodNode}, {"IRImportNode", &s.IRImportNode}});
    s.import_from("zarn.ir.expressions", {{"IRName", &s.IRName}, {"IRConstant", &s.IRConstant}});
    s.import_from("zarn.ir.statements", {{"IRAssign", &s.IRAssign}, {"IRExprStmt", &s.IRExprStmt}});
    // These fields keep the objects found at load. A run takes its engine from the module's
    // globals instead, so replacing infer_type there changes later runs but not these fields.
    s.import_from("zarn.types.hintfill", {{"InferenceContext", &s.InferenceContext},
                                          {"InferenceMode", &s.InferenceMode},
                                          {"infer_type", &s.infer_type}});
    s.import_from("zarn.passes.base",
                  {{"BasePass", &s.BasePass}, {"PassContext", &s.PassContext}, {"PassStage", &s.PassStage}});
    ir::load(s);
    // Values passed along with keyword names are matched by position, so reordering either list
    // means reordering the values at the construction that uses it.
    s.root_keywords = keyword_names({"mode", "compiler"});
    s.derived_keywords = keyword_names({"mode", "error_messages", "current_class_type", "infer_stack",
                                        "compiler", "expected_type", "current_function"});

    // release gives the reference to the raw pointer in the state. Without it the temporary would
    // drop its reference at the end of the statement and could leave the field dangling.
    s.StrictTypingError = make_strict_typing_error_class().release().ptr();
    s.define("StrictTypingError", s.StrictTypingError);
    // The entries are node kind strings, not class names: an assignment is "assign", not IRAssign.
    s.SUPPORTED_NODE_TYPES =
        string_set({"assign", "expr_stmt", "call_expr", "name_expr", "constant", "bin_op", "unary_op", "compare",
                    "attribute", "subscript", "property", "function", "class"})
            .release()
            .ptr();
    s.define("SUPPORTED_NODE_TYPES", s.SUPPORTED_NODE_TYPES);
    // Under strict typing these names need no annotation: an unannotated tmp = f() adds no
    // message, while total = f() does. Whole names are listed, so temp1 is not covered by temp.
    s.TEMP_VAR_NAMES = string_set({"_", "i", "j", "temp", "tmp", "result"}).release().ptr();
    s.define("TEMP_VAR_NAMES", s.TEMP_VAR_NAMES);
    // Comes after the imports because it takes BasePass and PassStage from the state.
    s.HintfillPass = make_pass_class(module, s.BasePass, s.PassStage, pass_spec);
    s.define("HintfillPass", s.HintfillPass);
}

}  // namespace

}  // namespace zarn::hintfill

// The dotted name is also the prefix of the class name in pass_spec, so the two have to change
// together.
ZARN_MODULE(hintfill, "zarn.passes.hintfill",
            "Type inference pass: infers the type of every IR node and, under strict typing, checks annotations.",
            zarn::hintfill::state, zarn::hintfill::build)
