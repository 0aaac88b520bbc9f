// Variable collection: what each statement defines and uses, filed in its
// segment.
#include "analysis/pausemap/analyzer.hpp"

namespace zarn::pausemap {

bool Analyzer::is_global_name(handle name) {
    object info = nb::borrow(field(self_, Az::info));
    if (!present(info)) return false;
    object globals = nb::borrow(field(state->PausemapInfo.expect(info, "PausemapAnalyzer.info"), Info::global_vars));
    int r = PySequence_Contains(globals.ptr(), name.ptr());
    if (r < 0) throw_py();
    return r != 0;
}

object Analyzer::variable_symbol(handle node, handle name, bool variables_only) {
    if (variables_only) {
        if (!variable_only_.ptr()) {
            variable_only_ = new_list();
            list_append(variable_only_, getattr(state->SymbolKind, ir::name::VARIABLE));
        }
        return call_method(node, ir::name::lookup_symbol, {name, Py_None, variable_only_});
    }
    if (!variable_kinds_.ptr()) {
        // Nested functions and classes are bound in the function like its variables.
        variable_kinds_ = new_list();
        for (PyObject *kind : {ir::name::VARIABLE, sn().FUNCTION, ir::name::CLASS})
            list_append(variable_kinds_, getattr(state->SymbolKind, kind));
    }
    return call_method(node, ir::name::lookup_symbol, {name, Py_None, variable_kinds_});
}

void Analyzer::collect_children(handle node, handle seg, bool in_sub) {
    for_each_iter(call_method(node, ir::name::walk_children),
                  [&](handle child) { collect_variable(child, seg, in_sub); });
}

void Analyzer::collect_variable(handle node, handle seg, bool in_sub) {
    RecursionGuard guard(kWhere);
    if (!present(node)) return;
    namespace n = ir::name;
    using K = ir::Kind;
    // The cases of more than a few calls live in functions of their own, so
    // that a level of this walk, nested as deep as the source, holds little
    // of the stack.
    switch (ir::kind_of(node)) {
        case K::IRAssign:
            collect_assignment(node, seg, in_sub);
            return;
        case K::IRAugAssign:
            collect_augmented(node, seg, in_sub);
            return;
        case K::IRName:
            collect_name(node, seg, in_sub);
            return;
        case K::IRAwait:
            ++suspensions_;
            collect_children(node, seg, in_sub);
            return;
        case K::IRComprehension:
            if (ir::has_async_generator(node)) ++suspensions_;
            collect_children(node, seg, in_sub);
            return;
        case K::IRGenericNode:
            if (!collect_generic(node, seg, in_sub)) collect_children(node, seg, in_sub);
            return;
        case K::IRLambda: {
            // Its reads count where it stands; a yield in it is its own.
            FlagScope scope(in_lambda_);
            collect_children(node, seg, in_sub);
            return;
        }
        case K::IRWith:
        case K::IRAsyncWith:
            collect_with(node, seg, in_sub);
            return;
        case K::IRClassNode:
            collect_definition(node, seg, in_sub);
            return;
        case K::IRIf:
            collect_variable(getattr(node, n::test), seg, in_sub);
            collect_variable(getattr(node, n::then_body), seg, true);
            collect_variable(getattr(node, n::else_body), seg, true);
            return;
        case K::IRWhile:
            collect_variable(getattr(node, n::test), seg, in_sub);
            collect_variable(getattr(node, n::body), seg, true);
            collect_variable(getattr_or(node, n::orelse, Py_None), seg, true);
            return;
        case K::IRForEach:
            if (is_async_loop(node)) ++suspensions_;
            bind_target(getattr(node, n::var), seg, in_sub, Py_None);
            collect_variable(getattr(node, n::iter_expr), seg, in_sub);
            collect_variable(getattr(node, n::body), seg, true);
            collect_variable(getattr_or(node, n::orelse, Py_None), seg, true);
            return;
        case K::IRForRange:
            collect_for_range(node, seg, in_sub);
            return;
        case K::IRStmtBlock:
            if (truthy(ir::get_param(node, n::has_await))) return;
            collect_children(node, seg, in_sub);
            return;
        case K::IRTryExcept:
            collect_try(node, seg, in_sub);
            return;
        case K::IRFunctionNode:
        case K::IRMethodNode:
            collect_definition(node, seg, in_sub);  // its body keeps its own variables
            return;
        default:
            collect_children(node, seg, in_sub);
            return;
    }
}

void Analyzer::collect_assignment(handle node, handle seg, bool in_sub) {
    namespace n = ir::name;
    if (collect_root_ == node.ptr()) root_binds_by_form_ = binds_by_form(node);
    if (collect_root_ == node.ptr() && root_binds_by_form_) {
        // The statement's own tuple, attribute, subscript or several
        // targets are bound after its value, which may suspend first;
        // not when the value binds names itself, which may be theirs.
        const int before = suspensions_, named = assignment_expressions_;
        collect_variable(getattr(node, n::value), seg, in_sub);
        root_targets_after_ = suspensions_ > before && assignment_expressions_ == named;
        collect_targets(node, seg, in_sub, root_targets_after_);
        return;
    }
    collect_assign_variable(node, seg, in_sub);
    collect_variable(getattr(node, n::value), seg, in_sub);
}

void Analyzer::collect_augmented(handle node, handle seg, bool in_sub) {
    namespace n = ir::name;
    object target = getattr(node, n::target);
    if (ir::is(target, ir::Kind::IRName)) {
        object name = getattr(target, n::id);
        if (!is_global_name(name)) {
            Local local = local_symbol(node, name);
            if (local.symbol.ptr()) {
                note_later_read(seg, name, target);
                add_variable(seg, name, local.symbol, false, in_sub, false, Py_None);
            }
            // The first binding of its name: read, then bound.
            if (local.symbol.ptr() && local.declared.ptr() == target.ptr())
                add_variable(seg, name, local.symbol, true, in_sub, false, Py_None);
        }
    } else {
        collect_variable(target, seg, in_sub);
    }
    collect_variable(getattr(node, n::value), seg, in_sub);
}

void Analyzer::collect_name(handle node, handle seg, bool in_sub) {
    namespace n = ir::name;
    object name = getattr(node, n::id);
    if (is_global_name(name)) return;
    Local local = local_symbol(node, name);
    if (!local.symbol.ptr()) return;
    // The target of an assignment expression is bound where it stands; so is
    // the name of a del statement that comes first of its name's bindings
    // (it deletes the value of an iteration before).
    object init_expr = none();
    bool is_decl = false;
    if (local.declared.ptr() == node.ptr()) {
        object parent = getattr_or(node, n::parent, Py_None);
        if (node_type_is(parent, ir::name::named_expr)) {
            is_decl = true;
            init_expr = getattr_or(parent, n::value, Py_None);
        } else {
            is_decl = node_type_is(parent, sn().delete_);
        }
    }
    if (!is_decl && !loop_holders_.empty() && text_is(getattr_or(node, ir::name::ctx, ir::name::load), ir::name::load))
        note_later_read(seg, name, node);
    add_variable(seg, name, local.symbol, is_decl, in_sub, false, init_expr);
}

void Analyzer::collect_for_range(handle node, handle seg, bool in_sub) {
    namespace n = ir::name;
    object var = getattr(node, n::var);
    object name = getattr(var, n::id);
    Local local = local_symbol(node, name);
    if (local.symbol.ptr()) {
        bool is_decl = local.declared.ptr() == var.ptr();
        add_variable(seg, name, local.symbol, is_decl, in_sub, false, Py_None);
    }
    collect_variable(getattr(node, n::start), seg, in_sub);
    collect_variable(getattr(node, n::end), seg, in_sub);
    collect_variable(getattr(node, n::step), seg, in_sub);
    collect_variable(getattr(node, n::body), seg, true);
    collect_variable(getattr_or(node, n::orelse, Py_None), seg, true);
}

void Analyzer::collect_try(handle node, handle seg, bool in_sub) {
    namespace n = ir::name;
    collect_variable(getattr(node, n::body), seg, in_sub);
    object handlers = getattr(node, n::handlers);
    // Where the try was cut, each clause's type and name went to its
    // handler's block. A block merged into one segment is walked here all
    // the same, and the name it binds with it.
    const bool *cut = cut_of(node);
    if (!is_none(handlers))
        for_each_iter(handlers, [&](handle handler) {
            object handler_body = getattr(handler, n::body);
            if (!cut || !*cut || !present(handler_body)) {
                collect_handler_entry(handler, seg, in_sub);
                collect_variable(handler_body, seg, in_sub);
            } else if (!truthy(ir::get_param(handler_body, n::has_await))) {
                bind_name(handler, getattr_or(handler, n::name, Py_None), seg, in_sub, Py_None, false);
                collect_children(handler_body, seg, in_sub);
            }
        });
    collect_variable(getattr(node, n::orelse), seg, in_sub);
    collect_variable(getattr(node, n::finalbody), seg, in_sub);
}

void Analyzer::collect_assign_variable(handle node, handle seg, bool in_sub) {
    object value = getattr(node, ir::name::value);
    // Only the statement a segment ends with hands its awaited value on.
    const bool is_await_result = ir::is_suspension_value(value) && (!collect_root_ || collect_root_ == node.ptr());
    // (A statement's own assignment with several targets never comes here.)
    if (collect_root_ != node.ptr() && collect_extra_targets(node, seg, in_sub, value, is_await_result)) return;
    object target = call_method(node, ir::name::get_target_expr);
    if (!ir::is(target, ir::Kind::IRName)) {
        bind_target(target, seg, in_sub, value);
        return;
    }
    object name = getattr(target, ir::name::id);
    if (is_global_name(name)) return;
    object mark = call_method(node, ir::name::get_extension_param, {ir::name::is_variable_declaration});
    if (!truthy(mark)) {
        Local local = local_symbol(node, name);
        if (!local.symbol.ptr()) return;
        // Marked no declaration, at the very target that declares the name's
        // symbol, and not global by the running record: a nested function's
        // own variable that shadows one of an enclosing function. It is the
        // function's variable all the same.
        const bool is_decl = !is_none(mark) && local.declared.ptr() == target.ptr() && present(field(self_, Az::info));
        add_variable(seg, name, local.symbol, is_decl, in_sub, is_await_result, value);
        return;
    }
    object symbol = variable_symbol(target, name, true);
    if (assertions_enabled() && !qualifies(symbol)) throw_assertion();
    // Marked a declaration while the name's symbol is declared by a binding
    // that no mark covers (a tuple or for target, a clause's name, a def...):
    // a use of the name that binding declares.
    bool declares = true;
    if (defined_by_statements_.ptr()) {
        int r = PySet_Contains(defined_by_statements_.ptr(), name.ptr());
        if (r < 0) throw_py();
        declares = r == 0;
    }
    if (declares && qualifies(symbol)) {
        // The mark stands where the name is declared by this target or by
        // another plain assignment.
        object declared = getattr(symbol, ir::name::ir_node);
        declares = declared.ptr() == target.ptr() ||
                   ir::is(getattr_or(declared, ir::name::parent, Py_None), ir::Kind::IRAssign);
    }
    add_variable(seg, name, symbol, declares, in_sub, is_await_result, value);
}

void Analyzer::add_variable(handle seg, handle name, handle symbol, bool is_decl, bool in_sub_block,
                            bool is_await_result, handle init_expr) {
    if (!is_str(name)) throw_type_error("name must be a string, not %.100s", Py_TYPE(name.ptr())->tp_name);
    object node = getattr(symbol, ir::name::ir_node);
    if (assertions_enabled() && (PyUnicode_GetLength(name.ptr()) == 0 || !present(node))) throw_assertion();
    as_segment(seg, "seg");

    object var = state->VarDefinition.make();
    set_field(var, VarDef::var_name, name);
    set_field(var, VarDef::segment, seg);
    set_field(var, VarDef::node, node);
    set_field(var, VarDef::symbo, symbol);
    set_field(var, VarDef::in_sub_block, py_bool(in_sub_block));
    set_field(var, VarDef::is_declaration, py_bool(is_decl));
    set_field(var, VarDef::init_expr, init_expr);

    object defined = nb::borrow(variables_defined_of(seg));
    if (is_decl) {
        if (dict_contains(defined, name)) return;
        if (is_await_result) {
            set_field(seg, Seg::_await_result_var, var);
            return;
        }
        // Used before it is defined, in the body of a cut loop: the use reads
        // the value of the iteration before.
        if (!loop_holders_.empty() && !filing_entry_ &&
            dict_contains(variables_used_of(seg), name))
            loop_carried_.push_back({nb::borrow(seg), var, loop_holders_.back()});
        segment_add_variable_defined(seg, var);
        return;
    }
    if (is_await_result) {
        set_field(seg, Seg::_await_result_var, var);
        return;
    }
    object used = nb::borrow(variables_used_of(seg));
    if (!dict_contains(used, name) && !dict_contains(defined, name)) segment_add_variable_use(seg, var);
}

}  // namespace zarn::pausemap
