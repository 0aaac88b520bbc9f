/*
 * Classifies IR nodes by their Python type and answers a few questions about the tree below them.
 * load() must run first: it fills the name:: strings, the class table and the cache that
 * type_kind() dereferences without a check. kind_of() and is() then go through type_kind(), which
 * tests a type against the class table once and answers from the cache afterwards. suspends()
 * builds on those kinds and on children() to search a subtree, and stops at the first suspension
 * point.
 */
#include "common/ir.hpp"

#include <bit>
#include <unordered_map>

#include "common/containers.hpp"
#include "common/module.hpp"

namespace zarn::ir {

namespace name {
#define ZARN_IR_NAME(n) PyObject *n = nullptr;
ZARN_IR_NAMES(ZARN_IR_NAME)
#undef ZARN_IR_NAME
}  // namespace name

namespace {

struct ClassEntry {
    const char *name;
    const char *module;
};
constexpr ClassEntry kClasses[] = {
#define ZARN_IR_ENTRY(cls, module) {#cls, module},
    ZARN_IR_CLASSES(ZARN_IR_ENTRY)
#undef ZARN_IR_ENTRY
};

// Owned references kept for the process. A null entry is a class that the import did not yield;
// type_kind() skips it.
PyObject *classes[kKindCount] = {};
// Depth of each class within the vocabulary: how many vocabulary classes it
// derives from (itself included). The deepest match is a node's kind.
int depth[kKindCount] = {};

// Keyed by type; each cached type is held so that its address stays its own.
std::unordered_map<PyTypeObject *, TypeKind> *cache = nullptr;

bool is_subclass(PyObject *derived, PyObject *base) {
    int r = PyObject_IsSubclass(derived, base);
    if (r < 0) throw_py();
    return r != 0;
}

}  // namespace

namespace {

void load_classes() {
#define ZARN_IR_NAME(n) name::n = intern(#n);
    ZARN_IR_NAMES(ZARN_IR_NAME)
#undef ZARN_IR_NAME
    // A class the IR does not offer is left out (never matched): which
    // imports a module needs is the module's own load-time table.
    for (size_t k = 0; k < kKindCount; ++k) {
        object module = nb::steal(PyImport_ImportModule(kClasses[k].module));
        if (!module) {
            if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw_py();
            PyErr_Clear();
            continue;
        }
        // A missing attribute returns 0 and leaves the entry null, so only an error raised by the
        // lookup itself throws here.
        if (PyObject_GetOptionalAttrString(module.ptr(), kClasses[k].name, &classes[k]) < 0) throw_py();
    }
    // A class is its own subclass, so it counts itself: if A derives from B and neither has
    // another base in the table, A gets 2 and B gets 1.
    for (size_t k = 0; k < kKindCount; ++k)
        for (size_t b = 0; b < kKindCount; ++b)
            if (classes[k] && classes[b] && is_subclass(classes[k], classes[b])) ++depth[k];
    // Made last, because load() reads a non-null cache as the sign that the classes are in place.
    cache = new std::unordered_map<PyTypeObject *, TypeKind>();
}

}  // namespace

void load(const ModuleExports &imports) {
    if (!cache) load_classes();
    for (size_t k = 0; k < kKindCount; ++k) {
        PyObject *imported = imports.bound(kClasses[k].name);
        // Names the module did not import are skipped. An object that differs from the table's
        // class, or has none there, would let the mask test disagree with isinstance, so the load
        // fails.
        if (!imported || imported == classes[k]) continue;
        PyErr_Format(PyExc_ImportError, "%s is not the IR's own class", kClasses[k].name);
        throw_py();
    }
}

PyObject *cls(Kind k) {
    return classes[static_cast<size_t>(k)];
}

const TypeKind &type_kind(PyTypeObject *type) {
    // Walks ask for the kind of every node, often several times: the types
    // met last answer from a small table before the map is searched.
    struct Recent {
        PyTypeObject *type = nullptr;
        const TypeKind *entry = nullptr;
    };
    static Recent recent[64];
    // Drops the low four address bits and keeps the next six: a type at 0x1230 gives 0x123 = 291,
    // and 291 & 63 = 35. Types that share a slot evict each other and are found in the map again.
    Recent &slot = recent[(reinterpret_cast<std::uintptr_t>(type) >> 4) & 63];
    if (slot.type == type) return *slot.entry;
    auto found = cache->find(type);
    if (found != cache->end()) {
        // The slot may point into the map because unordered_map does not move its elements when it
        // grows.
        slot = {type, &found->second};
        return found->second;
    }
    TypeKind entry;
    PyObject *t = reinterpret_cast<PyObject *>(type);
    for (size_t k = 0; k < kKindCount; ++k) {
        if (!classes[k] || !is_subclass(t, classes[k])) continue;
        entry.mask |= std::uint64_t{1} << k;
        // The deepest match wins whatever the list order; on equal depth the strict comparison
        // keeps the class listed first.
        if (entry.kind == Kind::Other || depth[k] > depth[static_cast<size_t>(entry.kind)])
            entry.kind = static_cast<Kind>(k);
    }
    Py_INCREF(type);
    const TypeKind &stored = cache->emplace(type, entry).first->second;
    slot = {type, &stored};
    return stored;
}

bool isa(handle node, handle cls_obj, Kind k) {
    // The mask speaks only for the vocabulary's own class. Another class object gets a real
    // isinstance call, which can run Python code and raise.
    if (cls_obj.ptr() == cls(k)) return is(node, k);
    int r = PyObject_IsInstance(node.ptr(), cls_obj.ptr());
    if (r < 0) throw_py();
    return r != 0;
}

object children(handle node) {
    object list = call_method(node, name::get_child_nodes);
    // Callers index the result with the PySequence_Fast macros, which need a list or tuple. A list
    // is passed on as it is, so a change made to it during a walk is seen by that walk.
    if (PyList_CheckExact(list.ptr()) || PyTuple_CheckExact(list.ptr())) return list;
    return steal_or_throw(PySequence_Fast(list.ptr(), "get_child_nodes() must return an iterable"));
}

void set_param_keep(handle node, PyObject *key, handle value) {
    static PyObject *keywords = keyword_names({"replace_existing"});
    call_method(node, name::set_extension_param, {key, value, Py_False}, keywords);
}

void throw_parent_loop(handle node) {
    PyErr_Format(PyExc_ValueError, "malformed IR: the chain of parents comes back to %R", node.ptr());
    throw_py();
}

void WalkPath::throw_below_itself(handle node) {
    PyErr_Format(PyExc_ValueError, "malformed IR: node %R lies below itself", node.ptr());
    throw_py();
}

bool has_async_generator(handle comprehension) {
    static PyObject *const generators = intern("generators");
    object list = getattr_or(comprehension, generators, Py_None);
    if (is_none(list)) return false;
    return any_iter(list, [](handle g) { return truthy(getattr_or(g, name::is_async, Py_False)); });
}

bool is_yield(handle node) {
    // Compares the exact kind, so a node of kind IRComprehension fails here even though its class
    // derives from IRGenericNode.
    if (kind_of(node) != Kind::IRGenericNode) return false;
    object type = getattr_or(node, name::node_type, Py_None);
    return is_str(type) && equals_str(type, name::yield);
}

namespace {

bool suspends_below(handle n, const char *where, WalkPath &path) {
    if (!n.ptr() || is_none(n)) return false;
    RecursionGuard guard(where);
    WalkPath::Step step(path, n);
    switch (kind_of(n)) {
        case Kind::IRAwait:
        case Kind::IRAsyncWith:
            return true;
        case Kind::IRForEach:
            if (truthy(getattr_or(n, name::is_async, Py_False))) return true;
            break;
        case Kind::IRComprehension:
            if (has_async_generator(n)) return true;
            break;
        case Kind::IRGenericNode:
            if (is_yield(n)) return true;
            break;
        // Names and constants are taken as leaves, which saves the children() call. The nested
        // scopes stop the search even at the root: suspends() on a function node is false, so ask
        // about its body instead.
        case Kind::IRName:
        case Kind::IRConstant:
        case Kind::IRFunctionNode:
        case Kind::IRMethodNode:
        case Kind::IRLambda:
        case Kind::IRClassNode:
            return false;
        default:
            break;
    }
    object seq = children(n);
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
        // Held because the recursion calls the child's Python methods, which could drop it from
        // the list.
        object child = nb::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), i));
        if (suspends_below(child, where, path)) return true;
    }
    return false;
}

}  // namespace

bool suspends(handle n, const char *where) {
    WalkPath path;
    return suspends_below(n, where, path);
}

}  // namespace zarn::ir
