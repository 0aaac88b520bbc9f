/*
 * Creates Python types for records with a fixed list of fields and implements the behaviour they
 * share. make_record_type reserves one object pointer per field and adds one getset entry per
 * field, whose closure is that field's FieldSpec. Construction, defaults and repr walk the getset
 * table, while garbage collection and equality walk the slots by number. Instances come from
 * Python through record_new, unless the spec brings its own constructor, or from C++ through
 * alloc_record.
 */
#include "common/record.hpp"

#include <cstring>
#include <string>

namespace zarn {
namespace {

// Derives the field count from the instance size, so no separate count is stored. With a 16-byte
// header and 8-byte pointers, a 40-byte record has (40 - 16) / 8 = 3 slots. This holds because the
// type's basic size is exactly the header plus its fields.
size_t slot_count(PyTypeObject *type) {
    return static_cast<size_t>(type->tp_basicsize - static_cast<Py_ssize_t>(sizeof(PyObject))) / sizeof(PyObject *);
}

const FieldSpec &spec_of(const PyGetSetDef &def) {
    return *static_cast<const FieldSpec *>(def.closure);
}

// Returns a new reference, or null on failure. Lists, dicts and sets are created afresh on each
// call, so two records never share a mutable default of these kinds.
PyObject *default_value(const FieldSpec &f) {
    switch (f.kind) {
        case Default::Required:
        case Default::None:
            return Py_NewRef(Py_None);
        case Default::False:
            return Py_NewRef(Py_False);
        case Default::Int:
            return PyLong_FromLong(f.number);
        case Default::NewList:
            return PyList_New(0);
        case Default::NewDict:
            return PyDict_New();
        case Default::NewSet:
            return PySet_New(nullptr);
        case Default::Call:
            return PyObject_CallNoArgs(f.factory);
    }
    // Reached only for a kind outside the switch. No error is set then, so the callers' throw_py()
    // reports a SystemError.
    return nullptr;
}

PyObject *get_field(PyObject *self, void *closure) {
    PyObject *v = record_slots(self)[static_cast<const FieldSpec *>(closure)->index];
    // A slot can be null after clear() has run, and it then reads as None.
    return Py_NewRef(v ? v : Py_None);
}

int set_field_py(PyObject *self, PyObject *value, void *closure) {
    auto *f = static_cast<const FieldSpec *>(closure);
    // Python passes a null value for `del record.field`. Refusing it keeps deletion from emptying
    // a slot.
    if (!value) {
        PyErr_Format(PyExc_AttributeError, "field '%s' of %s cannot be deleted", f->name, Py_TYPE(self)->tp_name);
        return -1;
    }
    set_field(self, f->index, value);
    return 0;
}

int traverse(PyObject *self, visitproc visit, void *arg) {
    PyObject **slots = record_slots(self);
    for (size_t i = 0, n = slot_count(Py_TYPE(self)); i < n; ++i) Py_VISIT(slots[i]);
    // Instances of heap types own a reference to their type, so the collector must be told about
    // it as well.
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int clear(PyObject *self) {
    PyObject **slots = record_slots(self);
    // Py_CLEAR nulls the slot before dropping the reference, so code run by that release finds an
    // empty slot and not a dying object. Null slots are skipped, which also makes a second call
    // harmless.
    for (size_t i = 0, n = slot_count(Py_TYPE(self)); i < n; ++i) Py_CLEAR(slots[i]);
    return 0;
}

void dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    // Must come before the slots are emptied, so that the collector cannot visit a record that is
    // being torn down.
    PyObject_GC_UnTrack(self);
    // Long chains of records (prev_segment links) free one another: the
    // trashcan turns that recursion into a loop.
    Py_TRASHCAN_BEGIN(self, dealloc);
    clear(self);
    type->tp_free(self);
    // Drops the instance's reference to its type. It comes after tp_free, which is still reached
    // through the type.
    Py_DECREF(type);
    Py_TRASHCAN_END;
}

// Fills every slot from its default; false on error (error set).
bool fill_defaults(PyObject *self, bool call_factories) {
    PyObject **slots = record_slots(self);
    for (PyGetSetDef *def = Py_TYPE(self)->tp_getset; def && def->name; ++def) {
        const FieldSpec &f = spec_of(*def);
        slots[f.index] = f.kind == Default::Call && !call_factories ? Py_NewRef(Py_None) : default_value(f);
        if (!slots[f.index]) return false;
    }
    return true;
}

// Fills fields in declaration order, each from its keyword, its position or its default. With
// fields a, b=None and c, the call R(1, c=3) takes a from args[0], b from its default and c from
// kwargs.
PyObject *record_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    return guarded([&]() -> PyObject * {
        const Py_ssize_t npos = PyTuple_GET_SIZE(args);
        const size_t count = slot_count(type);
        const char *name = type->tp_name;
        if (static_cast<size_t>(npos) > count)
            throw_type_error("%s() takes at most %zu arguments (%zd given)", name, count, npos);
        // tp_alloc zeroes the memory, so when a later check throws, the half-filled record is
        // freed correctly: unset slots are null and get skipped.
        object self = steal_or_throw(type->tp_alloc(type, 0));
        PyObject **slots = record_slots(self.ptr());
        Py_ssize_t used_keywords = 0;
        for (PyGetSetDef *def = type->tp_getset; def && def->name; ++def) {
            const FieldSpec &f = spec_of(*def);
            PyObject *given = nullptr;
            if (kwargs && (given = PyDict_GetItemWithError(kwargs, f.interned))) {
                if (static_cast<Py_ssize_t>(f.index) < npos)
                    throw_type_error("%s() got multiple values for field '%s'", name, f.name);
                ++used_keywords;
            } else if (PyErr_Occurred()) {
                throw_py();
            } else if (static_cast<Py_ssize_t>(f.index) < npos) {
                given = PyTuple_GET_ITEM(args, f.index);
            }
            if (given)
                slots[f.index] = Py_NewRef(given);
            else if (f.kind == Default::Required)
                throw_type_error("%s() missing required field '%s'", name, f.name);
            else if (!(slots[f.index] = default_value(f)))
                throw_py();
        }
        // Each keyword that matched a field was counted, so a different total means at least one
        // unknown name. Only then does the slower search run to find the name for the message.
        if (kwargs && used_keywords != PyDict_GET_SIZE(kwargs)) {
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            while (PyDict_Next(kwargs, &pos, &key, &value)) {
                bool known = false;
                for (PyGetSetDef *def = type->tp_getset; def && def->name; ++def)
                    if (PyUnicode_Compare(key, spec_of(*def).interned) == 0) known = true;
                if (!known) {
                    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name, key);
                    throw_py();
                }
            }
        }
        return self.release().ptr();
    });
}

// Renders "Name(field=value, ...)".
object render(PyObject *self, const char *shortname) {
    object parts = steal_or_throw(PyList_New(0));
    PyObject **slots = record_slots(self);
    for (PyGetSetDef *def = Py_TYPE(self)->tp_getset; def && def->name; ++def) {
        const FieldSpec &f = spec_of(*def);
        // Holds the value while %R runs its __repr__, which may assign to this field and drop the
        // slot's reference.
        object value = nb::borrow(slots[f.index] ? slots[f.index] : Py_None);
        object part = steal_or_throw(PyUnicode_FromFormat("%s=%R", f.name, value.ptr()));
        if (PyList_Append(parts.ptr(), part.ptr()) < 0) throw_py();
    }
    object sep = steal_or_throw(PyUnicode_FromString(", "));
    object body = steal_or_throw(PyUnicode_Join(sep.ptr(), parts.ptr()));
    return steal_or_throw(PyUnicode_FromFormat("%s(%U)", shortname, body.ptr()));
}

PyObject *repr(PyObject *self) {
    const char *full = Py_TYPE(self)->tp_name;
    const char *dot = std::strrchr(full, '.');
    const char *shortname = dot ? dot + 1 : full;
    // Records nest deeply and share one another (a segment tree links parents,
    // predecessors and children): below the second level, and on cycles, a
    // record prints as "Name(...)" to keep the text short and finite.
    static int depth = 0;
    // Printing record A that holds B that holds C gives A(b=B(c=C(...))): A enters at depth 0, B
    // at 1, and C finds depth 2.
    if (depth >= 2) return PyUnicode_FromFormat("%s(...)", shortname);
    int entered = Py_ReprEnter(self);
    // A positive result means this record is already being printed further up; a negative one
    // means an error is set.
    if (entered != 0) return entered > 0 ? PyUnicode_FromFormat("%s(...)", shortname) : nullptr;
    ++depth;
    // guarded() lets no exception out, so depth and the repr marker are restored even when
    // rendering fails.
    PyObject *result = guarded([&] { return render(self, shortname).release().ptr(); });
    --depth;
    Py_ReprLeave(self);
    return result;
}

// Field-wise equality for value records; each pair of values is held while
// its comparison runs Python code.
PyObject *value_compare(PyObject *self, PyObject *other, int op) {
    // Only records of exactly the same type are compared, and ordering is not supported.
    // NotImplemented lets Python try the other operand or its fallback.
    if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
    return guarded([&]() -> PyObject * {
        object a_rec = nb::borrow(self), b_rec = nb::borrow(other);
        bool equal = true;
        for (size_t i = 0, n = slot_count(Py_TYPE(self)); equal && i < n; ++i) {
            object a = nb::borrow(field(a_rec, i)), b = nb::borrow(field(b_rec, i));
            // Identical objects count as equal without calling __eq__, so a field holding the same
            // NaN object on both sides matches.
            int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
            if (r < 0) throw_py();
            equal = r != 0;
        }
        // For != on equal records this is true == false, which gives False.
        return Py_NewRef(equal == (op == Py_EQ) ? Py_True : Py_False);
    });
}

}  // namespace

object alloc_record(PyTypeObject *type, bool call_factories) {
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) throw_py();
    // Takes ownership before the defaults are filled, so a failing factory frees the record
    // together with the slots already set.
    object result = nb::steal(self);
    if (!fill_defaults(self, call_factories)) throw_py();
    return result;
}

// Returns `o` itself, without a new reference, so the check can be used inside an expression. A
// null handle is reported as "NULL".
handle RecordClass::expect(handle o, const char *what) const {
    if (!is(o))
        throw_type_error("%s must be of type %s, not %.100s", what, name, o.ptr() ? Py_TYPE(o.ptr())->tp_name : "NULL");
    return o;
}

RecordClass make_record_type(handle module, RecordSpec &spec) {
    // Descriptor tables live as long as the type, i.e. for the process.
    auto *getset = new std::vector<PyGetSetDef>();
    for (size_t i = 0; i < spec.fields.size(); ++i) {
        FieldSpec &f = spec.fields[i];
        f.index = i;
        f.interned = intern(f.name);
        // The closure points into spec.fields. The spec must therefore outlive the type, and its
        // fields must not be moved or resized afterwards.
        getset->push_back({f.name, get_field, set_field_py, nullptr, &f});
    }
    // The empty entry ends the table; loops over tp_getset stop at its null name. data() is taken
    // below, after the last push_back, because growing the vector would move the entries.
    getset->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});

    std::vector<PyType_Slot> slots = {
        {Py_tp_new, reinterpret_cast<void *>(spec.constructor ? spec.constructor : record_new)},
        {Py_tp_dealloc, reinterpret_cast<void *>(dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(clear)},
        {Py_tp_repr, reinterpret_cast<void *>(repr)},
        {Py_tp_hash, reinterpret_cast<void *>(PyObject_HashNotImplemented)},
        {Py_tp_getset, getset->data()},
        {Py_tp_doc, const_cast<char *>(spec.doc)},
    };
    if (spec.value_equality) slots.push_back({Py_tp_richcompare, reinterpret_cast<void *>(value_compare)});
    if (spec.methods) slots.push_back({Py_tp_methods, spec.methods});
    slots.insert(slots.end(), spec.extra_slots.begin(), spec.extra_slots.end());
    slots.push_back({0, nullptr});
    // The flags leave out Py_TPFLAGS_BASETYPE, so Python code cannot subclass a record and enlarge
    // it, which would upset slot_count().
    PyType_Spec type_spec = {
        spec.qualname,
        static_cast<int>(sizeof(PyObject) + spec.fields.size() * sizeof(PyObject *)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
        slots.data(),
    };
    PyObject *type = PyType_FromModuleAndSpec(module.ptr(), &type_spec, nullptr);
    if (!type) throw_py();
    const char *dot = std::strrchr(spec.qualname, '.');
    // Points into spec.qualname and is not a copy: "pkg.mod.Name" yields its tail "Name".
    const char *shortname = dot ? dot + 1 : spec.qualname;
    // The reference is kept for the process by the module's state.
    return {reinterpret_cast<PyTypeObject *>(type), shortname};
}

}  // namespace zarn
