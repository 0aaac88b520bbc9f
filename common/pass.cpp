/*
 * Builds pass classes at run time and gives them one shared constructor. make_pass_class creates
 * the type and records it in pass_classes with its spec and the base constructor; pass_init later
 * finds that entry again from the instance's type. The table and the types in it are never
 * released.
 */
#include "common/pass.hpp"

#include <vector>

namespace zarn {

namespace {

struct PassClass {
    PyTypeObject *type;
    const PassSpec *spec;
    PyObject *base_init;  // BasePass.__init__
};
// One entry per pass class of this module image.
std::vector<PassClass> *pass_classes = nullptr;

// Walks from the most derived type towards the root, so the nearest pass class wins. For a Python
// class Sub(MyPass), Sub is not in the table and the next step finds MyPass.
const PassClass &pass_class_of(PyTypeObject *type) {
    // A Python subclass of a pass runs its pass's constructor.
    for (PyTypeObject *t = type; t; t = t->tp_base)
        for (const PassClass &c : *pass_classes)
            if (c.type == t) return c;
    throw_type_error("%.100s is not a pass class", type->tp_name);
}

int pass_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    return guarded([&]() -> PyObject * {
               const PassClass &c = pass_class_of(Py_TYPE(self));
               static const char *keywords[] = {"config", nullptr};
               PyObject *config = Py_None;
               if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:__init__", const_cast<char **>(keywords), &config))
                   throw_py();
               if (config != Py_None && !PyDict_CheckExact(config))
                   throw_type_error("config must be a dict or None, not %.100s", Py_TYPE(config)->tp_name);
               // Runs after the config checks, so a refused config leaves the instance untouched.
               call(c.base_init, {self});
               if (c.spec->keeps_config) {
                   // A non-empty dict is shared with the caller, so later changes show on both
                   // sides; a passed {} is replaced and stays separate.
                   object kept = config != Py_None && PyDict_GET_SIZE(config) > 0 ? nb::borrow(config)
                                                                                  : steal_or_throw(PyDict_New());
                   static PyObject *config_name = intern("config");
                   set_pass_attr(self, config_name, kept);
               }
               if (c.spec->init) c.spec->init(self);
               // None only signals success here: guarded() returns null on an exception, which
               // becomes -1.
               return Py_NewRef(Py_None);
           })
               ? 0
               : -1;
}

}  // namespace

PyTypeObject *make_pass_class(handle module, handle base_pass, handle pass_stage, const PassSpec &spec) {
    if (!pass_classes) pass_classes = new std::vector<PassClass>();
    std::vector<PyType_Slot> slots = {
        {Py_tp_init, reinterpret_cast<void *>(pass_init)},
        {Py_tp_doc, const_cast<char *>(spec.doc)},
    };
    if (spec.methods) slots.push_back({Py_tp_methods, spec.methods});
    slots.push_back({0, nullptr});
    // Basic size 0 inherits the base's instance size.
    PyType_Spec type_spec = {spec.qualname, 0, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots.data()};
    object bases = steal_or_throw(PyTuple_Pack(1, base_pass.ptr()));
    object type = steal_or_throw(PyType_FromMetaclass(nullptr, module.ptr(), &type_spec, bases.ptr()));
    // Without a name in the spec, lookup falls through to whatever the base class has.
    if (spec.name && PyObject_SetAttrString(type.ptr(), "name", object(nb::str(spec.name)).ptr()) < 0) throw_py();
    if (spec.stage) {
        object stage = steal_or_throw(PyObject_GetAttrString(pass_stage.ptr(), spec.stage));
        if (PyObject_SetAttrString(type.ptr(), "stage", stage.ptr()) < 0) throw_py();
    }
    object base_init = steal_or_throw(PyObject_GetAttrString(base_pass.ptr(), "__init__"));
    auto *result = reinterpret_cast<PyTypeObject *>(type.release().ptr());
    // The entry takes over both released references and keeps a pointer to the spec, not a copy.
    pass_classes->push_back({result, &spec, base_init.release().ptr()});
    return result;  // kept for the process
}

}  // namespace zarn
