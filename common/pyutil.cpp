/*
 * Implements the error, conversion and argument-parsing helpers behind the raw C-API methods. The
 * throw_ functions set the Python error indicator first and then throw nb::python_error, which
 * carries that error up to guarded(). parse_args sorts fast-call arguments into one slot per
 * parameter, and MethodTable builds the entries through which Python reaches such methods.
 */
#include "common/pyutil.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdarg>

namespace zarn {

void throw_py() {
    // nb::python_error takes over the pending exception, so one has to exist before it is thrown.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    throw nb::python_error();
}

void throw_type_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    PyErr_FormatV(PyExc_TypeError, fmt, ap);
    va_end(ap);
    throw nb::python_error();
}

void throw_assertion(PyObject *message) {
    if (!message) {
        PyErr_SetNone(PyExc_AssertionError);
        throw nb::python_error();
    }
    // Built as AssertionError(message) so that a tuple stays one argument.
    object error = steal_or_throw(PyObject_CallOneArg(PyExc_AssertionError, message));
    PyErr_SetObject(PyExc_AssertionError, error.ptr());
    throw nb::python_error();
}

void throw_assertion(const char *message) {
    PyErr_SetString(PyExc_AssertionError, message);
    throw nb::python_error();
}

bool assertions_enabled() {
    // The optimisation level is fixed when the interpreter starts.
    static const bool enabled = [] {
        PyObject *flags = PySys_GetObject("flags");  // borrowed
        if (!flags) return true;
        // Any failure to read the level counts as assertions enabled. With -O the level is 1 and
        // the result is false.
        object level = nb::steal(PyObject_GetAttrString(flags, "optimize"));
        if (!level) {
            PyErr_Clear();
            return true;
        }
        long v = PyLong_AsLong(level.ptr());
        if (v == -1 && PyErr_Occurred()) PyErr_Clear();
        return v <= 0;
    }();
    return enabled;
}

object getattr_or(handle o, PyObject *name, handle fallback) {
    PyObject *result = nullptr;
    // Returns 0 with a null result when the attribute is absent, and a negative value only for
    // other errors.
    if (PyObject_GetOptionalAttr(o.ptr(), name, &result) < 0) throw_py();
    if (!result) return nb::borrow(fallback);
    return nb::steal(result);
}

char *RecursionGuard::compute_stack_limit() {
    pthread_attr_t attr;
    void *low = nullptr;
    size_t size = 0;
    // Where the thread's stack cannot be read, the lowest address stands in
    // and no walk is stopped.
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return reinterpret_cast<char *>(1);
    pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    // Room for the Python code that a walk calls at its deepest level.
    const size_t margin = std::min<size_t>(256 * 1024, size / 4);
    return static_cast<char *>(low) + margin;
}

void RecursionGuard::throw_stack_exhausted(const char *where) {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    throw nb::python_error();
}

PyObject *intern(const char *s) {
    PyObject *name = PyUnicode_InternFromString(s);
    if (!name) throw_py();
    return name;
}

PyObject *keyword_names(std::initializer_list<const char *> names) {
    object tuple = steal_or_throw(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM steals the reference from intern(). If intern() throws midway, the tuple
    // frees the names stored so far.
    for (const char *name : names) PyTuple_SET_ITEM(tuple.ptr(), i++, intern(name));
    return tuple.release().ptr();
}

bool is_number(handle o) {
    PyObject *p = o.ptr();
    return PyLong_Check(p) || PyFloat_Check(p) || PyIndex_Check(p) ||
           (Py_TYPE(p)->tp_as_number && Py_TYPE(p)->tp_as_number->nb_int);
}

object to_int(handle o, const char *what) {
    // Only an exact int is returned as it is. True goes on to PyNumber_Long and becomes 1, and 2.9
    // becomes 2.
    if (PyLong_CheckExact(o.ptr())) return nb::borrow(o);
    // Strings are refused by type because PyNumber_Long would parse "12", and a str subclass with
    // __int__ would pass is_number().
    if (PyUnicode_Check(o.ptr()) || PyBytes_Check(o.ptr()) || !is_number(o))
        throw_type_error("%s must be an integer, not %.100s", what, Py_TYPE(o.ptr())->tp_name);
    return steal_or_throw(PyNumber_Long(o.ptr()));
}

namespace {

// Whether `param` (a parameter as parse_args takes it) is named `name`.
bool is_param(const char *param, const char *name) {
    // Comparing stops at the first difference, including the end of a shorter param, so nothing is
    // read past it. "b=None" matches "b" but not "bc".
    for (; *name; ++param, ++name)
        if (*param != *name) return false;
    return *param == '\0' || *param == '=';
}

}  // namespace

void parse_args(const char *fname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                const char *const *names, size_t count, size_t required, PyObject **out) {
    // Checked before any write, since callers size `out` for kMaxParams entries.
    if (count > kMaxParams) throw_type_error("%s() declares too many parameters", fname);
    if (static_cast<size_t>(nargs) > count)
        throw_type_error("%s() takes at most %zu arguments (%zd given)", fname, count, nargs);
    for (size_t i = 0; i < count; ++i) out[i] = i < static_cast<size_t>(nargs) ? args[i] : nullptr;
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            const char *kname = PyUnicode_AsUTF8(key);
            if (!kname) throw_py();
            size_t i = 0;
            while (i < count && !is_param(names[i], kname)) ++i;
            if (i == count) throw_type_error("%s() got an unexpected keyword argument '%s'", fname, kname);
            if (out[i]) throw_type_error("%s() got multiple values for argument '%s'", fname, kname);
            // Keyword values follow the positional ones in args. For f(1, b=2) nargs is 1, so b is
            // read from args[1].
            out[i] = args[nargs + k];
        }
    }
    for (size_t i = 0; i < required; ++i)
        if (!out[i]) throw_type_error("%s() missing required argument '%s'", fname, names[i]);
}

MethodTable::MethodTable(std::initializer_list<Method> methods, const char *receiver) {
    docs_.reserve(methods.size());  // never moved: the entries point into them
    for (const Method &m : methods) {
        std::string doc = std::string(m.name) + '(' + (m.flags & METH_CLASS ? "$type" : receiver);
        for (size_t i = 0; i < m.count; ++i) doc += std::string(", ") + m.params[i];
        doc += std::string(")\n--\n\n") + m.doc;
        docs_.push_back(std::move(doc));
        // The two flags make CPython call the function with the four parameters that ZARN_FASTCALL
        // declares, so the cast does not change how it is called.
        defs_.push_back({m.name, (PyCFunction)(void (*)())m.fn, METH_FASTCALL | METH_KEYWORDS | m.flags,
                         docs_.back().c_str()});
    }
    defs_.push_back({nullptr, nullptr, 0, nullptr});
}

}  // namespace zarn
