// The type inference walk: import resolution, the pre-order walk with its
// inference context per function, and the inference of one node.
#include "passes/hintfill/hintfill.hpp"

namespace zarn::hintfill {

namespace {

const char *const kWhere = " in the type inference walk";

object module_global(handle module_dict, const char *name) {
    object key = steal_or_throw(PyUnicode_InternFromString(name));
    object value = dict_get(module_dict, key);
    if (!value) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw_py();
    }
    return value;
}

// A new InferenceContext from keyword arguments only.
object new_context(const Engine &engine, PyObject *keywords, std::initializer_list<handle> values) {
    return call(engine.InferenceContext, values, keywords);
}

object local_mode(const Engine &engine) {
    return getattr(engine.InferenceMode, state->s_LOCAL);
}

// The context a function or method is inferred under, derived from the one
// in force where the walk reaches it.
object derived_context(const Engine &engine, handle outer, handle func) {
    if (truthy(outer)) {
        object mode = getattr(outer, state->s_mode);
        object errors = getattr(outer, state->s_error_messages);
        object class_type = getattr(outer, state->s_current_class_type);
        object stack = call_method(getattr(outer, state->s_infer_stack), state->s_copy);
        object compiler = getattr(outer, n::compiler);
        return new_context(engine, state->derived_keywords, {mode, errors, class_type, stack, compiler, Py_None, func});
    }
    object mode = local_mode(engine);
    object errors = new_list(), stack = new_list();
    return new_context(engine, state->derived_keywords, {mode, errors, Py_None, stack, Py_None, Py_None, func});
}

// What one walk holds for all its nodes: the pass, the engine and the set
// of visited identities.
struct Walk {
    handle self;
    const Engine &engine;
    object processed = getattr(self, state->s_processed_nodes);

    // Adds the node's identity to `processed`; false when it was there.
    bool first_visit(handle node) {
        object identity = steal_or_throw(PyLong_FromVoidPtr(node.ptr()));
        if (PySet_CheckExact(processed.ptr())) {
            // One probe: the set grows exactly when the identity is new.
            const Py_ssize_t before = PySet_GET_SIZE(processed.ptr());
            if (PySet_Add(processed.ptr(), identity.ptr()) < 0) throw_py();
            return PySet_GET_SIZE(processed.ptr()) != before;
        }
        int found = PySequence_Contains(processed.ptr(), identity.ptr());
        if (found < 0) throw_py();
        if (found) return false;
        call_method(processed, state->s_add, {identity});
        return true;
    }

    void visit(handle node);
};

void Walk::visit(handle node) {
    RecursionGuard guard(kWhere);
    if (!first_visit(node)) return;
    const bool is_function = is_function_node(node);
    object old_context;
    if (is_function) {
        old_context = getattr(self, state->s_inference_context);
        set_pass_attr(self, state->s_inference_context, derived_context(engine, old_context, node));
    }
    if (should_infer_type(node)) infer_node_type(self, engine, node);
    if (truthy(getattr(self, state->s_strict_typing))) check_type_annotations(self, node);
    ir::for_each_child(node, [&](handle child) { visit(child); });
    // Not restored when the steps above raise: the derived context then stays.
    if (is_function) set_pass_attr(self, state->s_inference_context, old_context);
}

}  // namespace

Engine engine_of_module() {
    PyObject *module = PyType_GetModule(state->HintfillPass);
    if (!module) throw_py();
    handle globals = PyModule_GetDict(module);
    return {module_global(globals, "infer_type"), module_global(globals, "InferenceContext"),
            module_global(globals, "InferenceMode")};
}

object run(handle self, handle ir_module, handle context) {
    call_method(getattr(self, state->s_processed_nodes), n::clear);
    // A new list: an error raised by the last run keeps its own.
    set_pass_attr(self, state->s_type_errors, new_list());
    Engine engine = engine_of_module();
    object compiler = getattr(context, n::compiler);
    object root = new_context(engine, state->root_keywords, {local_mode(engine), compiler});
    set_pass_attr(self, state->s_inference_context, root);
    resolve_all_imports(ir_module, compiler);
    {
        // The walk makes no cycles of its own; the collector waits until it ends.
        CollectorPause pause;
        infer_types(self, engine, ir_module);
    }
    if (truthy(getattr(self, state->s_strict_typing))) {
        object errors = getattr(self, state->s_type_errors);
        if (truthy(errors)) {
            object error = strict_typing_error(errors);
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
            throw_py();
        }
    }
    return nb::borrow(ir_module);
}

void resolve_all_imports(handle ir_module, handle compiler) {
    ir::for_each_child(ir_module, [&](handle node) {
        if (ir::is(node, K::IRImportNode)) call_method(node, n::resolve_import, {compiler});
    });
}

void infer_types(handle self, const Engine &engine, handle node) {
    Walk{self, engine}.visit(node);
}

bool should_infer_type(handle node) {
    if (equals_str(getattr(node, n::node_type), state->s_assign) && truthy(getattr(node, n::annotation))) return true;
    return !ir::has_param(node, n::inferred_type);
}

void infer_node_type(handle self, const Engine &engine, handle node) {
    object context = getattr(self, state->s_inference_context);
    if (!truthy(context)) return;
    object inferred = call(engine.infer_type, {node, context});
    ir::set_param_keep(node, n::inferred_type, inferred);
    object name = getattr(node, n::name);
    if (!truthy(name)) return;
    object symbol = call_method(node, n::lookup_symbol, {name});
    if (truthy(symbol)) call_method(symbol, n::set_type_info, {inferred});
}

}  // namespace zarn::hintfill
