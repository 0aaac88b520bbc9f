// Dict, list and set helpers and argument checks over owned references.
//
// Whatever a helper hands to code that may run Python (a key's __eq__ or
// __hash__, an item's __bool__) it holds itself for as long as that code
// runs, so a container or value that the Python code drops stays alive.
#pragma once

#include "common/pyutil.hpp"

namespace zarn {

inline bool equals(handle a, handle b) {
    object x = nb::borrow(a), y = nb::borrow(b);
    int r = PyObject_RichCompareBool(x.ptr(), y.ptr(), Py_EQ);
    if (r < 0) throw_py();
    return r != 0;
}

// Python's `a == b` and `a != b`, with the operands' own comparison (no
// identity shortcut), as the IR's node equality asks.
inline bool py_eq(handle a, handle b) {
    return truthy(steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)));
}
inline bool py_ne(handle a, handle b) {
    return truthy(steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE)));
}

// `value == text` for an interned string `text`, without a call where
// `value` is an exact string.
inline bool equals_str(handle value, PyObject *text) {
    if (value.ptr() == text) return true;
    if (PyUnicode_CheckExact(value.ptr())) return PyUnicode_Compare(value.ptr(), text) == 0;
    return equals(value, text);
}

// `item in container`.
inline bool contains(handle container, handle item) {
    object c = nb::borrow(container), i = nb::borrow(item);
    int r = PySequence_Contains(c.ptr(), i.ptr());
    if (r < 0) throw_py();
    return r != 0;
}

inline bool dict_contains(handle dict, handle key) {
    object d = nb::borrow(dict), k = nb::borrow(key);
    int r = PyDict_Contains(d.ptr(), k.ptr());
    if (r < 0) throw_py();
    return r != 0;
}

// The value stored under `key`, or a null object when absent.
inline object dict_get(handle dict, handle key) {
    object d = nb::borrow(dict), k = nb::borrow(key);
    PyObject *value = nullptr;
    if (PyDict_GetItemRef(d.ptr(), k.ptr(), &value) < 0) throw_py();
    return nb::steal(value);
}

inline void dict_set(handle dict, handle key, handle value) {
    object d = nb::borrow(dict), k = nb::borrow(key), v = nb::borrow(value);
    if (PyDict_SetItem(d.ptr(), k.ptr(), v.ptr()) < 0) throw_py();
}

// Removes `key` if present and returns its value (None when absent).
inline object dict_pop(handle dict, handle key) {
    object d = nb::borrow(dict), k = nb::borrow(key);
    PyObject *value = nullptr;
    if (PyDict_Pop(d.ptr(), k.ptr(), &value) < 0) throw_py();
    return value ? nb::steal(value) : none();
}

inline object new_list() {
    return steal_or_throw(PyList_New(0));
}
inline object new_dict() {
    return steal_or_throw(PyDict_New());
}
inline object new_set() {
    return steal_or_throw(PySet_New(nullptr));
}

inline void list_append(handle list, handle item) {
    if (PyList_Append(list.ptr(), item.ptr()) < 0) throw_py();
}

inline void set_add(handle set, handle item) {
    object s = nb::borrow(set), i = nb::borrow(item);
    if (PySet_Add(s.ptr(), i.ptr()) < 0) throw_py();
}

// Calls f(item) on each element of a list, holding the list and the item
// while f runs; the length is read again at every step, as a Python for loop
// would, so changes that f makes to the list do not run past its end.
template <typename F>
void for_each_item(handle list, F &&f) {
    object held = nb::borrow(list);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(held.ptr()); ++i) {
        object item = nb::borrow(PyList_GET_ITEM(held.ptr(), i));
        f(handle(item));
    }
}

// Whether pred(item) holds for an element of any iterable, taken in order;
// the iteration stops at the first that it holds for.
template <typename F>
bool any_iter(handle iterable, F &&pred) {
    object it = steal_or_throw(PyObject_GetIter(iterable.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        object item = nb::steal(raw);
        if (pred(handle(item))) return true;
    }
    if (PyErr_Occurred()) throw_py();
    return false;
}

// Calls f(item) on each element of any iterable, in order.
template <typename F>
void for_each_iter(handle iterable, F &&f) {
    any_iter(iterable, [&](handle item) {
        f(item);
        return false;
    });
}

inline const char *tp_name_of(handle o) {
    return o.ptr() ? Py_TYPE(o.ptr())->tp_name : "NULL";
}

// Argument checks: each returns its argument or raises TypeError naming it.
inline handle require_str(handle o, const char *what) {
    if (!is_str(o)) throw_type_error("%s must be a string, not %.100s", what, tp_name_of(o));
    return o;
}
inline handle require_exact_list(handle o, const char *what) {
    if (!is_exact_list(o)) throw_type_error("%s must be a list, not %.100s", what, tp_name_of(o));
    return o;
}

}  // namespace zarn
