// Python-visible mutable records with named fields.
//
// A record is a GC-tracked object whose fields are PyObject* slots laid out
// right after the object header, in declaration order. Python reaches them
// through descriptors; C++ reads and writes the slots directly. Records
// compare by identity, or field by field where the record says so; they have
// no ordering and no hash, and a repr that shows "Name(...)" where a cycle
// leads back to a record already being printed.
//
// A record's field list is written once, as an X-macro of
// `F(name, default[, number])` entries:
//
//     #define POINT_FIELDS(F) F(x, Required) F(y, Int, 0)
//     ZARN_RECORD_FIELDS(Point, POINT_FIELDS)
//
// which declares the slot positions `Point::x`, `Point::y` and
// `Point::fields()`, the specs of the same fields in the same order.
#pragma once

#include <vector>

#include "common/pyutil.hpp"

namespace zarn {

enum class Default : unsigned char {
    Required,  // must be given when the record is built
    None,
    False,
    Int,      // FieldSpec::number
    NewList,  // a new empty container per record
    NewDict,
    NewSet,
    Call,  // FieldSpec::factory() per record
};

struct FieldSpec {
    const char *name;
    Default kind;
    long number = 0;
    PyObject *factory = nullptr;
    // Filled in by make_record_type.
    size_t index = 0;
    PyObject *interned = nullptr;
};

struct RecordSpec {
    const char *qualname;  // "package.module.Name"
    const char *doc;
    std::vector<FieldSpec> fields;
    PyMethodDef *methods = nullptr;
    // Replaces the keyword/positional field constructor when given.
    newfunc constructor = nullptr;
    // Further type slots (protocols such as sq_length).
    std::vector<PyType_Slot> extra_slots = {};
    // Field-wise == and != between records of the same class.
    bool value_equality = false;
};

#define ZARN_FIELD_INDEX(field, ...) field,
#define ZARN_FIELD_SPEC(field, ...) ::zarn::FieldSpec{#field, ::zarn::Default::__VA_ARGS__},
#define ZARN_RECORD_FIELDS(ns, LIST)                                \
    namespace ns {                                                  \
    enum : size_t { LIST(ZARN_FIELD_INDEX) field_count };           \
    inline std::vector<::zarn::FieldSpec> fields() {                \
        return {LIST(ZARN_FIELD_SPEC)};                             \
    }                                                               \
    }

inline PyObject **record_slots(PyObject *o) {
    return reinterpret_cast<PyObject **>(reinterpret_cast<char *>(o) + sizeof(PyObject));
}

// A field of a record known to be of its type (cleared slots read as None).
inline handle field(handle record, size_t i) {
    PyObject *v = record_slots(record.ptr())[i];
    return v ? handle(v) : handle(Py_None);
}

inline void set_field(handle record, size_t i, handle value) {
    PyObject **slot = &record_slots(record.ptr())[i];
    PyObject *old = *slot;
    *slot = Py_NewRef(value.ptr());
    Py_XDECREF(old);
}

// A new record with every field at its default; required fields are None
// until the caller sets them. Without `call_factories`, fields whose default
// comes from a factory start as None too (for callers that set them anyway).
object alloc_record(PyTypeObject *type, bool call_factories = true);

// Typed view of one record class for the C++ side.
struct RecordClass {
    PyTypeObject *type = nullptr;
    const char *name = "";

    bool is(handle o) const { return o.ptr() && Py_IS_TYPE(o.ptr(), type); }
    // Returns `o` when it is a record of this class, else raises TypeError.
    handle expect(handle o, const char *what) const;
    object make(bool call_factories = true) const { return alloc_record(type, call_factories); }
};

// Creates the record type described by `spec` (which must outlive it) for
// `module`; binding it in a module is the caller's business.
RecordClass make_record_type(handle module, RecordSpec &spec);

}  // namespace zarn
