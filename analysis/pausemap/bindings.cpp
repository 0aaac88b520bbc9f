// Binding forms: targets, with items, except clauses, patterns, def and
// class statements.
#include "analysis/pausemap/analyzer.hpp"

namespace zarn::pausemap {

object assign_targets(handle node) {
    object targets = getattr_or(node, ir::name::target_exprs, Py_None);
    if (!PyList_CheckExact(targets.ptr())) targets = call_method(node, ir::name::get_target_exprs);
    if (!PyList_CheckExact(targets.ptr())) targets = steal_or_throw(PySequence_List(targets.ptr()));
    return targets;
}

bool binds_by_form(handle node) {
    object targets = assign_targets(node);
    return PyList_GET_SIZE(targets.ptr()) > 1 ||
           (PyList_GET_SIZE(targets.ptr()) == 1 && !ir::is(PyList_GET_ITEM(targets.ptr(), 0), ir::Kind::IRName));
}

Analyzer::Local Analyzer::local_symbol(handle node, handle name) {
    object symbol = variable_symbol(node, name);
    if (!present(symbol)) return {};
    object declared = getattr(symbol, ir::name::ir_node);
    if (!present(declared)) return {};
    switch (ir::kind_of(declared)) {
        case ir::Kind::IRFunctionNode:
        case ir::Kind::IRMethodNode:
        case ir::Kind::IRClassNode:
            if (!nested_here(declared)) return {};
            break;
        default:
            break;
    }
    return {std::move(symbol), std::move(declared)};
}

// Whether a def or class statement stands in the function analysed (in any
// function, for a collection called on its own), not in a module or class.
bool Analyzer::nested_here(handle declared) {
    using K = ir::Kind;
    ir::ParentChain chain;
    for (object up = getattr_or(declared, ir::name::parent, Py_None); !is_none(up);
         up = getattr_or(up, ir::name::parent, Py_None)) {
        chain.step(up);
        switch (ir::kind_of(up)) {
            case K::IRFunctionNode:
            case K::IRMethodNode:
                return func_.ptr() ? up.ptr() == func_.ptr() : true;
            case K::IRModule:
            case K::IRClassNode:
            case K::IRLambda:
            case K::IRComprehension:
                return false;
            default:
                break;
        }
    }
    return false;
}

// A binding of `name` at `at` (a name, a with item, an except clause, a def
// or class statement, a capture pattern): a definition where `at` declares
// the name's symbol, a use of the name otherwise.
bool Analyzer::bind_name(handle at, handle name, handle seg, bool in_sub, handle init_expr, bool park) {
    if (!is_str(name) || PyUnicode_GetLength(name.ptr()) == 0 || is_global_name(name)) return false;
    // A def or class statement is its own scope: its name is looked up around it.
    object where = nb::borrow(at);
    const ir::Kind kind = ir::kind_of(at);
    if (kind == ir::Kind::IRFunctionNode || kind == ir::Kind::IRMethodNode || kind == ir::Kind::IRClassNode) {
        object parent = getattr_or(at, ir::name::parent, Py_None);
        if (!is_none(parent)) where = std::move(parent);
    }
    Local local = local_symbol(where, name);
    if (!local.symbol.ptr()) return false;
    const bool is_decl = local.declared.ptr() == at.ptr();
    add_variable(seg, name, local.symbol, is_decl, in_sub, park, init_expr);
    return is_decl;
}

// A target: names are bound, an attribute's object or a subscript's parts
// are read, and a tuple, list or starred target binds what it holds.
// (`names` false: the parts read only.)
void Analyzer::bind_target(handle target, handle seg, bool in_sub, handle init_expr, bool names) {
    RecursionGuard guard(kWhere);
    if (!target.ptr() || is_none(target)) return;
    switch (ir::kind_of(target)) {
        case ir::Kind::IRName:
            if (names) bind_name(target, getattr(target, ir::name::id), seg, in_sub, init_expr, false);
            return;
        case ir::Kind::IRAttribute:
        case ir::Kind::IRSubscript:
            collect_variable(target, seg, in_sub);
            return;
        default:
            ir::for_each_child(target, [&](handle part) { bind_target(part, seg, in_sub, init_expr, names); });
            return;
    }
}

// `a = b = value`: no declaration mark covers several targets, so each one,
// the first too, binds as any other target.
bool Analyzer::collect_extra_targets(handle node, handle seg, bool in_sub, handle value, bool park) {
    object targets = assign_targets(node);
    if (PyList_GET_SIZE(targets.ptr()) < 2) return false;
    bool first = true;
    for_each_item(targets, [&](handle target) {
        if (first && ir::is(target, ir::Kind::IRName))
            bind_name(target, getattr(target, ir::name::id), seg, in_sub, value, park);
        else
            bind_target(target, seg, in_sub, value);
        first = false;
    });
    return true;
}

// The targets of a statement's own assignment: after a suspension in the
// value they are bound in the next segment (carry_after_suspension), except
// the first of several when it takes an awaited value itself; the parts of
// an attribute or subscript target are read here all the same.
void Analyzer::collect_targets(handle node, handle seg, bool in_sub, bool after_suspension) {
    object value = getattr(node, ir::name::value);
    const bool parks = after_suspension && ir::is_suspension_value(value);
    object targets = assign_targets(node);
    const bool several = PyList_GET_SIZE(targets.ptr()) > 1;
    bool first = true;
    for_each_item(targets, [&](handle target) {
        if (first && several && ir::is(target, ir::Kind::IRName)) {
            if (!after_suspension || parks) bind_name(target, getattr(target, ir::name::id), seg, in_sub, value, parks);
        } else {
            bind_target(target, seg, in_sub, value, !after_suspension);
        }
        first = false;
    });
}

void Analyzer::collect_item_target(handle item, handle seg, bool in_sub) {
    object var = getattr_or(item, ir::name::optional_var, Py_None);
    if (is_str(var))
        bind_name(item, var, seg, in_sub, Py_None, false);
    else
        bind_target(getattr_or(item, ir::name::target, Py_None), seg, in_sub, Py_None);
}

// Where the body was cut it has its own segments, and the targets may have
// been bound in the first of them.
void Analyzer::collect_with(handle node, handle seg, bool in_sub) {
    if (ir::kind_of(node) == ir::Kind::IRAsyncWith) ++suspensions_;
    const bool *cut = cut_of(node);
    object items = getattr_or(node, ir::name::items, Py_None);
    if (!is_none(items))
        for_each_iter(items, [&](handle item) {
            collect_variable(getattr_or(item, sn().context_expr, Py_None), seg, in_sub);
            if (!cut || !*cut) collect_item_target(item, seg, in_sub);
        });
    if (!cut) collect_variable(getattr(node, ir::name::body), seg, in_sub);
}

void Analyzer::collect_handler_entry(handle handler, handle seg, bool in_sub) {
    collect_variable(getattr_or(handler, sn().type, Py_None), seg, in_sub);
    bind_name(handler, getattr_or(handler, ir::name::name, Py_None), seg, in_sub, Py_None, false);
}

void Analyzer::collect_case_entry(handle match_case, handle seg, bool in_sub) {
    collect_variable(getattr_or(match_case, sn().pattern, Py_None), seg, in_sub);
    collect_variable(getattr_or(match_case, sn().guard, Py_None), seg, in_sub);
}

void Analyzer::collect_match(handle node, handle seg, bool in_sub) {
    collect_variable(getattr_or(node, sn().subject, Py_None), seg, in_sub);
    const bool *cut = cut_of(node);
    object cases = getattr_or(node, sn().cases, Py_None);
    if (is_none(cases)) return;
    for_each_iter(cases, [&](handle match_case) {
        if (!cut || !*cut) collect_case_entry(match_case, seg, in_sub);
        if (!cut) collect_variable(getattr_or(match_case, ir::name::body, Py_None), seg, in_sub);
    });
}

// A node kept in the shape of its syntax: a match statement or a capture
// pattern (which binds its name after its sub-pattern) is collected here;
// false for anything else, whose children the caller walks.
bool Analyzer::collect_generic(handle node, handle seg, bool in_sub) {
    object type = getattr_or(node, ir::name::node_type, Py_None);
    if (is_str(type) && PyUnicode_GET_LENGTH(type.ptr()) >= 5 && PyUnicode_READ_CHAR(type.ptr(), 0) == 'm') {
        if (text_is(type, sn().match)) {
            collect_match(node, seg, in_sub);
            return true;
        }
        PyObject *bound = text_is(type, sn().match_as) || text_is(type, sn().match_star) ? ir::name::name
                          : text_is(type, sn().match_mapping)                            ? sn().rest
                                                                                         : nullptr;
        if (bound) {
            collect_children(node, seg, in_sub);
            bind_name(node, getattr_or(node, bound, Py_None), seg, in_sub, Py_None, false);
            return true;
        }
    } else if (text_is(type, ir::name::named_expr)) {
        ++assignment_expressions_;
    } else if (!in_lambda_ && text_is(type, ir::name::yield)) {
        ++suspensions_;
    }
    return false;
}

// A nested def or class binds its name where it stands, after its
// decorators, defaults and annotations; a def's body keeps its own variables.
void Analyzer::collect_definition(handle node, handle seg, bool in_sub) {
    if (ir::kind_of(node) == ir::Kind::IRClassNode) {
        collect_children(node, seg, in_sub);
    } else {
        object body = getattr_or(node, ir::name::body, Py_None);
        ir::for_each_child(node, [&](handle part) {
            if (part.ptr() != body.ptr()) collect_variable(part, seg, in_sub);
        });
    }
    object name = getattr_or(node, ir::name::name, Py_None);
    if (bind_name(node, name, seg, in_sub, Py_None, false)) {
        if (!defined_by_statements_.ptr()) defined_by_statements_ = new_set();
        set_add(defined_by_statements_, name);
    }
}

}  // namespace zarn::pausemap
