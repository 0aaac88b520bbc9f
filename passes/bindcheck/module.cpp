// zarn.passes.bindcheck: the declaration analysis pass. Tracks scopes, marks
// which assignments declare a variable, gathers each function's global and
// nonlocal names, validates the other global and nonlocal statements and
// checks that a name declared in the current scope is reachable from its uses.
#include "passes/bindcheck/bindcheck.hpp"

namespace zarn::bindcheck {

// Exposes the declaration analysis to Python as a pass class: thin wrappers unpack the argument
// array a, call the free functions that do the work, and turn the result into a Python object or
// None. The method table collects the wrappers, the spec joins the table to the class name, doc
// text and instance set-up, and build makes the class from them once its imports are in place.
// Wrappers that walk the tree make a Walk for that one call, while the scope stack and the current
// scope node live on the pass instance and so carry over between calls. The state pointer starts
// null, so nothing that reads it may run before the module is loaded.
State *state = nullptr;
// Handed to the RecursionGuard of the scope walk and of the global and nonlocal searches, so every
// recursive descent reports the same place. A const at namespace scope has internal linkage by
// default; the other source files can use this one only because an extern declaration precedes the
// definition.
const char *const kWhere = " in the declaration analysis";

namespace {

// Arguments arrive in a in the order of the name tuple, so a[0] is ir_module. The context is
// accepted but plays no part in the result: run builds its own Walk from the module alone.
ZARN_PYMETHOD(py_run, "run", ("ir_module", "context"),
              "Walks the module as the outermost scope, leaving the declaration marks; returns the module.",
              { return run(self, a[0]); })

ZARN_PYMETHOD(py_analyze_scope, "_analyze_scope", ("scope_node", "ir_module"),
              "Enters the scope of scope_node, walks it and leaves it, whether the walk ends normally or not.", {
                  Walk walk{a[1]};
                  analyze_scope(self, a[0], walk);
                  return none();
              })

ZARN_PYMETHOD(py_analyze_in_current_scope, "_analyze_in_current_scope", ("node", "ir_module"),
              "Walks the children of node in the current scope.", {
                  Walk walk{a[1]};
                  analyze_in_current_scope(self, a[0], walk);
                  return none();
              })

ZARN_PYMETHOD(py_analyze_assignment, "_analyze_assignment", ("assign_node", "ir_module"),
              "Marks whether each plain-name target of the assignment declares a variable.", {
                  analyze_assignment(self, a[0]);
                  return none();
              })

ZARN_PYMETHOD(py_is_variable_declaration, "_is_variable_declaration", ("target", "assign_node", "ir_module"),
              "Whether assigning target at assign_node declares a variable in the current scope.",
              { return py_bool(is_variable_declaration(self, a[0], a[1])); })

ZARN_PYMETHOD(py_is_global_variable, "_is_global_variable", ("target"),
              "Whether target is declared global, searching outward up to the nearest function scope.",
              { return py_bool(is_global_variable(self, a[0])); })

ZARN_PYMETHOD(py_is_closure_variable, "_is_closure_variable", ("target"),
              "Whether a scope enclosing the current one has declared target.",
              { return py_bool(is_closure_variable(self, a[0])); })

ZARN_PYMETHOD(py_get_global_declarations, "_get_global_declarations", ("scope_node", "ir_module"),
              "A new set of the names that the function's own global statements list.",
              { return get_global_declarations(a[0]); })

ZARN_PYMETHOD(py_get_global_statements, "_get_global_statements", ("node", "global_vars", "ir_module"),
              "Adds the names of the global statements below node, outside nested scopes, to global_vars.", {
                  get_global_statements(a[0], a[1]);
                  return none();
              })

ZARN_PYMETHOD(py_validate_global_variable, "_validate_global_variable", ("var_name", "ir_module"),
              "Whether var_name is a module-level variable.",
              { return validate_global_variable(a[0], a[1]); })

ZARN_PYMETHOD(py_get_nonlocal_declarations, "_get_nonlocal_declarations", ("scope_node", "ir_module"),
              "A new set of the names that the function's own nonlocal statements list.",
              { return get_nonlocal_declarations(a[0]); })

ZARN_PYMETHOD(py_get_nonlocal_statements, "_get_nonlocal_statements", ("node", "nonlocal_vars", "ir_module"),
              "Adds the names of the nonlocal statements below node, outside nested scopes, to nonlocal_vars.", {
                  get_nonlocal_statements(a[0], a[1]);
                  return none();
              })

ZARN_PYMETHOD(py_validate_nonlocal_variable, "_validate_nonlocal_variable", ("var_name", "ir_module"),
              "Whether a function scope enclosing the current one binds var_name.",
              { return py_bool(validate_nonlocal_variable(self, a[0], a[1])); })

ZARN_PYMETHOD(py_extract_assignment_targets, "_extract_assignment_targets", ("assign_node"),
              "The names of the assignment's plain-name targets, in order.",
              { return extract_assignment_targets(a[0]); })

ZARN_PYMETHOD(py_analyze_global_statement, "_analyze_global_statement", ("global_node", "ir_module"),
              "Validates the names the current scope has not collected; ValueError for the first invalid one.", {
                  analyze_global_statement(self, a[0], a[1]);
                  return none();
              })

ZARN_PYMETHOD(py_analyze_nonlocal_statement, "_analyze_nonlocal_statement", ("nonlocal_node", "ir_module"),
              "Validates the names the current scope has not collected; ValueError for the first invalid one.", {
                  analyze_nonlocal_statement(self, a[0], a[1]);
                  return none();
              })

ZARN_PYMETHOD(py_analyze_with_statement, "_analyze_with_statement", ("with_node", "ir_module"),
              "Declares the items' as names, then walks the body in the current scope.", {
                  Walk walk{a[1]};
                  analyze_with_statement(self, a[0], walk);
                  return none();
              })

ZARN_PYMETHOD(py_is_imported_symbol, "_is_imported_symbol", ("name", "assign_node"),
              "Whether the symbol of name visible at assign_node is bound by an import.",
              { return py_bool(is_imported_symbol(a[0], a[1])); })

ZARN_PYMETHOD(py_is_assignment_target, "_is_assignment_target", ("name_node"),
              "Whether name_node is itself one of its parent assignment's target expressions.",
              { return py_bool(is_assignment_target(a[0])); })

ZARN_PYMETHOD(py_check_variable_access, "_check_variable_access", ("node", "ir_module"),
              "Checks a used plain name against its declaration in the current scope.", {
                  check_variable_access(self, a[0]);
                  return none();
              })

ZARN_PYMETHOD(py_validate_variable_access, "_validate_variable_access", ("var_name", "access_node", "ir_module"),
              "ValueError when var_name is declared in the current scope but unreachable from access_node.", {
                  validate_variable_access(self, a[0], a[1]);
                  return none();
              })

ZARN_PYMETHOD(py_is_declaration_accessible_in_scope, "_is_declaration_accessible_in_scope",
              ("declaration_node", "access_node"),
              "Whether access_node reaches declaration_node within the current scope node.",
              { return py_bool(is_declaration_accessible_in_scope(self, a[0], a[1])); })

MethodTable pass_methods{
    // The class gets its methods from this table, so a wrapper that is not listed stays invisible
    // to Python. The table must be defined above pass_spec, whose initializer calls defs():
    // objects in one translation unit are initialised in order of definition.
    py_run, py_analyze_scope, py_analyze_in_current_scope, py_analyze_assignment, py_is_variable_declaration,
    py_is_global_variable, py_is_closure_variable, py_get_global_declarations, py_get_global_statements,
    py_validate_global_variable, py_get_nonlocal_declarations, py_get_nonlocal_statements,
    py_validate_nonlocal_variable, py_extract_assignment_targets, py_analyze_global_statement,
    py_analyze_nonlocal_statement, py_analyze_with_statement, py_is_imported_symbol, py_is_assignment_target,
    py_check_variable_access, py_validate_variable_access, py_is_declaration_accessible_in_scope
};

// Gives the instance a valid state before run is called, so that helpers can be called on their
// own. With the stack still empty there is no current record: _analyze_assignment then leaves no
// mark, and _is_variable_declaration answers True.
void init_pass(handle self) {
    // A plain list matches the exact-list test in current_record, which then reads the last record
    // directly. Each instance needs its own list, or two passes would see each other's scopes.
    set_pass_attr(self, state->s_scope_stack, new_list());
    // The outermost analyze_scope saves this value as the previous scope node and puts it back on
    // leaving, so a completed run ends with None here again.
    set_pass_attr(self, state->s_current_scope_node, none());
}

// The doc text follows CPython's layout for built-in signatures: what stands before the "--" line
// serves as the text signature and the rest as the doc. CPython recognises the signature only if
// it starts with the type's own name, so renaming the class means changing both the dotted name
// and this text.
PassSpec pass_spec{
    "zarn.passes.bindcheck.BindcheckPass",
    "BindcheckPass(config=None)\n--\n\n"
    "Declaration analysis: scopes, declaration marks on assignments, global and nonlocal names per function, "
    "and the declaration-before-use check.",
    "variable_bindcheck",
    "POST_ANALYSIS",
    pass_methods.defs(),
    /*keeps_config=*/true,
    init_pass,
};

// Runs in order of dependence: the imported classes are stored in s first, because making the pass
// class at the end takes BasePass and PassStage from there. Each pair gives an attribute name and
// the field that receives it.
void build(State &s, handle module) {
    s.import_from("zarn.passes.base", {{"BasePass", &s.BasePass}, {"PassStage", &s.PassStage}});
    // Kept for its lookup_symbol, which the global and nonlocal checks call with the module as the
    // explicit first argument. Both checks must use the same lookup, since the nonlocal one
    // decides by comparing the identity of the symbol found.
    s.import_from("zarn.ir.base", {{"IRNode", &s.IRNode}});
    s.import_from("zarn.ir.module", {{"IRModule", &s.IRModule}});
    s.import_from("zarn.ir.statements.assignment", {{"IRAssign", &s.IRAssign}});
    s.import_from("zarn.ir.statements.global_stmt", {{"IRGlobal", &s.IRGlobal}, {"IRNonlocal", &s.IRNonlocal}});
    s.import_from("zarn.ir.statements.with_stmt", {{"IRWith", &s.IRWith}, {"IRAsyncWith", &s.IRAsyncWith}});
    s.import_from("zarn.ir.declarations.function", {{"IRFunctionNode", &s.IRFunctionNode}});
    s.import_from("zarn.ir.expressions.basic", {{"IRName", &s.IRName}});
    // Only the class is stored; its VARIABLE member is read at each global check. A module symbol
    // whose kind compares unequal to it fails that check, just as a name with no symbol does.
    s.import_from("zarn.types.symbol_table", {{"SymbolKind", &s.SymbolKind}});
    ir::load(s);
    // Needs BasePass and PassStage from the first import above, so it cannot move ahead of it.
    s.BindcheckPass = make_pass_class(module, s.BasePass, s.PassStage, pass_spec);
    // The exported name equals the last part of the dotted name in pass_spec, so looking the class
    // up by that path finds this object.
    s.define("BindcheckPass", s.BindcheckPass);
}

}  // namespace
}  // namespace zarn::bindcheck

// Stands outside the namespaces, hence the qualified names. build is in an unnamed namespace but
// can still be named through the enclosing one, because this is the same translation unit.
ZARN_MODULE(bindcheck, "zarn.passes.bindcheck",
            "Declaration analysis pass: scopes, declaration marks, global and nonlocal statements, and the "
            "declaration-before-use check.",
            zarn::bindcheck::state, zarn::bindcheck::build)
