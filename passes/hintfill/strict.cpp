// The strict typing checks: a message for every module-level variable,
// parameter and return without annotation, and the error that carries them.
#include "passes/hintfill/hintfill.hpp"

namespace zarn::hintfill {

namespace {

// StrictTypingError(errors): keeps the very list and says how many it holds.
int strict_typing_error_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    // The lambda returns None merely as a non-null mark of success; tp_init has to report an int,
    // so the last line maps an empty result to -1 and anything else to 0.
    object done = nb::steal(guarded([&]() -> PyObject * {
        static const char *keywords[] = {"errors", nullptr};
        PyObject *errors = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:StrictTypingError", const_cast<char **>(keywords), &errors))
            throw_py();
        // Has to come before PyList_GET_SIZE below, a macro that reads the list's size field
        // without checking the type.
        require_exact_list(errors, "errors");
        setattr(self, state->s_errors, errors);
        object count = py_long(static_cast<long>(PyList_GET_SIZE(errors)));
        object message = steal_or_throw(PyUnicode_Format(state->s_summary, count.ptr()));
        object base_args = steal_or_throw(PyTuple_Pack(1, message.ptr()));
        // Exception's own init receives the summary instead of the list, so `args` and str() show
        // the text while the messages are reached through the `errors` attribute.
        if (reinterpret_cast<PyTypeObject *>(PyExc_Exception)->tp_init(self, base_args.ptr(), nullptr) < 0) throw_py();
        return Py_NewRef(Py_None);
    }));
    return done ? 0 : -1;
}

// Copies and pickles rebuild the error from its list, then give it back its
// text and attributes as they were.
PyObject *strict_typing_error_reduce(PyObject *self, PyObject *) {
    return guarded([&]() -> PyObject * {
        object errors = getattr(self, state->s_errors);
        // The instance dict is copied because `args` is added to it next; writing into the
        // original would leave a stray entry on the live error.
        object attributes = steal_or_throw(PyObject_GenericGetDict(self, nullptr));
        object restored = steal_or_throw(PyDict_Copy(attributes.ptr()));
        // Rebuilding runs the init again, which makes a fresh summary. Exception's __setstate__
        // then sets each entry of this dict as an attribute, so `args` replaces that summary with
        // the text the error had when it was reduced.
        dict_set(restored, state->s_args, getattr(self, state->s_args));
        object rebuild_args = steal_or_throw(PyTuple_Pack(1, errors.ptr()));
        // The type is taken from the instance, so an error of a subclass is rebuilt as that
        // subclass.
        return PyTuple_Pack(3, reinterpret_cast<PyObject *>(Py_TYPE(self)), rebuild_args.ptr(), restored.ptr());
    });
}

PyMethodDef strict_typing_error_methods[] = {
    {"__reduce__", strict_typing_error_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot strict_typing_error_slots[] = {
    {Py_tp_init, reinterpret_cast<void *>(strict_typing_error_init)},
    {Py_tp_methods, strict_typing_error_methods},
    {Py_tp_doc, const_cast<char *>("StrictTypingError(errors)\n--\n\n"
                                   "Missing type annotations found under strict typing; errors lists the messages.")},
    {0, nullptr},
};

// The basic size of 0 makes the type inherit the instance size of its base, Exception.
PyType_Spec strict_typing_error_spec = {"zarn.passes.hintfill.StrictTypingError", 0, 0,
                                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, strict_typing_error_slots};

// "（位于第 {line} 行）" for a true source line, else "".
object line_info(handle node) {
    object line = getattr(node, n::source_line);
    if (!truthy(line)) return nb::borrow(state->s_empty);
    return steal_or_throw(PyUnicode_Format(state->s_line, line.ptr()));
}

// The number of values must match the placeholders in `format`, or the formatting raises and
// nothing is appended.
void add_message(handle self, PyObject *format, std::initializer_list<handle> values) {
    object items = steal_or_throw(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM steals a reference and the handles only borrow theirs, so each value gets a
    // new one.
    for (handle v : values) PyTuple_SET_ITEM(items.ptr(), i++, Py_NewRef(v.ptr()));
    object message = steal_or_throw(PyUnicode_Format(format, items.ptr()));
    call_method(getattr(self, state->s_type_errors), n::append, {message});
}

// A missing attribute gives false, an empty `value` and no pending Python error; any other failure
// of the lookup is thrown.
bool has_attr(handle o, PyObject *name, object &value) {
    PyObject *found = nullptr;
    if (PyObject_GetOptionalAttr(o.ptr(), name, &found) < 0) throw_py();
    value = nb::steal(found);
    return found != nullptr;
}

}  // namespace

object make_strict_typing_error_class() {
    object bases = steal_or_throw(PyTuple_Pack(1, PyExc_Exception));
    return steal_or_throw(PyType_FromSpecWithBases(&strict_typing_error_spec, bases.ptr()));
}

object strict_typing_error(handle errors) {
    return call(state->StrictTypingError, {errors});
}

// Walk::visit calls this once per visited node. An assignment inside a function fails the first
// test and goes on to the function test.
void check_type_annotations(handle self, handle node) {
    object node_type = getattr(node, n::node_type);
    if (equals_str(node_type, state->s_assign) && is_module_level_assignment(node)) {
        check_variable_annotation(self, node);
        return;
    }
    if (ir::is_function_type(node_type)) check_function_annotations(self, node);
}

// Only function ancestors count, so being nested in a class body or an `if` block does not by
// itself make an assignment local.
bool is_module_level_assignment(handle node) {
    object ancestor = getattr(node, n::parent);
    ir::ParentChain chain;
    while (truthy(ancestor)) {
        object kind = getattr(ancestor, n::node_type);
        if (ir::is_function_type(kind)) return false;
        chain.step(ancestor);
        ancestor = getattr(ancestor, n::parent);
    }
    return true;
}

void check_variable_annotation(handle self, handle node) {
    if (!ir::is(node, K::IRAssign)) return;
    if (truthy(getattr(node, n::annotation))) return;
    object targets = call_method(node, n::get_target_exprs);
    object suffix;
    for_each_iter(targets, [&](handle target) {
        if (!ir::is(target, K::IRName)) return;
        object name = getattr(target, n::id);
        if (is_temp_variable(name)) return;
        // Built at the first name that is reported and then reused: `a = b = 1` can give two
        // messages but formats the line once.
        if (!suffix) suffix = line_info(node);
        add_message(self, state->s_variable, {name, suffix});
    });
}

void check_function_annotations(handle self, handle node) {
    if (!is_function_node(node)) return;
    object function = getattr(node, n::name);
    object suffix = line_info(node);
    const bool is_method = ir::is(node, K::IRMethodNode);
    Py_ssize_t index = 0;
    for_each_iter(getattr(node, n::params), [&](handle param) {
        // The index advances for every parameter, so the exemption covers only the first one, and
        // only in a method node. A plain function whose first parameter has that name still gets a
        // message for it.
        const bool first = index++ == 0;
        if (is_method && first && equals_str(getattr(param, n::name), state->s_self)) return;
        if (!truthy(getattr(param, n::type_annotation)))
            add_message(self, state->s_parameter, {function, getattr(param, n::name), suffix});
    });
    // Comes after the parameter loop on purpose: these two names are excused from a return
    // annotation, not from parameter annotations.
    if (equals_str(function, state->s_init) || equals_str(function, state->s_main)) return;
    if (truthy(getattr(node, n::return_type))) return;
    if (is_empty_function(node)) return;
    add_message(self, state->s_return, {function, suffix});
}

bool is_temp_variable(handle name) {
    require_str(name, "name");
    int found = PySet_Contains(state->TEMP_VAR_NAMES, name.ptr());
    if (found < 0) throw_py();
    return found != 0;
}

// Decides whether a missing return annotation is tolerated. A missing body, missing statements or
// an empty list count as empty, and so does a single expression statement holding the constant
// None. A body with only a docstring does not, since its constant is not None.
bool is_empty_function(handle node) {
    if (!is_function_node(node)) return false;
    object body, statements;
    if (!has_attr(node, n::body, body) || !has_attr(body, n::statements, statements)) return true;
    if (!truthy(statements)) return true;
    Py_ssize_t count = PyObject_Length(statements.ptr());
    if (count < 0) throw_py();
    if (count != 1) return false;
    object statement = steal_or_throw(PySequence_GetItem(statements.ptr(), 0));
    object expr;
    if (!ir::is(statement, K::IRExprStmt) || !has_attr(statement, n::expr, expr)) return false;
    return ir::is(expr, K::IRConstant) && getattr(expr, n::value).ptr() == Py_None;
}

}  // namespace zarn::hintfill
