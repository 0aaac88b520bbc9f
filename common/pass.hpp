// Pass classes: C++ types deriving from the framework's Python `BasePass`.
//
// Instances keep a `__dict__`, so the working attributes a pass sets stay
// visible and settable from Python; `name` and `stage` are class attributes.
// Every constructor follows one rule: `config` is a dict or nothing, anything
// else (a dict subclass included) is refused with TypeError before anything
// happens; the base constructor is called with no arguments; a pass that
// keeps its configuration gets `config` itself when it is a non-empty dict,
// else a new empty dict.
#pragma once

#include "common/pyutil.hpp"

namespace zarn {

struct PassSpec {
    const char *qualname;  // "package.module.ClassName"
    // Opens with the text signature, "ClassName(config=None)\n--\n\n".
    const char *doc;
    const char *name = nullptr;   // the registered name, or null where the pass declares none
    const char *stage = nullptr;  // a `PassStage` member name, or null
    PyMethodDef *methods = nullptr;
    bool keeps_config = true;
    // Sets the pass's working attributes, after `config` (when kept).
    void (*init)(handle self) = nullptr;
};

// Creates the pass class for `module` (the spec must outlive it). `base_pass`
// and `pass_stage` are the framework's `BasePass` and `PassStage`.
PyTypeObject *make_pass_class(handle module, handle base_pass, handle pass_stage, const PassSpec &spec);

// Attributes of a pass instance (its __dict__, through the generic protocol).
inline object pass_attr(handle self, PyObject *name) {
    return getattr(self, name);
}
inline void set_pass_attr(handle self, PyObject *name, handle value) {
    setattr(self, name, value);
}

}  // namespace zarn
