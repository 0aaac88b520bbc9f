// Coroutine state analysis: shared declarations of the module's C++ side.
#pragma once

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/containers.hpp"
#include "common/ir.hpp"
#include "common/module.hpp"
#include "common/record.hpp"

namespace zarn::pausemap {

// The fields of every record of the module, in declaration order.
#define VAR_DEFINITION_FIELDS(F) \
    F(var_name, Required) F(segment, Required) F(node, Required) F(symbo, Required) F(in_sub_block, False) \
        F(is_declaration, False) F(init_expr, None)
ZARN_RECORD_FIELDS(VarDef, VAR_DEFINITION_FIELDS)

// statement_block_node's factory is set at load time.
#define SEGMENT_FIELDS(F)                                                                                         \
    F(segment_id, Int, -1) F(statement_block_node, Call) F(start_stmt_index, Int, -1) F(end_stmt_index, Int, -1) \
        F(parent, None) F(prev_segment, None) F(sub_segments, NewList) F(variables_defined, NewDict)              \
            F(sub_variables_defined, NewDict) F(variables_used, NewDict) F(await_result_var, None)                \
                F(await_result_type, None) F(_await_result_var, None) F(has_await, False) F(has_return, False)    \
                    F(has_break, False) F(has_continue, False) F(in_loop, False) F(loop_type, None)               \
                        F(try_block_id, None) F(has_finally, False) F(finally_try_block_id, None)                 \
                            F(finally_has_finally, False) F(finally_try_block_id_set, False)                      \
                                F(extension_params, NewDict)
ZARN_RECORD_FIELDS(Seg, SEGMENT_FIELDS)

#define VARIABLE_PATH_FIELDS(F) F(segments, NewList)
ZARN_RECORD_FIELDS(Path, VARIABLE_PATH_FIELDS)

#define PROMOTION_FIELDS(F)                                                                                      \
    F(variable_name, Required) F(promotion_type, Required) F(paths, NewList) F(ir_node, None) F(symbol, None) \
        F(type_info, None) F(init_expr, None) F(is_captured_variable, False) F(is_local_member, False)         \
            F(captured_from_scope, None)
ZARN_RECORD_FIELDS(Promo, PROMOTION_FIELDS)

#define TRY_BLOCK_INFO_FIELDS(F)                                                                       \
    F(try_block_id, Required) F(try_node, Required) F(has_finally, False) F(has_else, False)         \
        F(has_except_handlers, False) F(parent_try_body_segment, None) F(in_loop, False)
ZARN_RECORD_FIELDS(TryInfo, TRY_BLOCK_INFO_FIELDS)

#define FRAME_FIELDS(F)                                                                                       \
    F(frame_type, Required) F(node, Required) F(block_segment, None) F(loop_type, None) F(try_block_id, None) \
        F(try_block_info, None)
ZARN_RECORD_FIELDS(Frame, FRAME_FIELDS)

#define CONTEXT_FIELDS(F)                                                                                  \
    F(statement_block, None) F(info, None) F(current_stmt, None) F(current_stmt_index, Int, 0)              \
        F(current_segment, None) F(control_flow_stack, NewList) F(should_split, False) F(next_index, None)
ZARN_RECORD_FIELDS(Ctx, CONTEXT_FIELDS)

#define INFO_FIELDS(F) F(segments, NewList) F(variable_promotions, NewDict) F(try_blocks, NewList) F(global_vars, NewSet)
ZARN_RECORD_FIELDS(Info, INFO_FIELDS)

#define PRESERVER_FIELDS(F)                                                                                  \
    F(context, None) F(saved_should_split, None) F(saved_next_index, None) F(saved_current_stmt, None)      \
        F(saved_current_stmt_index, None) F(saved_current_segment, None)
ZARN_RECORD_FIELDS(Saved, PRESERVER_FIELDS)

#define ANALYZER_FIELDS(F) F(segment_id_counter, Int, 0) F(try_block_id_counter, Int, 0) F(info, None)
ZARN_RECORD_FIELDS(Az, ANALYZER_FIELDS)

// What the module imports when it loads, plus its own interned names; the IR
// classes and the names it shares with the passes come from common/ir.hpp.
struct State : ModuleExports {
    // Bound in the module in import order; classes are tested through ir::is.
    PyObject *IRAugAssign, *IRNode, *get_default_ir_node;
    PyObject *IRIf, *IRForRange, *IRForEach, *IRWhile, *IRTryExcept, *IRAssign, *IRExprStmt;
    PyObject *IRStmtBlock, *IRReturn, *IRBreak, *IRContinue, *IRFunctionNode, *IRAwait, *IRName;
    PyObject *Symbol, *TypeInfo, *SymbolKind;

    // Segment parameter keys and fixed strings.
    PyObject *s_block_type, *s_control_flow_node, *s_try_block_info, *s_try_body_segment, *s_handler_index;
    PyObject *s_loop, *s_try, *s_for, *s_while, *s_empty, *s_local, *s_header, *s_member;
    PyObject *s_then_body, *s_else_body, *s_for_body, *s_while_body, *s_try_body, *s_except_handler, *s_else,
        *s_finally;

    RecordClass VarDefinition, Segment, VariablePath, VariablePromotionInfo, TryBlockInfo, ControlFlowFrame,
        AnalysisContext, PausemapInfo, ContextStatePreserver, PausemapAnalyzer;
};

// Set once when the module loads; the imported objects live for the process.
extern State *state;

// Where a too-deep walk stopped, for its RecursionError.
extern const char *const kWhere;

// Module parts: the imports and classes, made once, and the binding of all of
// them, in load order, into a module object.
void import_dependencies(State &s);
void define_records(handle module, State &s);
void define_analyzer(handle module, State &s);
void define_functions(State &s);

// Record helpers shared by the records and the analyzer.
object new_segment(handle segment_id, handle block, handle start, handle end);
long statement_count(handle block);

// o + delta for an integer o, exact whatever its size (TypeError for a
// non-integer).
object int_plus(handle o, long delta);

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
// What the scan found below each node, kept for one analysis: a nested
// statement is scanned again by the handler of every statement around it. A
// cache serves scans of one kind (`async` the same every time).
struct FlowCache {
    std::unordered_map<PyObject *, FlowScan> found;
    std::vector<object> held;  // the nodes, alive while they are keys
};
// With `async`, an async with, async for or async comprehension below the
// node counts as an await, and so does a yield outside nested defs, lambdas
// and classes.
FlowScan analyze_control_flow_node(handle node, FlowCache *cache = nullptr, bool async = false);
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
inline handle variables_defined_of(handle seg) {
    return dict_field(seg, Seg::variables_defined, "Segment.variables_defined");
}
inline handle variables_used_of(handle seg) {
    return dict_field(seg, Seg::variables_used, "Segment.variables_used");
}
inline handle extension_params_of(handle seg) {
    return dict_field(seg, Seg::extension_params, "Segment.extension_params");
}

template <typename F>
void for_each_sub_segment(handle seg, F &&f) {
    for_each_item(sub_segments_of(seg), [&](handle item) { f(as_segment(item, "sub_segments item")); });
}

// A walk that meets a segment twice has found a malformed tree.
[[noreturn]] void throw_met_twice(handle seg);

// The segments one tree walk has met: a segment met again (a cycle of
// sub_segments, or a segment under two parents) raises ValueError instead of
// walking forever or once per path to it.
class SeenSegments {
public:
    void enter(handle seg) {
        if (!seen_.insert(seg.ptr()).second) throw_met_twice(seg);
        held_.push_back(nb::borrow(seg));
    }

private:
    std::unordered_set<PyObject *> seen_;
    std::vector<object> held_;
};

// Detects a chain of prev_segment or parent links that comes back to a
// segment.
using LinkChain = LoopCheck<throw_met_twice>;

// Pre-order walk of a segment and everything below it.
template <typename F>
void visit_tree(handle seg, F &&f, SeenSegments &seen) {
    RecursionGuard guard(kWhere);
    seen.enter(seg);
    f(seg);
    for_each_sub_segment(seg, [&](handle sub) { visit_tree(sub, f, seen); });
}
template <typename F>
void visit_tree(handle seg, F &&f) {
    SeenSegments seen;
    visit_tree(seg, f, seen);
}

}  // namespace zarn::pausemap
