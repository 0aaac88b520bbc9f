// Small helpers over the CPython API shared by every zarn module.
//
// Errors travel as nb::python_error: a failing C-API call leaves the error
// indicator set and `throw_py()` turns it into an exception; `guarded()` turns
// it back into a NULL return at the Python boundary.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace zarn {

namespace nb = nanobind;
using nb::handle;
using nb::object;

[[noreturn]] void throw_py();
[[noreturn]] void throw_type_error(const char *fmt, ...);

// Raises AssertionError(message) (message may be null for a bare assertion).
[[noreturn]] void throw_assertion(PyObject *message = nullptr);
[[noreturn]] void throw_assertion(const char *message);

// True unless the interpreter runs with assertions disabled (python -O).
bool assertions_enabled();

inline object steal_or_throw(PyObject *o) {
    if (!o) throw_py();
    return nb::steal(o);
}

inline object getattr(handle o, PyObject *name) {
    return steal_or_throw(PyObject_GetAttr(o.ptr(), name));
}

inline void setattr(handle o, PyObject *name, handle value) {
    if (PyObject_SetAttr(o.ptr(), name, value.ptr()) < 0) throw_py();
}

// getattr with a fallback for absent attributes (other errors propagate).
object getattr_or(handle o, PyObject *name, handle fallback);

// Held while its __bool__ or __len__ runs, which may drop other references.
inline bool truthy(handle o) {
    object held = nb::borrow(o);
    int r = PyObject_IsTrue(held.ptr());
    if (r < 0) throw_py();
    return r != 0;
}

// A present value in the sense of "has a true value"; null and None are false.
inline bool present(handle o) {
    return o.ptr() && o.ptr() != Py_None && truthy(o);
}

inline bool is_none(handle o) {
    return !o.ptr() || o.ptr() == Py_None;
}

inline bool isa(handle o, handle cls) {
    if (!o.ptr() || o.ptr() == Py_None) return false;
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw_py();
    return r != 0;
}

// Calls take their arguments in one list: with `kwnames` (a tuple made by
// `keyword_names()`), its last len(kwnames) are passed by those keywords.
constexpr size_t kMaxCallArgs = 8;

inline size_t keyword_count(handle kwnames) {
    return kwnames.ptr() ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames.ptr())) : 0;
}

// Copies `args` into `argv` (room for kMaxCallArgs); returns the count.
inline size_t fill_args(PyObject **argv, std::initializer_list<handle> args, const char *what) {
    if (args.size() > kMaxCallArgs) throw_type_error("%s: too many arguments", what);
    size_t n = 0;
    for (handle a : args) argv[n++] = a.ptr();
    return n;
}

inline object call_method(handle o, PyObject *name, std::initializer_list<handle> args = {},
                          handle kwnames = handle()) {
    PyObject *argv[kMaxCallArgs + 1];
    argv[0] = o.ptr();
    const size_t n = 1 + fill_args(argv + 1, args, "call_method");
    const size_t positional = n - keyword_count(kwnames);
    return steal_or_throw(
        PyObject_VectorcallMethod(name, argv, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
}

inline object call(handle fn, std::initializer_list<handle> args = {}, handle kwnames = handle()) {
    PyObject *argv[kMaxCallArgs + 1];
    const size_t n = fill_args(argv + 1, args, "call");
    const size_t positional = n - keyword_count(kwnames);
    return steal_or_throw(
        PyObject_Vectorcall(fn.ptr(), argv + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
}

inline object py_bool(bool b) {
    return nb::borrow(b ? Py_True : Py_False);
}
inline object py_long(long v) {
    return steal_or_throw(PyLong_FromLong(v));
}
inline object none() {
    return nb::none();
}

// Guards one level of a C++ tree walk on the real C stack: when less than a
// safety margin of the running thread's stack is left, it raises
// RecursionError instead of letting the walk overflow. Input as deep as the
// stack allows is accepted, whatever the interpreter's recursion limit, and
// too-deep input fails cleanly in threads with small stacks too.
class RecursionGuard {
public:
    explicit RecursionGuard(const char *where) {
        if (static_cast<char *>(__builtin_frame_address(0)) < stack_limit()) throw_stack_exhausted(where);
    }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;

private:
    // The lowest frame address a walk may reach in this thread.
    static char *stack_limit() {
        // Initial-exec: read straight off the thread pointer, with no call
        // per level of a walk.
        [[gnu::tls_model("initial-exec")]] static thread_local char *limit = nullptr;
        if (!limit) limit = compute_stack_limit();
        return limit;
    }
    static char *compute_stack_limit();
    [[noreturn]] static void throw_stack_exhausted(const char *where);
};

// Follows a chain of links (a node's parent, a segment's predecessor): step()
// with every object the chain reaches, in order. A chain that comes back to
// an object calls `on_loop` with it, which raises. One pointer comparison per
// step and constant memory (Brent's method: a loop is found within twice its
// length and its lead-in).
template <void (*on_loop)(handle)>
class LoopCheck {
public:
    void step(handle o) {
        if (o.ptr() == mark_.ptr()) on_loop(o);
        if (++steps_ == power_) {
            mark_ = nb::borrow(o);
            power_ *= 2;
            steps_ = 0;
        }
    }

private:
    object mark_;
    size_t power_ = 1, steps_ = 0;
};

// Pauses the cyclic garbage collector for a scope and resumes it, if it was
// running, when the scope is left in any way.
class CollectorPause {
public:
    CollectorPause() : was_enabled_(PyGC_Disable() != 0) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause &) = delete;
    CollectorPause &operator=(const CollectorPause &) = delete;

private:
    bool was_enabled_;
};

// A new reference to an interned string that lives for the whole process.
PyObject *intern(const char *s);
// The keyword names of a call (a tuple of interned strings), kept likewise.
PyObject *keyword_names(std::initializer_list<const char *> names);

// Identity and type tests that define "a string", "a list" and "a dict" for
// argument checks: subclasses of list and dict are refused.
inline bool is_str(handle o) {
    return PyUnicode_Check(o.ptr());
}
inline bool is_exact_list(handle o) {
    return PyList_CheckExact(o.ptr());
}
inline bool is_exact_dict(handle o) {
    return PyDict_CheckExact(o.ptr());
}
// Integers (bool among them) and other numbers: floats and whatever has
// __index__ or __int__.
bool is_number(handle o);

// Converts a number (int, float, anything with __index__ or __int__) to int;
// anything else is refused with TypeError naming `what`.
object to_int(handle o, const char *what);

// Fast-call argument parsing for methods written against the raw C API.
// `names` are the parameters as the text signature shows them: "a" for a
// required one, "a=None" for an optional one (its shown default after '=').
// Fills `out` (room for kMaxParams) with borrowed references, null for an
// omitted optional one.
constexpr size_t kMaxParams = 12;
void parse_args(const char *fname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                const char *const *names, size_t count, size_t required, PyObject **out);

// How many leading parameters of `names` (as parse_args takes them) have no default.
constexpr size_t required_params(const char *const *names, size_t count) {
    size_t required = 0;
    for (; required < count; ++required)
        for (const char *c = names[required]; *c; ++c)
            if (*c == '=') return required;
    return required;
}

// Signature of the raw fast-call methods that records and classes expose.
#define ZARN_FASTCALL(fn) PyObject *fn(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)

// Runs `body` and converts exceptions into the C-API error protocol.
template <typename F>
PyObject *guarded(F &&body) noexcept {
    try {
        return body();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    }
    return nullptr;
}

// Parses fast-call arguments by `names` and runs `body(argv)`, where omitted
// optional arguments are null.
template <typename F>
PyObject *call_parsed(const char *fname, const char *const *names, size_t count, size_t required,
                      PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, F &&body) noexcept {
    return guarded([&]() -> PyObject * {
        PyObject *argv[kMaxParams];
        parse_args(fname, args, nargs, kwnames, names, count, required, argv);
        return object(body(argv)).release().ptr();
    });
}

// One method of a class or function of a module, as its table entry needs it.
struct Method {
    const char *name;
    ZARN_FASTCALL((*fn));
    const char *const *params;
    size_t count;
    const char *doc;
    int flags = 0;  // METH_CLASS for a class method
};

// Defines the method `fn` (a Method), shown to Python as `pyname`, taking the
// parameters `params` (a parenthesised list, each as parse_args takes it),
// documented by `doc`. The body sees `self` and the parsed arguments `a`
// (null for an omitted optional one) and returns an object.
#define ZARN_PYMETHOD(fn, pyname, params, doc, ...) ZARN_PYMETHOD_WITH(fn, 0, pyname, params, doc, __VA_ARGS__)
#define ZARN_PYCLASSMETHOD(fn, pyname, params, doc, ...) \
    ZARN_PYMETHOD_WITH(fn, METH_CLASS, pyname, params, doc, __VA_ARGS__)
#define ZARN_PYMETHOD_WITH(fn, flags, pyname, params, doc, ...)                                                 \
    constexpr const char *fn##_params[] = {ZARN_UNPAREN params nullptr};                                       \
    constexpr size_t fn##_count = std::size(fn##_params) - 1;                                                   \
    constexpr size_t fn##_required = ::zarn::required_params(fn##_params, fn##_count);                          \
    ZARN_FASTCALL(fn##_call) {                                                                                  \
        return ::zarn::call_parsed(pyname, fn##_params, fn##_count, fn##_required, args, nargs, kwnames,        \
                                   [&](PyObject **a) -> ::zarn::object {                                        \
                                       (void)a;                                                                 \
                                       (void)self;                                                              \
                                       __VA_ARGS__                                                              \
                                   });                                                                          \
    }                                                                                                           \
    constexpr ::zarn::Method fn{pyname, fn##_call, fn##_params, fn##_count, doc, flags};
#define ZARN_UNPAREN(...) __VA_ARGS__ __VA_OPT__(,)

// A method table built from Methods: each entry's doc opens with the text
// signature ("name($self, a, b=None)\n--\n\n") that inspect and help() read,
// made from the method's parameters. `receiver` names the first parameter of
// the methods that are not class methods ("$module" for module functions).
class MethodTable {
public:
    MethodTable(std::initializer_list<Method> methods, const char *receiver = "$self");
    MethodTable(const MethodTable &) = delete;
    MethodTable &operator=(const MethodTable &) = delete;
    PyMethodDef *defs() { return defs_.data(); }

private:
    std::vector<std::string> docs_;
    std::vector<PyMethodDef> defs_;
};

// An omitted optional argument, or None.
inline handle arg_or_none(PyObject *a) {
    return a ? handle(a) : handle(Py_None);
}

}  // namespace zarn
