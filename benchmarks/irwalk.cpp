// Baselines of the benchmarks. `walk` makes the same kinds of IR calls as
// the coroutine state analysis (children of every node, the statements of
// every block, an extension parameter on every block and assignment, the
// variable symbol of every name) and builds nothing; `plain_walk` only lists
// the children of every node, the least a pass over the whole tree does.
#include "common/pyutil.hpp"

namespace {

using namespace zarn;

struct Names {
    PyObject *get_child_nodes = intern("get_child_nodes");
    PyObject *walk_children = intern("walk_children");
    PyObject *statements = intern("statements");
    PyObject *get_extension_param = intern("get_extension_param");
    PyObject *lookup_symbol = intern("lookup_symbol");
    PyObject *ir_node = intern("ir_node");
    PyObject *id = intern("id");
    PyObject *has_await = intern("has_await");
};

struct Walker {
    const Names &n;
    handle name_class, block_class, assign_class;
    handle kinds;
    long visited = 0;

    void walk(handle node) {
        ++visited;
        if (isa(node, block_class)) {
            getattr(node, n.statements);
            call_method(node, n.get_extension_param, {n.has_await});
        } else if (isa(node, assign_class)) {
            call_method(node, n.get_extension_param, {n.has_await});
        } else if (isa(node, name_class)) {
            object symbol = call_method(node, n.lookup_symbol, {getattr(node, n.id), Py_None, kinds});
            if (present(symbol)) getattr(symbol, n.ir_node);
        }
        // Both child listings are walked by the analysis (one to scan, one to
        // collect variables); read both, descend once.
        call_method(node, n.get_child_nodes);
        object children = call_method(node, n.walk_children);
        object items = steal_or_throw(PySequence_Fast(children.ptr(), "children"));
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i)
            walk(PySequence_Fast_GET_ITEM(items.ptr(), i));
    }
};

}  // namespace

NB_MODULE(_irwalk, m) {
    static const Names names;
    m.def(
        "walk",
        [](nb::handle root, nb::handle name_class, nb::handle block_class, nb::handle assign_class, nb::handle kinds) {
            Walker w{names, name_class, block_class, assign_class, kinds};
            w.walk(root);
            return w.visited;
        },
        "Visits every node below root; returns how many were visited.");
    m.def(
        "plain_walk",
        [](nb::handle root) {
            static PyObject *get_child_nodes = intern("get_child_nodes");
            long visited = 0;
            auto visit = [&](auto &self, handle node) -> void {
                ++visited;
                object children = call_method(node, get_child_nodes);
                object items = steal_or_throw(PySequence_Fast(children.ptr(), "children"));
                for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i)
                    self(self, PySequence_Fast_GET_ITEM(items.ptr(), i));
            };
            visit(visit, root);
            return visited;
        },
        "Lists the children of every node below root; returns how many nodes were visited.");
}
