// zarn.passes.runfuse: fuses every run of equal consecutive group nodes in a
// module's top-level list into the run's first node.
//
// The scan reads `ir_module.nodes` afresh at every step, since a group's
// merge may change the list; absorbed nodes give way to placeholders in the
// same list, and only when something merged is the list rebuilt without them.
#include "common/containers.hpp"
#include "common/ir.hpp"
#include "common/module.hpp"
#include "common/pass.hpp"

namespace zarn::runfuse {
namespace {

namespace n = ir::name;
using K = ir::Kind;

struct State : ModuleExports {
    PyObject *BasePass, *PassContext, *PassStage, *IRGroupNode, *IRModule, *IRNoneNode;
    PyTypeObject *RunfusePass = nullptr;
    // Keywords of the placeholder's constructor, in this order.
    PyObject *placeholder_keywords = nullptr;
};
State *state = nullptr;

// ---------------------------------------------------------------------------
// The module's list, read through the attribute every time

object nodes_of(handle ir_module) {
    return getattr(ir_module, n::nodes);
}

Py_ssize_t length_of_nodes(handle ir_module) {
    object nodes = nodes_of(ir_module);
    Py_ssize_t length = PyObject_Length(nodes.ptr());
    if (length < 0) throw_py();
    return length;
}

object node_at(handle ir_module, Py_ssize_t i) {
    object nodes = nodes_of(ir_module);
    object index = py_long(i);
    return steal_or_throw(PyObject_GetItem(nodes.ptr(), index.ptr()));
}

void put_node_at(handle ir_module, Py_ssize_t i, handle node) {
    object nodes = nodes_of(ir_module);
    object index = py_long(i);
    if (PyObject_SetItem(nodes.ptr(), index.ptr(), node.ptr()) < 0) throw_py();
}

// ---------------------------------------------------------------------------
// The scan

object placeholder_for(handle absorbed) {
    object name = getattr(absorbed, n::name);
    object line = getattr(absorbed, n::source_line);
    return call(state->IRNoneNode, {name, line}, state->placeholder_keywords);
}

// Merges the run that starts at `i` into its first node; returns where the
// scan goes on and adds the absorbed nodes to `merged`.
Py_ssize_t merge_run(handle ir_module, Py_ssize_t i, long &merged) {
    object current = node_at(ir_module, i);
    Py_ssize_t j = i + 1;
    while (j < length_of_nodes(ir_module)) {
        object next = node_at(ir_module, j);
        if (!ir::is(next, K::IRGroupNode)) return j + 1;  // stepped over, the scan resumes after it
        if (py_ne(current, next)) return j;               // the next run starts here
        call_method(current, n::merge, {next});
        put_node_at(ir_module, j, placeholder_for(next));
        ++merged;
        ++j;
    }
    return j;
}

void rebuild_without_placeholders(handle ir_module) {
    object kept = new_list();
    for_each_iter(nodes_of(ir_module), [&](handle node) {
        if (!ir::is(node, K::IRNoneNode)) list_append(kept, node);
    });
    setattr(ir_module, n::nodes, kept);
    for_each_iter(nodes_of(ir_module), [&](handle node) { call_method(node, n::set_parent, {ir_module}); });
}

void merge_groups(handle ir_module) {
    if (length_of_nodes(ir_module) < 2) return;
    Py_ssize_t i = 0;
    long merged = 0;
    while (i < length_of_nodes(ir_module)) {
        if (!ir::is(node_at(ir_module, i), K::IRGroupNode)) {
            ++i;
            continue;
        }
        i = merge_run(ir_module, i, merged);
    }
    if (merged > 0) rebuild_without_placeholders(ir_module);
}

object run(handle ir_module) {
    if (present(ir_module) && present(nodes_of(ir_module))) merge_groups(ir_module);
    return nb::borrow(ir_module);
}

// ---------------------------------------------------------------------------
// Python bindings

ZARN_PYMETHOD(py_run, "run", ("ir_module", "context"),
              "Fuses the runs of equal consecutive groups in the module's top-level nodes; returns the "
              "module.",
              { return run(a[0]); })

ZARN_PYMETHOD(py_merge_groups, "_merge_groups", ("ir_module"),
              "Merges each run of equal consecutive groups into its first and drops the placeholders "
              "when anything merged.", {
                  merge_groups(a[0]);
                  return none();
              })

MethodTable pass_methods{py_run, py_merge_groups};

PassSpec pass_spec{
    "zarn.passes.runfuse.RunfusePass",
    "RunfusePass(config=None)\n--\n\n"
    "Fuses runs of equal consecutive group nodes at module level into their first node.",
    "runfuse",
    "OPTIMIZATION",
    pass_methods.defs(),
    /*keeps_config=*/true,
    nullptr,
};

void build(State &s, handle module) {
    s.import_from("zarn.passes.base",
                  {{"BasePass", &s.BasePass}, {"PassContext", &s.PassContext}, {"PassStage", &s.PassStage}});
    s.import_from("zarn.ir",
                  {{"IRGroupNode", &s.IRGroupNode}, {"IRModule", &s.IRModule}, {"IRNoneNode", &s.IRNoneNode}});
    ir::load(s);
    s.placeholder_keywords = keyword_names({"name", "source_line"});
    s.RunfusePass = make_pass_class(module, s.BasePass, s.PassStage, pass_spec);
    s.define("RunfusePass", s.RunfusePass);
}

}  // namespace
}  // namespace zarn::runfuse

ZARN_MODULE(runfuse, "zarn.passes.runfuse", "Group merge: runs of equal consecutive group nodes fused at module level.",
            zarn::runfuse::state, zarn::runfuse::build)
