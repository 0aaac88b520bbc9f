/*
 * Collects what an extension module exposes and binds it into module objects. import_from(),
 * define() and define_functions() append to one list in call order; bind() replays that list into
 * a module, and bound() searches it by name. CallTimeImport keeps out of the list and resolves its
 * name anew at every get().
 */
#include "common/module.hpp"

#include <cstring>

namespace zarn {

namespace {

object import_module_from(const char *module, const std::vector<const char *> &names) {
    object fromlist = steal_or_throw(PyList_New(0));
    for (const char *name : names) {
        object text = steal_or_throw(PyUnicode_FromString(name));
        if (PyList_Append(fromlist.ptr(), text.ptr()) < 0) throw_py();
    }
    // The non-empty fromlist makes the import return the last module of a dotted path; without it,
    // "a.b" would give "a".
    return steal_or_throw(PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.ptr(), 0));
}

// The attribute `name`, looked up by `name_object` (the same name as a
// string object) where the caller has one.
object attribute_of(handle module, const char *module_name, const char *name, PyObject *name_object = nullptr) {
    PyObject *value = nullptr;
    int r = name_object ? PyObject_GetOptionalAttr(module.ptr(), name_object, &value)
                        : PyObject_GetOptionalAttrString(module.ptr(), name, &value);
    if (r < 0) throw_py();
    if (!value) {
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module_name);
        throw_py();
    }
    return nb::steal(value);
}

}  // namespace

void ModuleExports::import_from(const char *module,
                                std::initializer_list<std::pair<const char *, PyObject **>> names) {
    std::vector<const char *> plain;
    for (auto &[name, _] : names) plain.push_back(name);
    object mod = import_module_from(module, plain);
    // The slot takes over the reference for good and the list entry shares the pointer without
    // counting it.
    for (auto &[name, slot] : names) {
        *slot = attribute_of(mod, module, name).release().ptr();
        exports_.push_back({name, *slot, nullptr});
    }
}

void ModuleExports::define(const char *name, PyObject *value) {
    exports_.push_back({name, value, nullptr});
}

void ModuleExports::define_functions(PyMethodDef *functions) {
    exports_.push_back({nullptr, nullptr, functions});
}

PyObject *ModuleExports::bound(const char *name) const {
    // Function tables have a null name, which strcmp must not receive. The result is borrowed, and
    // the first entry wins on a duplicate name.
    for (const Export &e : exports_)
        if (e.name && std::strcmp(e.name, name) == 0) return e.value;
    return nullptr;
}

void ModuleExports::bind(handle module) const {
    for (const Export &e : exports_) {
        // AddObjectRef takes a reference of its own, so the same list can be bound into a later
        // module object.
        int r = e.name ? PyModule_AddObjectRef(module.ptr(), e.name, e.value)
                       : PyModule_AddFunctions(module.ptr(), e.functions);
        if (r < 0) throw_py();
    }
}

CallTimeImport::CallTimeImport(const char *module, const char *name)
    : module_(module), name_(name), module_s_(intern(module)), name_s_(intern(name)) {}

object CallTimeImport::get() const {
    // Null with no error set means the module is not in sys.modules, and only then does the import
    // run.
    object mod = nb::steal(PyImport_GetModule(module_s_));
    if (!mod) {
        if (PyErr_Occurred()) throw_py();
        mod = import_module_from(module_, {name_});
    }
    return attribute_of(mod, module_, name_, name_s_);
}

}  // namespace zarn
