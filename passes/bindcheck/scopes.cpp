// The scope walk: one recursive walk over the module with a stack of scope
// records, the declaration marks it leaves on assignments, and `with` items.
#include "passes/bindcheck/bindcheck.hpp"

#include <utility>

namespace zarn::bindcheck {

namespace n = ir::name;
using K = ir::Kind;

// Walks the module recursively and keeps one record per open scope on a stack held by the pass,
// innermost last. run starts an empty stack and enters the module; analyze_scope pushes a record,
// walks the children and pops it again, and analyze_in_current_scope sends each child to the
// handler for its kind or descends into it. Declarations go into the innermost record as they are
// met, so the answer for an assignment depends on what the walk has already passed. With no record
// on the stack, the assignment and with handlers return without doing anything.
object current_record(handle self) {
    object stack = pass_attr(self, state->s_scope_stack);
    if (PyList_CheckExact(stack.ptr())) {
        const Py_ssize_t size = PyList_GET_SIZE(stack.ptr());
        return size ? nb::borrow(PyList_GET_ITEM(stack.ptr(), size - 1)) : object();
    }
    // The attribute can hold something other than an exact list, such as a list subclass; its own
    // truth test and indexing are then used.
    if (!truthy(stack)) return object();
    return steal_or_throw(PySequence_GetItem(stack.ptr(), -1));
}

// A missing key raises, so callers never get an empty object and need no check.
object record_item(handle record, PyObject *key) {
    return steal_or_throw(PyObject_GetItem(record.ptr(), key));
}

namespace {

void set_item(handle mapping, handle key, handle value) {
    // Own references keep all three alive through the call, which can run Python code for hashing
    // or comparing that drops the caller's last reference.
    object m = nb::borrow(mapping), k = nb::borrow(key), v = nb::borrow(value);
    if (PyObject_SetItem(m.ptr(), k.ptr(), v.ptr()) < 0) throw_py();
}

// Parameters, and the global and nonlocal names gathered before the body is
// walked; the function node shares the record's two sets.
void enter_function(handle func_node, handle record) {
    object declared = record_item(record, state->s_declared_vars);
    // Parameters count as declared from the start: in a function with parameter x, the body's x =
    // 1 finds x here and is marked as no declaration.
    for_each_iter(getattr(func_node, n::params),
                  [&](handle param) { set_item(declared, getattr(param, n::name), func_node); });
    FunctionDeclarations found = function_declarations(func_node);
    dict_set(record, n::global_vars, found.global_vars);
    ir::set_param(func_node, n::global_vars, found.global_vars);
    // Built from the nodes that the global search noted, which saves a second walk over the whole
    // function.
    object nonlocal_vars = nonlocal_declarations(found);
    dict_set(record, n::nonlocal_vars, nonlocal_vars);
    ir::set_param(func_node, n::nonlocal_vars, nonlocal_vars);
}

void leave_scope(handle self, handle previous_scope_node) {
    static PyObject *s_pop = intern("pop");
    call_method(pass_attr(self, state->s_scope_stack), s_pop);
    set_pass_attr(self, state->s_current_scope_node, previous_scope_node);
}

// A non-string id gives false rather than an error, and so does text like "a.b" or an empty
// string. Python keywords pass, since the identifier test looks only at the characters.
bool is_identifier(handle id) {
    if (!PyUnicode_Check(id.ptr())) return false;
    const int r = PyUnicode_IsIdentifier(id.ptr());
    if (r < 0) throw_py();
    return r != 0;
}

bool is_comprehension_kind(handle scope_type) {
    for (PyObject *kind : state->s_comprehensions)
        if (equals(scope_type, kind)) return true;
    return false;
}

}  // namespace

object run(handle self, handle ir_module) {
    // Replaces whatever an earlier call left behind, so the module's record is the outermost one.
    set_pass_attr(self, state->s_scope_stack, new_list());
    Walk walk{ir_module};
    analyze_scope(self, ir_module, walk);
    return nb::borrow(ir_module);
}

void analyze_scope(handle self, handle scope_node, Walk &walk) {
    RecursionGuard guard(kWhere);
    object previous_scope_node = pass_attr(self, state->s_current_scope_node);
    set_pass_attr(self, state->s_current_scope_node, scope_node);
    object record = new_dict();
    dict_set(record, state->s_declared_vars, new_dict());
    dict_set(record, n::global_vars, new_set());
    dict_set(record, n::nonlocal_vars, new_set());
    dict_set(record, state->s_scope_type, getattr(scope_node, n::node_type));
    dict_set(record, state->s_scope_node, scope_node);
    if (ir::is(scope_node, K::IRFunctionNode)) enter_function(scope_node, record);
    // A failure above leaves current_scope_node on this scope: only from here
    // on is the way out guarded.
    call_method(pass_attr(self, state->s_scope_stack), n::append, {record});
    // Lives in this stack frame while walk.reach points to it, so the outer pointer must be
    // restored on every way out or it would dangle.
    ScopeReach reach(scope_node);
    ScopeReach *outer_reach = std::exchange(walk.reach, &reach);
    auto leave = [&] {
        walk.reach = outer_reach;
        leave_scope(self, previous_scope_node);
    };
    try {
        analyze_in_current_scope(self, scope_node, walk);
    } catch (...) {
        leave();
        throw;
    }
    // Outside the try block on purpose of order: if leaving fails here, the handler above does not
    // pop a second record.
    leave();
}

void analyze_in_current_scope(handle self, handle node, Walk &walk) {
    RecursionGuard guard(kWhere);
    ir::WalkPath::Step step(walk.path, node);
    ir::for_each_child(node, [&](handle child) {
        const K kind = ir::kind_of(child);
        switch (kind) {
            case K::IRAssign:
                // The return keeps the walk out of the statement's children, so names in its
                // targets and value do not reach check_variable_access from here.
                analyze_assignment(self, child);
                return;
            case K::IRGlobal:
                analyze_global_statement(self, child, walk.ir_module);
                return;
            case K::IRNonlocal:
                analyze_nonlocal_statement(self, child, walk.ir_module);
                return;
            case K::IRWith:
            case K::IRAsyncWith:
                analyze_with_statement(self, child, walk);
                return;
            default:
                break;
        }
        // Asked only after the statement kinds above, which are handled in the current scope
        // whatever they would answer.
        if (truthy(call_method(child, n::creates_scope))) {
            analyze_scope(self, child, walk);
            return;
        }
        if (kind == K::IRName) check_variable_access(self, child, walk.reach);
        analyze_in_current_scope(self, child, walk);
    });
}

void analyze_assignment(handle self, handle assign_node) {
    object record = current_record(self);
    if (!record) return;
    object targets = extract_assignment_targets(assign_node);
    // Chooses where the marks go. One plain name puts a single flag on the node; two, as in a, b =
    // v, give a dict with an entry for each name; with none the loop does not run and no mark is
    // made.
    const bool several = PyList_GET_SIZE(targets.ptr()) >= 2;
    for_each_item(targets, [&](handle target) {
        const bool decision = is_variable_declaration(self, target, assign_node);
        if (several) {
            object declarations = ir::get_param(assign_node, n::target_declarations, new_dict());
            set_item(declarations, target, py_bool(decision));
            ir::set_param(assign_node, n::target_declarations, declarations);
        } else {
            ir::set_param(assign_node, n::is_variable_declaration, py_bool(decision));
        }
        // Made before the next target is decided: a later target sees it.
        if (decision) set_item(record_item(record, state->s_declared_vars), target, assign_node);
    });
}

bool is_variable_declaration(handle self, handle target, handle assign_node) {
    require_str(target, "target");
    object record = current_record(self);
    if (!record) return true;
    // Comes first, so a name declared global is never a new variable, even if the scope has no
    // other trace of it.
    if (is_global_variable(self, target)) return false;
    // A name the function declares nonlocal is bound outside it.
    if (contains(record_item(record, n::nonlocal_vars), target)) return false;
    // For x = 1 followed by x = 2 in one scope, the first assignment stores x and the second gets
    // false here.
    if (contains(record_item(record, state->s_declared_vars), target)) return false;
    if (is_imported_symbol(target, assign_node)) return false;
    object scope_type = record_item(record, state->s_scope_type);
    // A class body binds its own names, so this must precede the search of the enclosing scopes.
    if (equals(scope_type, state->s_class)) return true;
    if (is_closure_variable(self, target)) return is_comprehension_kind(scope_type);
    return true;
}

bool is_global_variable(handle self, handle target) {
    require_str(target, "target");
    bool global = false;
    // Starts at the current record. For a comprehension inside a function that declares x global,
    // the comprehension's record has no x and lets the search go on; the function's record then
    // answers true.
    any_record_outward(self, 0, [&](handle record) {
        if (contains(record_item(record, n::global_vars), target)) return global = true;
        // Only a function scope ends the search; methods, classes and
        // comprehensions let it go on outward.
        return equals(record_item(record, state->s_scope_type), n::function);
    });
    return global;
}

bool is_closure_variable(handle self, handle target) {
    require_str(target, "target");
    // Starting at 1 skips the current record. Records of every kind are searched, those of classes
    // and the module included.
    return any_record_outward(
        self, 1, [&](handle record) { return contains(record_item(record, state->s_declared_vars), target); });
}

object extract_assignment_targets(handle assign_node) {
    object names = new_list();
    for_each_iter(call_method(assign_node, n::get_target_exprs), [&](handle expr) {
        // Attribute and subscript targets bind no variable. Targets a and o.b therefore give just
        // "a", and the assignment is marked as one with a single name.
        if (!ir::is(expr, K::IRName)) return;
        object id = getattr(expr, n::id);
        if (is_identifier(id)) list_append(names, id);
    });
    return names;
}

void analyze_with_statement(handle self, handle with_node, Walk &walk) {
    object record = current_record(self);
    if (!record) return;
    object declared = record_item(record, state->s_declared_vars);
    for_each_iter(getattr(with_node, n::items), [&](handle item) {
        object var = getattr(item, n::optional_var);
        if (present(var)) set_item(declared, var, with_node);
    });
    object body = getattr(with_node, n::body);
    // The body shares the current record, since with opens no scope. The as names are stored
    // first, so an assignment to one of them in the body is no declaration.
    if (present(body)) analyze_in_current_scope(self, body, walk);
}

bool is_imported_symbol(handle name, handle assign_node) {
    require_str(name, "name");
    object symbol = call_method(assign_node, n::lookup_symbol, {name});
    if (!present(symbol)) return false;
    object declaring = getattr(symbol, n::ir_node);
    if (!present(declaring)) return false;
    object parent = getattr(declaring, n::parent);
    // The import is recognised by the parent of the declaring node, not by that node itself. A
    // missing symbol, node or parent means the name is not imported.
    return present(parent) && equals(getattr(parent, n::node_type), state->s_import);
}

}  // namespace zarn::bindcheck
