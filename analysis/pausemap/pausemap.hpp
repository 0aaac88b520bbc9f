// Coroutine state analysis: shared declarations of the module's C++ side.
#pragma once

#include "common/record.hpp"

namespace zarn::pausemap {

// Field positions, in declaration order, of every record of the module.
namespace VarDef {
enum : size_t { var_name, segment, node, symbo, in_sub_block, is_declaration, init_expr };
}
namespace Seg {
enum : size_t {
    segment_id,
    statement_block_node,
    start_stmt_index,
    end_stmt_index,
    parent,
    prev_segment,
    sub_segments,
    variables_defined,
    sub_variables_defined,
    variables_used,
    await_result_var,
    await_result_type,
    _await_result_var,
    has_await,
    has_return,
    has_break,
    has_continue,
    in_loop,
    loop_type,
    try_block_id,
    has_finally,
    finally_try_block_id,
    finally_has_finally,
    finally_try_block_id_set,
    extension_params,
};
}
namespace Path {
enum : size_t { segments };
}
namespace Promo {
enum : size_t {
    variable_name,
    promotion_type,
    paths,
    ir_node,
    symbol,
    type_info,
    init_expr,
    is_captured_variable,
    is_local_member,
    captured_from_scope,
};
}
namespace TryInfo {
enum : size_t {
    try_block_id,
    try_node,
    has_finally,
    has_else,
    has_except_handlers,
    parent_try_body_segment,
    in_loop,
};
}
namespace Frame {
enum : size_t { frame_type, node, block_segment, loop_type, try_block_id, try_block_info };
}
namespace Ctx {
enum : size_t {
    statement_block,
    info,
    current_stmt,
    current_stmt_index,
    current_segment,
    control_flow_stack,
    should_split,
    next_index,
};
}
namespace Info {
enum : size_t { segments, variable_promotions, try_blocks, global_vars };
}
namespace Saved {
enum : size_t {
    context,
    saved_should_split,
    saved_next_index,
    saved_current_stmt,
    saved_current_stmt_index,
    saved_current_segment,
};
}
namespace Az {
enum : size_t { segment_id_counter, try_block_id_counter, info };
}

// What the module imports when it loads, plus interned names and constants.
struct State {
    // IR classes and services.
    PyObject *IRAugAssign, *IRNode, *get_default_ir_node;
    PyObject *IRIf, *IRForRange, *IRForEach, *IRWhile, *IRTryExcept, *IRAssign, *IRExprStmt;
    PyObject *IRStmtBlock, *IRReturn, *IRBreak, *IRContinue, *IRFunctionNode, *IRAwait, *IRName;
    PyObject *Symbol, *TypeInfo, *SymbolKind;

    // Attribute and method names of the IR and symbol services.
    PyObject *s_statements, *s_value, *s_expr, *s_body, *s_then_body, *s_else_body, *s_handlers;
    PyObject *s_orelse, *s_finalbody, *s_target, *s_id, *s_var, *s_iter_expr, *s_start, *s_end;
    PyObject *s_step, *s_test, *s_get_target_expr, *s_get_extension_param, *s_set_extension_param;
    PyObject *s_walk_children, *s_get_child_nodes, *s_lookup_symbol, *s_ir_node, *s_type_info;
    PyObject *s_VARIABLE;

    // Extension keys and fixed strings.
    PyObject *k_inferred_type, *k_has_await, *k_global_vars, *k_is_variable_declaration;
    PyObject *k_block_type, *k_control_flow_node, *k_try_block_info, *k_try_body_segment, *k_handler_index;
    PyObject *t_loop, *t_try, *t_for, *t_while, *t_empty, *t_local, *t_header, *t_member;
    PyObject *t_then_body, *t_else_body, *t_for_body, *t_while_body, *t_try_body, *t_except_handler, *t_else,
        *t_finally;

    // (name, object) of every import, in import order.
    std::vector<std::pair<const char *, PyObject *>> imported;

    RecordClass VarDefinition, Segment, VariablePath, VariablePromotionInfo, TryBlockInfo, ControlFlowFrame,
        AnalysisContext, PausemapInfo, ContextStatePreserver, PausemapAnalyzer;
};

// Set once when the module loads; the imported objects live for the process.
extern State *state;

// Module parts: the imports and classes, made once, and the binding of all of
// them, in load order, into a module object.
void import_dependencies(State &s);
void define_records(handle module, State &s);
void define_analyzer(handle module, State &s);
void define_functions(handle module);
void bind_module(handle module, const State &s);

// Record helpers shared by the records and the analyzer.
object new_segment(handle segment_id, handle block, handle start, handle end);
long statement_count(handle block);

// Segment operations, on a record checked to be a Segment.
void segment_add_variable_defined(handle seg, handle var);
void segment_add_variable_use(handle seg, handle var);
void segment_remove_variable_defined(handle seg, handle var);
void segment_set_prev(handle seg, handle prev);
void segment_add_sub(handle seg, handle sub, handle prev);
void segment_set_sub_segments(handle seg, handle list);
void segment_set_param(handle seg, handle key, handle value, bool replace_existing);
bool segment_is_control_flow(handle seg);
bool segment_is_parent_of(handle seg, handle other);
bool segment_sub_has_await(handle seg);
object segment_last_statement(handle seg);

void info_add_variable(handle info, handle var, handle path);

// AnalysisContext operations, on a record checked to be an AnalysisContext.
object context_loop_frame(handle ctx);
object context_try_frame(handle ctx);
void context_push(handle ctx, handle frame_type, handle node, handle block_segment, handle loop_type,
                  handle try_block_info);
object context_pop(handle ctx);
object context_try_has_finally(handle ctx);

// The C++ form of _ContextStatePreserver: saves the five per-statement fields
// of a context and writes them back when it goes out of scope, however the
// scope is left.
class ContextState {
public:
    explicit ContextState(handle ctx);
    ~ContextState();
    ContextState(const ContextState &) = delete;
    ContextState &operator=(const ContextState &) = delete;

private:
    object saved_;  // a _ContextStatePreserver record
};

bool is_loop_statement(handle stmt);
bool is_control_flow_statement(handle stmt);
// (has_await, has_break, has_continue) of a statement's subtree.
struct FlowScan {
    bool has_await = false, has_break = false, has_continue = false;
};
FlowScan analyze_control_flow_node(handle node);
void walk_segment(handle seg, handle callback);

// Checked access to record containers.
handle list_field(handle record, size_t i, const char *what);
handle dict_field(handle record, size_t i, const char *what);

inline handle as_segment(handle o, const char *what) {
    return state->Segment.expect(o, what);
}
inline handle sub_segments_of(handle seg) {
    return list_field(seg, Seg::sub_segments, "Segment.sub_segments");
}

inline bool dict_contains(handle dict, handle key) {
    int r = PyDict_Contains(dict.ptr(), key.ptr());
    if (r < 0) throw_py();
    return r != 0;
}

inline void dict_set(handle dict, handle key, handle value) {
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) throw_py();
}

inline void list_append(handle list, handle item) {
    if (PyList_Append(list.ptr(), item.ptr()) < 0) throw_py();
}

// Calls f(item) on each element of a list, holding the list and the item
// while f runs; the length is read again at every step, as a Python for loop
// would, so changes that f makes to the list do not run past its end.
template <typename F>
void for_each_item(handle list, F &&f) {
    object held = nb::borrow(list);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(held.ptr()); ++i) {
        object item = nb::borrow(PyList_GET_ITEM(held.ptr(), i));
        f(item);
    }
}

template <typename F>
void for_each_sub_segment(handle seg, F &&f) {
    for_each_item(sub_segments_of(seg), [&](handle item) { f(as_segment(item, "sub_segments item")); });
}

// Pre-order walk of a segment and everything below it.
template <typename F>
void visit_tree(handle seg, F &&f) {
    RecursionGuard guard(" in the coroutine state analysis");
    f(seg);
    for_each_sub_segment(seg, [&](handle sub) { visit_tree(sub, f); });
}

inline bool equals(handle a, handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw_py();
    return r != 0;
}

}  // namespace zarn::pausemap
