// Module set-up once per process.
//
// A module's imports and classes are made the first time it is imported and
// kept for the process. Importing it again (after it was removed from
// sys.modules, or by a reload) binds the same objects in the new module
// object, as a second import of a single-phase extension would, so objects
// made before stay valid. A failure while they are made propagates out of the
// module's initialisation: nothing of the module is then usable.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "common/pyutil.hpp"

namespace zarn {

// What a module binds, in load order: its imports, then its classes and
// functions. Each module's state derives from it.
class ModuleExports {
public:
    // `from <module> import <name>, ...`: each slot receives a reference kept
    // for the process, and the name is bound in every module object.
    void import_from(const char *module, std::initializer_list<std::pair<const char *, PyObject **>> names);
    // A class or other object the module defines (a reference kept for the process).
    void define(const char *name, PyObject *value);
    void define(const char *name, PyTypeObject *type) { define(name, reinterpret_cast<PyObject *>(type)); }
    void define_functions(PyMethodDef *functions);
    void bind(handle module) const;
    // The object bound under `name`, or null.
    PyObject *bound(const char *name) const;

private:
    // A named object, or (name null) a table of functions.
    struct Export {
        const char *name;
        PyObject *value;
        PyMethodDef *functions;
    };
    std::vector<Export> exports_;
};

// `from <module> import <name>` done at call time, each time it is needed: a
// failure raises at that call. A module already in sys.modules is taken from
// there, as the import statement would, without the import machinery.
class CallTimeImport {
public:
    CallTimeImport(const char *module, const char *name);
    object get() const;

private:
    const char *module_, *name_;
    PyObject *module_s_, *name_s_;
};

// Builds State once (by `build(state, module)`) and binds its exports into
// `module`; returns the state.
template <typename State, typename Build>
State &init_module(handle module, State *&slot, Build &&build) {
    if (!slot) {
        auto made = std::make_unique<State>();
        build(*made, module);
        slot = made.release();
    }
    slot->bind(module);
    return *slot;
}

}  // namespace zarn

// Defines the initialisation of the extension `name` (its dotted path
// `qualname`): builds `State` once into `slot` by `build(state, module)` and
// binds it into each new module object. An error raised while the module is
// made (a failed import among them) propagates as it is.
#define ZARN_MODULE(name, qualname, doc, slot, build)                                                  \
    static PyModuleDef zarn_module_def = {PyModuleDef_HEAD_INIT, qualname, doc, -1, nullptr};          \
    PyMODINIT_FUNC PyInit_##name() {                                                                   \
        return ::zarn::guarded([]() -> PyObject * {                                                    \
            ::zarn::object module = ::zarn::steal_or_throw(PyModule_Create(&zarn_module_def));         \
            /* nanobind's runtime, which releases the errors a module drops */                         \
            if (!::nanobind::register_module(module)) ::zarn::throw_py();                              \
            ::zarn::init_module(module, slot, build);                                                  \
            return module.release().ptr();                                                             \
        });                                                                                            \
    }
