// PausemapAnalyzer: block segmentation, nested blocks, variable collection,
// definition hoisting and promotion classification.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "analysis/pausemap/pausemap.hpp"

namespace zarn::pausemap {
namespace {

enum class BlockType { Then, Else, ForBody, WhileBody, TryBody, ExceptHandler, TryElse, Finally, Other };

BlockType classify_block_type(handle block_type) {
    if (is_none(block_type)) return BlockType::Other;
    const std::pair<PyObject *, BlockType> known[] = {
        {state->t_then_body, BlockType::Then},   {state->t_else_body, BlockType::Else},
        {state->t_for_body, BlockType::ForBody}, {state->t_while_body, BlockType::WhileBody},
        {state->t_try_body, BlockType::TryBody}, {state->t_except_handler, BlockType::ExceptHandler},
        {state->t_else, BlockType::TryElse},     {state->t_finally, BlockType::Finally},
    };
    for (auto &[text, type] : known)
        if (PyUnicode_Compare(block_type.ptr(), text) == 0) return type;
    if (PyErr_Occurred()) throw_py();
    return BlockType::Other;
}

handle as_context(handle o) {
    return state->AnalysisContext.expect(o, "context");
}

void set_true(handle record, size_t i) {
    set_field(record, i, Py_True);
}

// An optional integer argument: None, or a number converted to int.
object optional_int(handle o, const char *what) {
    return is_none(o) ? none() : to_int(o, what);
}

// "变量 <name> 分析失败，…" assertion messages are built by concatenation so
// that any name, whatever its characters, comes out as str() would give it.
object join_text(std::initializer_list<handle> parts) {
    object list = steal_or_throw(PyList_New(0));
    for (handle part : parts) {
        object held = nb::borrow(part);
        object text = steal_or_throw(PyObject_Str(held.ptr()));
        list_append(list, text);
    }
    return steal_or_throw(PyUnicode_Join(state->t_empty, list.ptr()));
}

// ---------------------------------------------------------------------------
// Suspension points: await expressions, async for steps, async with entries
// and exits, async comprehension steps, wherever they stand in the
// function's own code.

struct SuspensionNames {
    PyObject *with_body, *case_body, *loop_else, *subject, *cases, *pattern, *guard, *type, *context_expr, *named_expr,
        *match, *match_as, *match_star, *match_mapping, *rest, *FUNCTION, *delete_;
};

const SuspensionNames &sn() {
    static const SuspensionNames names{
        intern("with_body"), intern("case_body"), intern("loop_else"),  intern("subject"),       intern("cases"),
        intern("pattern"),   intern("guard"),     intern("type"),       intern("context_expr"),  intern("named_expr"),
        intern("match"),     intern("match_as"),  intern("match_star"), intern("match_mapping"), intern("rest"),
        intern("FUNCTION"),  intern("delete"),
    };
    return names;
}

bool text_is(handle text, PyObject *expected) {
    return is_str(text) && PyUnicode_Compare(text.ptr(), expected) == 0;
}

bool node_type_is(handle node, PyObject *expected) {
    return !is_none(node) && text_is(getattr_or(node, ir::name::node_type, Py_None), expected);
}

bool is_match_statement(handle stmt) {
    return ir::kind_of(stmt) == ir::Kind::IRGenericNode && node_type_is(stmt, sn().match);
}

bool is_async_loop(handle stmt) {
    return truthy(getattr_or(stmt, ir::name::is_async, Py_False));
}

// The scan of analyze_control_flow_node where an async with, async for or
// async comprehension suspends as an await does, the statement itself
// included: its has_await tells whether a statement's blocks are cut.
FlowScan scan_suspensions(handle stmt, FlowCache *cache) {
    const ir::Kind kind = ir::kind_of(stmt);
    if (kind == ir::Kind::IRAsyncWith || (kind == ir::Kind::IRForEach && is_async_loop(stmt)))
        return {true, false, false};
    return analyze_control_flow_node(stmt, cache, true);
}

// Whether a suspension lies in an expression or a header part, nested
// scopes left out.
bool expr_suspends(handle n) {
    if (!n.ptr() || is_none(n)) return false;
    RecursionGuard guard(" in the coroutine state analysis");
    using K = ir::Kind;
    switch (ir::kind_of(n)) {
        case K::IRAwait:
        case K::IRAsyncWith:
            return true;
        case K::IRForEach:
            if (is_async_loop(n)) return true;
            break;
        case K::IRComprehension:
            if (has_async_generator(n)) return true;
            break;
        case K::IRName:
        case K::IRConstant:
        case K::IRFunctionNode:
        case K::IRMethodNode:
        case K::IRLambda:
        case K::IRClassNode:
            return false;
        default:
            break;
    }
    object seq = ir::children(n);
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i)
        if (expr_suspends(PySequence_Fast_GET_ITEM(seq.ptr(), i))) return true;
    return false;
}

bool any_suspends(handle items) {
    if (is_none(items)) return false;
    bool found = false;
    for_each_iter(items, [&](handle item) {
        if (!found && expr_suspends(item)) found = true;
    });
    return found;
}

bool case_header_suspends(handle match_case) {
    return expr_suspends(getattr_or(match_case, sn().pattern, Py_None)) ||
           expr_suspends(getattr_or(match_case, sn().guard, Py_None));
}

bool handler_types_suspend(handle try_stmt) {
    object handlers = getattr_or(try_stmt, ir::name::handlers, Py_None);
    if (is_none(handlers)) return false;
    bool found = false;
    for_each_iter(handlers, [&](handle h) {
        if (!found && expr_suspends(getattr_or(h, sn().type, Py_None))) found = true;
    });
    return found;
}

bool match_header_suspends(handle stmt) {
    if (expr_suspends(getattr_or(stmt, sn().subject, Py_None))) return true;
    object cases = getattr_or(stmt, sn().cases, Py_None);
    if (is_none(cases)) return false;
    bool found = false;
    for_each_iter(cases, [&](handle c) {
        if (!found && case_header_suspends(c)) found = true;
    });
    return found;
}

// Whether a statement's blocks start after a suspension of its own, that is
// after the statements before it: an async with, or an if, with or match
// whose header holds a suspension, or a try with one in a clause's type.
// Memoised per statement for one classification.
struct EntryCache {
    std::unordered_map<PyObject *, bool> memo;
    std::vector<object> held;  // the statements keyed, kept alive
};

bool suspends_on_entry(handle stmt, EntryCache &cache) {
    using K = ir::Kind;
    const K kind = ir::kind_of(stmt);
    if (kind == K::IRAsyncWith) return true;
    if (kind != K::IRIf && kind != K::IRWith && kind != K::IRGenericNode && kind != K::IRTryExcept) return false;
    auto found = cache.memo.find(stmt.ptr());
    if (found != cache.memo.end()) return found->second;
    bool result = false;
    if (kind == K::IRIf)
        result = expr_suspends(getattr(stmt, ir::name::test));
    else if (kind == K::IRWith)
        result = any_suspends(getattr_or(stmt, ir::name::items, Py_None));
    else if (kind == K::IRTryExcept)
        result = handler_types_suspend(stmt);
    else
        result = is_match_statement(stmt) && match_header_suspends(stmt);
    cache.held.push_back(nb::borrow(stmt));
    cache.memo.emplace(stmt.ptr(), result);
    return result;
}

// Whether a path entering `holder` toward `sub` crosses a suspension of the
// holder's last statement that lies before `sub`: the finally part of a try
// whose body, handlers or else part suspend.
bool finally_after_suspension(handle holder, handle last, handle sub) {
    if (!ir::is(last, ir::Kind::IRTryExcept)) return false;
    object finalbody = getattr(last, ir::name::finalbody);
    if (is_none(finalbody) || field(sub, Seg::statement_block_node).ptr() != finalbody.ptr()) return false;
    object subs = nb::borrow(sub_segments_of(holder));
    for (Py_ssize_t i = 1; i < PyList_GET_SIZE(subs.ptr()); ++i)
        if (PyList_GET_ITEM(subs.ptr(), i) == sub.ptr())
            return segment_sub_has_await(as_segment(PyList_GET_ITEM(subs.ptr(), i - 1), "sub_segments item"));
    return false;
}

// The first segment of a block just cut under `parent`: the first one inside
// its wrapper, or the single segment the block merged into; a null object
// for a block without statements.
object first_segment(handle wrapper, handle parent, Py_ssize_t subs_before) {
    if (!is_none(wrapper)) {
        handle subs = sub_segments_of(as_segment(wrapper, "wrapper"));
        return PyList_GET_SIZE(subs.ptr()) > 0 ? nb::borrow(PyList_GET_ITEM(subs.ptr(), 0)) : object();
    }
    handle subs = sub_segments_of(parent);
    const Py_ssize_t n = PyList_GET_SIZE(subs.ptr());
    return n > subs_before ? nb::borrow(PyList_GET_ITEM(subs.ptr(), n - 1)) : object();
}

// An assignment's targets, as a list.
object assign_targets(handle node) {
    object targets = getattr_or(node, ir::name::target_exprs, Py_None);
    if (!PyList_CheckExact(targets.ptr())) targets = call_method(node, ir::name::get_target_exprs);
    if (!PyList_CheckExact(targets.ptr())) targets = steal_or_throw(PySequence_List(targets.ptr()));
    return targets;
}

// Whether an assignment binds otherwise than to one plain name.
bool binds_by_form(handle node) {
    object targets = assign_targets(node);
    return PyList_GET_SIZE(targets.ptr()) > 1 ||
           (PyList_GET_SIZE(targets.ptr()) == 1 && !ir::is(PyList_GET_ITEM(targets.ptr(), 0), ir::Kind::IRName));
}

// Sets a flag for the extent of a scope.
class FlagScope {
public:
    explicit FlagScope(bool &flag) : flag_(flag), saved_(flag) { flag_ = true; }
    ~FlagScope() { flag_ = saved_; }
    FlagScope(const FlagScope &) = delete;
    FlagScope &operator=(const FlagScope &) = delete;

private:
    bool &flag_;
    bool saved_;
};

void update_promotion_type(handle var_info, EntryCache &cache);
class WalkIndex;

class Analyzer {
public:
    explicit Analyzer(handle self) : self_(self) {}

    object new_segment_id() { return take_id(Az::segment_id_counter); }
    object new_try_block_id() { return take_id(Az::try_block_id_counter); }

    static object create_segment(handle id, handle block, long start, long end) {
        return new_segment(id, block, py_long(start), py_long(end));
    }

    object analyze(handle func);

    struct Cut {
        object segments;
        bool has_await;
    };
    Cut analyze_segments(handle block, handle ctx);

    void handle_assign(handle ctx);
    void handle_await_expr(handle ctx);
    void handle_return(handle ctx);
    void handle_break_continue(handle ctx);
    void handle_try(handle ctx);
    void handle_control_flow(handle ctx);
    void handle_plain_statement(handle ctx);

    object handle_sub_stmt_block(handle block, handle parent, handle ctx, handle prev, handle block_type,
                                 handle control_flow_node, handle try_block_info, handle try_body_segment,
                                 handle handler_index);

    void collect_variable(handle node, handle seg, bool in_sub);
    void collect_assign_variable(handle node, handle seg, bool in_sub);
    void add_variable(handle seg, handle name, handle symbol, bool is_decl, bool in_sub_block, bool is_await_result,
                      handle init_expr);

    void analyze_variable_promotions(handle info);
    void adjust_variable_definitions(handle seg, const WalkIndex *index, SeenSegments &seen);
    void adjust_variable_definition(handle name, handle seg, const WalkIndex *index);
    void make_variable_promotions(handle seg, handle info, const WalkIndex *index, SeenSegments &seen);

    // Collection of one statement as the segment it ends: its awaited value
    // may be parked, and the suspensions its walk meets end the segment.
    void collect_statement(handle stmt, handle seg, handle ctx);
    void collect_for_python(handle node, handle seg, bool in_sub) {
        collect_root_ = node.ptr();
        collect_variable(node, seg, in_sub);
        collect_root_ = nullptr;
    }

private:
    // The id of a dropped wrapper is returned, keeping the final ids consecutive.
    void give_back_segment_id() {
        set_field(self_, Az::segment_id_counter, int_plus(field(self_, Az::segment_id_counter), -1));
    }

    // Counters are Python integers: they count on past any C type.
    object take_id(size_t counter) {
        object id = int_plus(field(self_, counter), 0);
        set_field(self_, counter, int_plus(id, 1));
        return id;
    }

    void run_handlers(handle ctx) {
        handle_assign(ctx);
        handle_await_expr(ctx);
        handle_return(ctx);
        handle_break_continue(ctx);
        handle_try(ctx);
        handle_control_flow(ctx);
        handle_plain_statement(ctx);
    }

    // One nested block being cut: where it hangs and what its wrapper records.
    struct SubBlock {
        handle block, parent, ctx, prev, block_type;
        BlockType kind;
        handle control_flow_node, try_block_info, try_body_segment, handler_index;
    };
    // The block's wrapper, its cut, and what follows from the cut; apart, so
    // that each level of nested blocks holds little of the stack.
    object sub_block_body(const SubBlock &b);
    [[gnu::noinline]] object open_wrapper(const SubBlock &b, long n_statements);
    [[gnu::noinline]] object close_wrapper(const SubBlock &b, handle wrapper, Cut &cut, long n_statements);
    void analyze_loop_body(handle stmt, handle body, handle current, handle ctx, handle loop_type, handle block_type);

    bool is_global_name(handle name);
    object variable_symbol(handle node, handle name, bool variables_only = false);
    static bool qualifies(handle symbol) { return present(symbol) && present(getattr(symbol, ir::name::ir_node)); }
    void collect_children(handle node, handle seg, bool in_sub);

    // Suspensions inside statements, with and match bodies, loop else parts.
    struct Carried {
        object name, symbol, init_expr;
        bool is_decl;
    };
    void handle_block_statement(handle ctx, handle stmt);
    object cut_block(handle block, handle parent, handle ctx, PyObject *block_type, handle owner);
    void cut_loop_else(handle stmt, handle current, handle ctx);
    // A with, match or try statement whose blocks were cut, and whether what
    // binds at their entries went into them.
    void note_cut(handle stmt, bool entries_moved) {
        if (cut_.emplace(stmt.ptr(), entries_moved).second) cut_held_.push_back(nb::borrow(stmt));
    }
    const bool *cut_of(handle stmt) const {
        auto found = cut_.find(stmt.ptr());
        return found == cut_.end() ? nullptr : &found->second;
    }
    // Files what a block's entry binds and reads (an except clause, a with
    // target, a case pattern) into the block's first segment, or into
    // `fallback` when the block has none.
    template <typename F>
    void file_entry(handle first, handle fallback, F &&f) {
        FlagScope scope(filing_entry_);
        f(first.ptr() ? first : fallback);
    }
    void carry_after_suspension(handle stmt);
    bool carry_reads(handle node, bool after);
    bool carry_target(handle target, bool after, handle init_expr, bool binds);
    void carry_name(handle name_node, bool binds, handle init_expr);
    void file_carried(handle seg, std::vector<Carried> &carried);
    void move_loop_carried_definitions();

    // Binding forms.
    struct Local {
        object symbol, declared;  // null when the name is no local of the function
    };
    Local local_symbol(handle node, handle name);
    bool nested_here(handle declared);
    // Whether the binding is a definition.
    bool bind_name(handle at, handle name, handle seg, bool in_sub, handle init_expr, bool park);
    void bind_target(handle target, handle seg, bool in_sub, handle init_expr, bool names = true);
    bool collect_extra_targets(handle node, handle seg, bool in_sub, handle value, bool park);
    void collect_targets(handle node, handle seg, bool in_sub, bool after_suspension);
    [[gnu::noinline]] void collect_with(handle node, handle seg, bool in_sub);
    void collect_item_target(handle item, handle seg, bool in_sub);
    void collect_handler_entry(handle handler, handle seg, bool in_sub);
    void collect_match(handle node, handle seg, bool in_sub);
    void collect_case_entry(handle match_case, handle seg, bool in_sub);
    [[gnu::noinline]] void collect_definition(handle node, handle seg, bool in_sub);
    [[gnu::noinline]] bool collect_generic(handle node, handle seg, bool in_sub);
    [[gnu::noinline]] void collect_assignment(handle node, handle seg, bool in_sub);
    [[gnu::noinline]] void collect_augmented(handle node, handle seg, bool in_sub);
    [[gnu::noinline]] void collect_name(handle node, handle seg, bool in_sub);
    [[gnu::noinline]] void collect_for_range(handle node, handle seg, bool in_sub);
    [[gnu::noinline]] void collect_try(handle node, handle seg, bool in_sub);

    handle self_;
    object variable_kinds_;  // [SymbolKind.VARIABLE, FUNCTION, CLASS], built on first use
    object variable_only_;   // [SymbolKind.VARIABLE]

    // What one analysis learns on the way, kept only while it runs.
    object func_;                       // the function analysed, while analyze runs
    PyObject *collect_root_ = nullptr;  // the statement whose own awaited value may be parked
    int suspensions_ = 0;               // suspension points met by the collection of a statement
    bool root_binds_by_form_ = false;   // that statement is an assignment with other targets than one name
    bool root_targets_after_ = false;   // whose targets are bound in the segment after it
    int assignment_expressions_ = 0;    // assignment expressions met by the collection
    bool filing_entry_ = false;         // filing a block's entry, which comes before its statements
    std::vector<Carried> carried_;      // reads after a statement's suspension, for the next segment
    std::vector<object> loop_holders_;  // segments holding the cut loops under analysis
    object defined_by_statements_;      // set of the names a def or class statement defined
    struct LoopCarried {
        object seg, var, holder;
    };
    std::vector<LoopCarried> loop_carried_;     // definitions after a use of the name in one loop segment
    EntryCache entries_;                        // of the compound statements collected: see collect_statement
    std::unordered_map<PyObject *, bool> cut_;  // see note_cut
    std::vector<object> cut_held_;              // keeps those statements (and their addresses) alive
    FlowCache flow_cache_;                      // of scan_suspensions
};

// ---------------------------------------------------------------------------
// Entry and block segmentation

object Analyzer::analyze(handle func) {
    // The analysis only builds: every object it makes stays reachable until
    // it returns. The collector's passes over that growing graph would cost
    // more than the analysis itself on large functions, so it waits.
    CollectorPause pause;
    object info = state->PausemapInfo.make();
    set_field(self_, Az::info, info);
    if (!ir::is(func, ir::Kind::IRFunctionNode)) return info;
    object body = getattr(func, ir::name::body);
    if (!present(body)) return info;

    object global_vars = call_method(func, ir::name::get_extension_param, {ir::name::global_vars});
    if (present(global_vars)) set_field(info, Info::global_vars, steal_or_throw(PySet_New(global_vars.ptr())));

    object ctx = state->AnalysisContext.make();
    set_field(ctx, Ctx::info, info);
    func_ = nb::borrow(func);
    Cut cut = analyze_segments(body, ctx);
    set_field(info, Info::segments, cut.segments);
    analyze_variable_promotions(info);
    return info;
}

Analyzer::Cut Analyzer::analyze_segments(handle block, handle ctx) {
    RecursionGuard guard(" in the coroutine state analysis");
    object statements = getattr_or(block, ir::name::statements, Py_None);
    if (!present(statements)) return {steal_or_throw(PyList_New(0)), false};
    object items = steal_or_throw(PySequence_Fast(statements.ptr(), "statements must be a sequence"));

    object saved_block = nb::borrow(field(ctx, Ctx::statement_block));
    set_field(ctx, Ctx::statement_block, block);

    object closed = steal_or_throw(PyList_New(0));
    object open;
    object last_closed;
    long start = 0;
    bool has_await = false;
    // What the last split statement reads after its suspension goes first
    // into the segment after it; a block it ends gets an empty one for it.
    std::vector<Carried> carried;
    auto close = [&](long end) {
        set_field(open, Seg::end_stmt_index, py_long(end));
        if (last_closed.ptr()) segment_set_prev(open, last_closed);
        list_append(closed, open);
        if (truthy(field(open, Seg::has_await))) has_await = true;
        last_closed = std::move(open);
        open = object();
    };

    for (long i = 0; i < static_cast<long>(PySequence_Fast_GET_SIZE(items.ptr())); ++i) {
        object stmt = nb::borrow(PySequence_Fast_GET_ITEM(items.ptr(), i));
        if (!open.ptr()) {
            open = create_segment(new_segment_id(), block, start, i);
            file_carried(open, carried);
        }
        object index = py_long(i);
        set_field(ctx, Ctx::current_stmt, stmt);
        set_field(ctx, Ctx::current_stmt_index, index);
        set_field(ctx, Ctx::current_segment, open);
        set_field(ctx, Ctx::should_split, Py_False);
        set_field(ctx, Ctx::next_index, Py_None);
        run_handlers(ctx);
        carried.swap(carried_);
        carried_.clear();
        if (truthy(field(ctx, Ctx::should_split))) {
            close(i + 1);
            start = i + 1;
        } else {
            set_field(open, Seg::end_stmt_index, py_long(i + 1));
        }
    }
    const long n_statements = static_cast<long>(PySequence_Fast_GET_SIZE(items.ptr()));
    if (open.ptr()) close(n_statements);
    if (!carried.empty()) {
        open = create_segment(new_segment_id(), block, n_statements, n_statements);
        file_carried(open, carried);
        close(n_statements);
    }

    set_field(ctx, Ctx::statement_block, saved_block);
    return {std::move(closed), has_await};
}

void Analyzer::handle_assign(handle ctx) {
    object stmt = nb::borrow(field(ctx, Ctx::current_stmt));
    object seg = nb::borrow(field(ctx, Ctx::current_segment));
    if (assertions_enabled() && !(present(seg) && present(field(ctx, Ctx::info)))) throw_assertion();
    if (!ir::is(stmt, ir::Kind::IRAssign)) return;
    object value = getattr(stmt, ir::name::value);
    if (!ir::is(value, ir::Kind::IRAwait)) return;
    as_segment(seg, "context.current_segment");
    set_true(seg, Seg::has_await);
    object target = call_method(stmt, ir::name::get_target_expr);
    if (ir::is(target, ir::Kind::IRName)) {
        set_field(seg, Seg::await_result_var, getattr(target, ir::name::id));
        set_field(seg, Seg::await_result_type,
                  call_method(value, ir::name::get_extension_param, {ir::name::inferred_type}));
    }
    set_true(ctx, Ctx::should_split);
}

void Analyzer::handle_await_expr(handle ctx) {
    object stmt = nb::borrow(field(ctx, Ctx::current_stmt));
    if (!ir::is(stmt, ir::Kind::IRExprStmt) || !ir::is(getattr(stmt, ir::name::expr), ir::Kind::IRAwait)) return;
    object seg = nb::borrow(field(ctx, Ctx::current_segment));
    if (is_none(seg) || is_none(field(ctx, Ctx::info))) return;
    set_true(as_segment(seg, "context.current_segment"), Seg::has_await);
    set_true(ctx, Ctx::should_split);
}

void Analyzer::handle_return(handle ctx) {
    object seg = nb::borrow(field(ctx, Ctx::current_segment));
    if (ir::is(field(ctx, Ctx::current_stmt), ir::Kind::IRReturn) && !is_none(seg))
        set_true(as_segment(seg, "context.current_segment"), Seg::has_return);
}

void Analyzer::handle_break_continue(handle ctx) {
    object stmt = nb::borrow(field(ctx, Ctx::current_stmt));
    object seg = nb::borrow(field(ctx, Ctx::current_segment));
    if (is_none(stmt) || is_none(seg)) return;
    if (ir::is(stmt, ir::Kind::IRBreak))
        set_true(as_segment(seg, "context.current_segment"), Seg::has_break);
    else if (ir::is(stmt, ir::Kind::IRContinue))
        set_true(as_segment(seg, "context.current_segment"), Seg::has_continue);
}

void Analyzer::handle_plain_statement(handle ctx) {
    object seg = nb::borrow(field(ctx, Ctx::current_segment));
    object stmt = nb::borrow(field(ctx, Ctx::current_stmt));
    if (assertions_enabled() && !(present(seg) && present(field(ctx, Ctx::info)) && present(stmt))) throw_assertion();
    collect_statement(stmt, seg, ctx);
}

// ---------------------------------------------------------------------------
// Try statements

void Analyzer::handle_try(handle ctx) {
    object stmt = nb::borrow(field(ctx, Ctx::current_stmt));
    if (assertions_enabled() && !(present(field(ctx, Ctx::current_segment)) && present(field(ctx, Ctx::info))))
        throw_assertion(stmt.ptr());
    if (!ir::is(stmt, ir::Kind::IRTryExcept) || !scan_suspensions(stmt, &flow_cache_).has_await) return;
    // A clause's type and name go to its handler's block, unless a type
    // suspends: the try statement's segment keeps them then.
    const bool entries_moved = !handler_types_suspend(stmt);
    note_cut(stmt, entries_moved);

    object current = nb::borrow(as_segment(field(ctx, Ctx::current_segment), "context.current_segment"));
    object body = getattr(stmt, ir::name::body);
    if (assertions_enabled() && !present(body)) throw_assertion("try 不可能没有 body");
    object handlers = getattr(stmt, ir::name::handlers);
    object orelse = getattr(stmt, ir::name::orelse);
    object finalbody = getattr(stmt, ir::name::finalbody);
    const bool has_finally = present(finalbody);

    object try_seg = current;
    if (has_finally) {
        object start = int_plus(field(current, Seg::end_stmt_index), 0);
        object block = nb::borrow(field(current, Seg::statement_block_node));
        object id = new_segment_id();
        try_seg = new_segment(id, block, start, int_plus(start, 1));
        segment_set_param(try_seg, state->k_control_flow_node, stmt, false);
    }

    object try_frame = context_try_frame(ctx);
    object info = state->TryBlockInfo.make();
    set_field(info, TryInfo::try_block_id, new_try_block_id());
    set_field(info, TryInfo::try_node, stmt);
    set_field(info, TryInfo::has_finally, py_bool(has_finally));
    set_field(info, TryInfo::has_else, py_bool(present(orelse)));
    set_field(info, TryInfo::has_except_handlers, py_bool(present(handlers)));
    set_field(info, TryInfo::parent_try_body_segment,
              is_none(try_frame) ? handle(Py_None) : field(try_frame, Frame::block_segment));
    set_field(info, TryInfo::in_loop, py_bool(!is_none(context_loop_frame(ctx))));
    object record = nb::borrow(field(ctx, Ctx::info));
    if (present(record)) {
        handle try_blocks =
            list_field(state->PausemapInfo.expect(record, "context.info"), Info::try_blocks, "PausemapInfo.try_blocks");
        list_append(try_blocks, info);
    }

    object placeholder = create_segment(py_long(-1), body, 0, statement_count(body));
    context_push(ctx, state->t_try, stmt, placeholder, Py_None, info);
    object body_seg =
        handle_sub_stmt_block(body, try_seg, ctx, Py_None, state->t_try_body, stmt, info, Py_None, Py_None);
    object try_subs = nb::borrow(sub_segments_of(try_seg));
    const Py_ssize_t n_subs = PyList_GET_SIZE(try_subs.ptr());
    // A body without an await was merged: its single segment, last under the
    // try segment, then stands for the body.
    if (is_none(body_seg) && n_subs > 0) body_seg = nb::borrow(PyList_GET_ITEM(try_subs.ptr(), n_subs - 1));
    if (assertions_enabled()) {
        object last = nb::borrow(n_subs > 0 ? handle(PyList_GET_ITEM(try_subs.ptr(), n_subs - 1)) : handle(Py_None));
        if (is_none(body_seg) || is_none(last) ||
            !equals(field(body_seg, Seg::segment_id), field(last, Seg::segment_id)))
            throw_assertion();
    }
    context_pop(ctx);

    if (!is_none(handlers)) {
        object items = steal_or_throw(PySequence_Fast(handlers.ptr(), "handlers must be a sequence"));
        for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(items.ptr()); ++k) {
            object handler = nb::borrow(PySequence_Fast_GET_ITEM(items.ptr(), k));
            object handler_body = getattr(handler, ir::name::body);
            if (!present(handler_body)) continue;
            const Py_ssize_t before = PyList_GET_SIZE(sub_segments_of(try_seg).ptr());
            object wrapper = handle_sub_stmt_block(handler_body, try_seg, ctx, body_seg, state->t_except_handler, stmt,
                                                   info, body_seg, py_long(k));
            // The clause's type and name come after the body, at the handler's entry.
            if (entries_moved)
                file_entry(first_segment(wrapper, try_seg, before), current,
                           [&](handle seg) { collect_handler_entry(handler, seg, false); });
        }
    }
    if (present(orelse))
        handle_sub_stmt_block(orelse, try_seg, ctx, body_seg, state->t_else, stmt, info, body_seg, Py_None);
    if (has_finally) {
        segment_add_sub(current, try_seg, Py_None);
        handle_sub_stmt_block(finalbody, current, ctx, Py_None, state->t_finally, stmt, info, body_seg, Py_None);
    }
    if (segment_sub_has_await(current)) set_true(ctx, Ctx::should_split);
}

void propagate_try_info(handle seg, handle try_block_id, bool has_finally, handle finally_try_block_id,
                        bool finally_has_finally, SeenSegments &seen) {
    RecursionGuard guard(" in the coroutine state analysis");
    seen.enter(seg);
    if (is_none(field(seg, Seg::try_block_id))) {
        set_field(seg, Seg::try_block_id, try_block_id);
        set_field(seg, Seg::has_finally, py_bool(has_finally));
    }
    if (!truthy(field(seg, Seg::finally_try_block_id_set)) && !is_none(finally_try_block_id)) {
        set_field(seg, Seg::finally_try_block_id, finally_try_block_id);
        set_field(seg, Seg::finally_has_finally, py_bool(finally_has_finally));
    }
    for_each_sub_segment(seg, [&](handle sub) {
        if (!is_none(field(sub, Seg::try_block_id)) && truthy(field(sub, Seg::finally_try_block_id_set))) return;
        propagate_try_info(sub, try_block_id, has_finally, finally_try_block_id, finally_has_finally, seen);
    });
}

void propagate_try_info(handle seg, handle try_block_id, bool has_finally, handle finally_try_block_id,
                        bool finally_has_finally) {
    SeenSegments seen;
    propagate_try_info(seg, try_block_id, has_finally, finally_try_block_id, finally_has_finally, seen);
}

// ---------------------------------------------------------------------------
// Branches and loops

void Analyzer::handle_control_flow(handle ctx) {
    object stmt = nb::borrow(field(ctx, Ctx::current_stmt));
    if (assertions_enabled() &&
        !(present(field(ctx, Ctx::current_segment)) && present(field(ctx, Ctx::info)) && present(stmt)))
        throw_assertion();
    if (!is_control_flow_statement(stmt)) {
        handle_block_statement(ctx, stmt);
        return;
    }
    object owner = nb::borrow(stmt);
    FlowScan scan = scan_suspensions(owner, &flow_cache_);
    object current = nb::borrow(as_segment(field(ctx, Ctx::current_segment), "context.current_segment"));
    if (!scan.has_await) {
        if (scan.has_break) set_true(current, Seg::has_break);
        if (scan.has_continue) set_true(current, Seg::has_continue);
        return;
    }
    if (ir::is(owner, ir::Kind::IRIf)) {
        object then_body = getattr(owner, ir::name::then_body);
        if (present(then_body))
            handle_sub_stmt_block(then_body, current, ctx, Py_None, state->t_then_body, owner, Py_None, Py_None,
                                  Py_None);
        object else_body = getattr(owner, ir::name::else_body);
        if (present(else_body))
            handle_sub_stmt_block(else_body, current, ctx, Py_None, state->t_else_body, owner, Py_None, Py_None,
                                  Py_None);
    } else if (ir::is(owner, ir::Kind::IRForRange) || ir::is(owner, ir::Kind::IRForEach)) {
        object body = getattr(owner, ir::name::body);
        if (!present(body)) return;
        analyze_loop_body(owner, body, current, ctx, state->t_for, state->t_for_body);
        cut_loop_else(owner, current, ctx);
    } else {
        object body = getattr(owner, ir::name::body);
        if (present(body)) analyze_loop_body(owner, body, current, ctx, state->t_while, state->t_while_body);
        cut_loop_else(owner, current, ctx);
    }
    if (segment_sub_has_await(current)) set_true(ctx, Ctx::should_split);
}

void Analyzer::analyze_loop_body(handle stmt, handle body, handle current, handle ctx, handle loop_type,
                                 handle block_type) {
    object placeholder = create_segment(py_long(-1), body, 0, statement_count(body));
    context_push(ctx, state->t_loop, stmt, placeholder, loop_type, Py_None);
    loop_holders_.push_back(nb::borrow(current));
    handle_sub_stmt_block(body, current, ctx, Py_None, block_type, stmt, Py_None, Py_None, Py_None);
    loop_holders_.pop_back();
    context_pop(ctx);
}

// ---------------------------------------------------------------------------
// Sub-block segments

void propagate_in_loop(handle seg, handle loop_type) {
    visit_tree(seg, [&](handle s) {
        set_true(s, Seg::in_loop);
        set_field(s, Seg::loop_type, loop_type);
    });
}

void lower_segment_ids(handle seg) {
    visit_tree(seg, [](handle s) { set_field(s, Seg::segment_id, int_plus(field(s, Seg::segment_id), -1)); });
}

void write_block_params(handle seg, handle block_type, handle control_flow_node, handle try_block_info,
                        handle try_body_segment, handle handler_index) {
    if (!is_none(block_type) && PyUnicode_GetLength(block_type.ptr()) > 0)
        segment_set_param(seg, state->k_block_type, block_type, false);
    if (present(control_flow_node)) segment_set_param(seg, state->k_control_flow_node, control_flow_node, false);
    if (present(try_block_info)) segment_set_param(seg, state->k_try_block_info, try_block_info, false);
    if (present(try_body_segment)) segment_set_param(seg, state->k_try_body_segment, try_body_segment, false);
    if (!is_none(handler_index)) segment_set_param(seg, state->k_handler_index, handler_index, false);
}

// Copies a wrapper's loop and try state onto a segment that takes its place
// or closes its block.
void inherit_state(handle seg, handle wrapper) {
    if (truthy(field(wrapper, Seg::in_loop))) {
        set_true(seg, Seg::in_loop);
        set_field(seg, Seg::loop_type, field(wrapper, Seg::loop_type));
    }
    if (!is_none(field(wrapper, Seg::try_block_id))) {
        set_field(seg, Seg::try_block_id, field(wrapper, Seg::try_block_id));
        set_field(seg, Seg::has_finally, field(wrapper, Seg::has_finally));
    }
    if (!is_none(field(wrapper, Seg::finally_try_block_id))) {
        set_field(seg, Seg::finally_try_block_id, field(wrapper, Seg::finally_try_block_id));
        set_field(seg, Seg::finally_has_finally, field(wrapper, Seg::finally_has_finally));
    }
}

object Analyzer::handle_sub_stmt_block(handle block, handle parent, handle ctx, handle prev, handle block_type,
                                       handle control_flow_node, handle try_block_info, handle try_body_segment,
                                       handle handler_index) {
    if (!is_none(block_type) && !is_str(block_type))
        throw_type_error("block_type must be a string or None, not %.100s", Py_TYPE(block_type.ptr())->tp_name);
    object index = optional_int(handler_index, "handler_index");
    BlockType kind = classify_block_type(block_type);
    as_segment(parent, "parent");
    ContextState saved(ctx);
    return sub_block_body(
        {block, parent, ctx, prev, block_type, kind, control_flow_node, try_block_info, try_body_segment, index});
}

object Analyzer::sub_block_body(const SubBlock &b) {
    const long n_statements = statement_count(b.block);
    object wrapper = open_wrapper(b, n_statements);
    Cut cut = analyze_segments(b.block, b.ctx);
    return close_wrapper(b, wrapper, cut, n_statements);
}

object Analyzer::open_wrapper(const SubBlock &b, long n_statements) {
    object wrapper = create_segment(new_segment_id(), b.block, 0, n_statements);

    // A try body's wrapper replaces the placeholder of its frame before the
    // body is cut, so that try statements nested in it find their parent.
    if (b.kind == BlockType::TryBody) {
        object stack = nb::borrow(list_field(b.ctx, Ctx::control_flow_stack, "AnalysisContext.control_flow_stack"));
        const Py_ssize_t depth = PyList_GET_SIZE(stack.ptr());
        if (depth > 0) {
            object frame = nb::borrow(
                state->ControlFlowFrame.expect(PyList_GET_ITEM(stack.ptr(), depth - 1), "control_flow_stack item"));
            if (equals(field(frame, Frame::frame_type), state->t_try)) set_field(frame, Frame::block_segment, wrapper);
        }
    }
    return wrapper;
}

object Analyzer::close_wrapper(const SubBlock &b, handle wrapper, Cut &cut, long n_statements) {
    const BlockType kind = b.kind;
    handle block = b.block, parent = b.parent, ctx = b.ctx, prev = b.prev, block_type = b.block_type,
           control_flow_node = b.control_flow_node, try_block_info = b.try_block_info,
           try_body_segment = b.try_body_segment, handler_index = b.handler_index;
    const bool is_loop_body = kind == BlockType::ForBody || kind == BlockType::WhileBody;
    write_block_params(wrapper, block_type, control_flow_node, try_block_info, try_body_segment, handler_index);

    // Loop state.
    if (is_loop_body) {
        set_true(wrapper, Seg::in_loop);
        set_field(wrapper, Seg::loop_type, kind == BlockType::ForBody ? state->t_for : state->t_while);
    } else {
        object loop_frame = context_loop_frame(ctx);
        if (!is_none(loop_frame)) {
            set_true(wrapper, Seg::in_loop);
            set_field(wrapper, Seg::loop_type, field(loop_frame, Frame::loop_type));
        }
    }

    // Try state: that of the innermost try frame (every other row of the try
    // table comes out equal to it), except for handlers and else parts, which
    // take their own try statement's finally information, and loop bodies,
    // which carry none.
    object try_frame = context_try_frame(ctx);
    object current_id = nb::borrow(is_none(try_frame) ? handle(Py_None) : field(try_frame, Frame::try_block_id));
    object current_finally = context_try_has_finally(ctx);
    object id = current_id, has_finally = current_finally;
    object finally_id = current_id, finally_flag = current_finally;
    if ((kind == BlockType::ExceptHandler || kind == BlockType::TryElse) && present(try_block_info)) {
        state->TryBlockInfo.expect(try_block_info, "try_block_info");
        if (truthy(field(try_block_info, TryInfo::has_finally))) {
            id = none();
            has_finally = py_bool(false);
        }
        finally_id = nb::borrow(field(try_block_info, TryInfo::try_block_id));
        finally_flag = nb::borrow(field(try_block_info, TryInfo::has_finally));
    } else if (is_loop_body) {
        finally_id = none();
        finally_flag = py_bool(false);
    }
    set_field(wrapper, Seg::try_block_id, id);
    set_field(wrapper, Seg::has_finally, has_finally);
    set_field(wrapper, Seg::finally_try_block_id, finally_id);
    set_field(wrapper, Seg::finally_has_finally, finally_flag);
    set_true(wrapper, Seg::finally_try_block_id_set);

    const Py_ssize_t n_subs = PyList_GET_SIZE(cut.segments.ptr());
    if (cut.has_await) {
        segment_set_sub_segments(wrapper, cut.segments);
        set_true(wrapper, Seg::has_await);
        call_method(block, ir::name::set_extension_param, {ir::name::has_await, Py_True});

        const bool in_loop = truthy(field(wrapper, Seg::in_loop));
        object loop_type = nb::borrow(field(wrapper, Seg::loop_type));
        object wrapper_try_id = nb::borrow(field(wrapper, Seg::try_block_id));
        const bool wrapper_finally = truthy(field(wrapper, Seg::has_finally));
        object wrapper_finally_id = nb::borrow(is_loop_body ? handle(Py_None) : field(wrapper, Seg::finally_try_block_id));
        const bool wrapper_finally_flag = !is_loop_body && truthy(field(wrapper, Seg::finally_has_finally));
        for_each_item(cut.segments, [&](handle seg) {
            if (in_loop) propagate_in_loop(seg, loop_type);
            if (!is_none(wrapper_try_id))
                propagate_try_info(seg, wrapper_try_id, wrapper_finally, wrapper_finally_id, wrapper_finally_flag);
        });

        // The list is the wrapper's sub_segments by now: read it afresh.
        const Py_ssize_t n_cut = PyList_GET_SIZE(cut.segments.ptr());
        object last = nb::borrow(n_cut > 0 ? PyList_GET_ITEM(cut.segments.ptr(), n_cut - 1) : Py_None);
        if (!is_none(last) && truthy(field(as_segment(last, "sub_segments item"), Seg::has_await)) &&
            present(field(last, Seg::await_result_var))) {
            object closing = create_segment(new_segment_id(), block, n_statements, n_statements);
            inherit_state(closing, wrapper);
            segment_add_sub(wrapper, closing, last);
        }
        segment_add_sub(parent, wrapper, prev);
        set_true(parent, Seg::has_await);
        return nb::borrow(wrapper);
    }

    // Without an await the block merges into its single segment, which takes
    // the wrapper's place and id.
    if (n_subs != 1) {
        if (n_subs == 0) {
            // An empty block has nothing to merge: give the wrapper's id back.
            set_true(parent, Seg::has_await);
            give_back_segment_id();
            return none();
        }
        if (assertions_enabled()) throw_assertion();
    }
    object target = nb::borrow(PyList_GET_ITEM(cut.segments.ptr(), 0));
    write_block_params(target, block_type, control_flow_node, try_block_info, try_body_segment, handler_index);
    inherit_state(target, wrapper);
    lower_segment_ids(target);
    segment_add_sub(parent, target, prev);
    set_true(parent, Seg::has_await);
    give_back_segment_id();
    return none();
}

// ---------------------------------------------------------------------------
// Variable collection

bool Analyzer::is_global_name(handle name) {
    object info = nb::borrow(field(self_, Az::info));
    if (!present(info)) return false;
    object globals = nb::borrow(field(state->PausemapInfo.expect(info, "PausemapAnalyzer.info"), Info::global_vars));
    int r = PySequence_Contains(globals.ptr(), name.ptr());
    if (r < 0) throw_py();
    return r != 0;
}

object Analyzer::variable_symbol(handle node, handle name, bool variables_only) {
    if (variables_only) {
        if (!variable_only_.ptr()) {
            variable_only_ = new_list();
            list_append(variable_only_, getattr(state->SymbolKind, ir::name::VARIABLE));
        }
        return call_method(node, ir::name::lookup_symbol, {name, Py_None, variable_only_});
    }
    if (!variable_kinds_.ptr()) {
        // Nested functions and classes are bound in the function like its variables.
        variable_kinds_ = new_list();
        for (PyObject *kind : {ir::name::VARIABLE, sn().FUNCTION, ir::name::CLASS})
            list_append(variable_kinds_, getattr(state->SymbolKind, kind));
    }
    return call_method(node, ir::name::lookup_symbol, {name, Py_None, variable_kinds_});
}

void Analyzer::collect_children(handle node, handle seg, bool in_sub) {
    object children = call_method(node, ir::name::walk_children);
    object iter = steal_or_throw(PyObject_GetIter(children.ptr()));
    while (PyObject *child = PyIter_Next(iter.ptr())) {
        object owned = nb::steal(child);
        collect_variable(owned, seg, in_sub);
    }
    if (PyErr_Occurred()) throw_py();
}

void Analyzer::collect_variable(handle node, handle seg, bool in_sub) {
    RecursionGuard guard(" in the coroutine state analysis");
    if (!present(node)) return;
    namespace n = ir::name;
    using K = ir::Kind;
    // The cases of more than a few calls live in functions of their own, so
    // that a level of this walk, nested as deep as the source, holds little
    // of the stack.
    switch (ir::kind_of(node)) {
        case K::IRAssign:
            collect_assignment(node, seg, in_sub);
            return;
        case K::IRAugAssign:
            collect_augmented(node, seg, in_sub);
            return;
        case K::IRName:
            collect_name(node, seg, in_sub);
            return;
        case K::IRAwait:
            ++suspensions_;
            collect_children(node, seg, in_sub);
            return;
        case K::IRComprehension:
            if (has_async_generator(node)) ++suspensions_;
            collect_children(node, seg, in_sub);
            return;
        case K::IRGenericNode:
            if (!collect_generic(node, seg, in_sub)) collect_children(node, seg, in_sub);
            return;
        case K::IRWith:
        case K::IRAsyncWith:
            collect_with(node, seg, in_sub);
            return;
        case K::IRClassNode:
            collect_definition(node, seg, in_sub);
            return;
        case K::IRIf:
            collect_variable(getattr(node, n::test), seg, in_sub);
            collect_variable(getattr(node, n::then_body), seg, true);
            collect_variable(getattr(node, n::else_body), seg, true);
            return;
        case K::IRWhile:
            collect_variable(getattr(node, n::test), seg, in_sub);
            collect_variable(getattr(node, n::body), seg, true);
            collect_variable(getattr_or(node, n::orelse, Py_None), seg, true);
            return;
        case K::IRForEach:
            if (is_async_loop(node)) ++suspensions_;
            bind_target(getattr(node, n::var), seg, in_sub, Py_None);
            collect_variable(getattr(node, n::iter_expr), seg, in_sub);
            collect_variable(getattr(node, n::body), seg, true);
            collect_variable(getattr_or(node, n::orelse, Py_None), seg, true);
            return;
        case K::IRForRange:
            collect_for_range(node, seg, in_sub);
            return;
        case K::IRStmtBlock:
            if (truthy(ir::get_param(node, n::has_await))) return;
            collect_children(node, seg, in_sub);
            return;
        case K::IRTryExcept:
            collect_try(node, seg, in_sub);
            return;
        case K::IRFunctionNode:
        case K::IRMethodNode:
            collect_definition(node, seg, in_sub);  // its body keeps its own variables
            return;
        default:
            collect_children(node, seg, in_sub);
            return;
    }
}

void Analyzer::collect_assignment(handle node, handle seg, bool in_sub) {
    namespace n = ir::name;
    if (collect_root_ == node.ptr()) root_binds_by_form_ = binds_by_form(node);
    if (collect_root_ == node.ptr() && root_binds_by_form_) {
        // The statement's own tuple, attribute, subscript or several
        // targets are bound after its value, which may suspend first;
        // not when the value binds names itself, which may be theirs.
        const int before = suspensions_, named = assignment_expressions_;
        collect_variable(getattr(node, n::value), seg, in_sub);
        root_targets_after_ = suspensions_ > before && assignment_expressions_ == named;
        collect_targets(node, seg, in_sub, root_targets_after_);
        return;
    }
    collect_assign_variable(node, seg, in_sub);
    collect_variable(getattr(node, n::value), seg, in_sub);
}

void Analyzer::collect_augmented(handle node, handle seg, bool in_sub) {
    namespace n = ir::name;
    object target = getattr(node, n::target);
    if (ir::is(target, ir::Kind::IRName)) {
        object name = getattr(target, n::id);
        if (!is_global_name(name)) {
            Local local = local_symbol(node, name);
            if (local.symbol.ptr()) add_variable(seg, name, local.symbol, false, in_sub, false, Py_None);
            // The first binding of its name: read, then bound.
            if (local.symbol.ptr() && local.declared.ptr() == target.ptr())
                add_variable(seg, name, local.symbol, true, in_sub, false, Py_None);
        }
    } else {
        collect_variable(target, seg, in_sub);
    }
    collect_variable(getattr(node, n::value), seg, in_sub);
}

void Analyzer::collect_name(handle node, handle seg, bool in_sub) {
    namespace n = ir::name;
    object name = getattr(node, n::id);
    if (is_global_name(name)) return;
    Local local = local_symbol(node, name);
    if (!local.symbol.ptr()) return;
    // The target of an assignment expression is bound where it stands; so is
    // the name of a del statement that comes first of its name's bindings
    // (it deletes the value of an iteration before).
    object init_expr = none();
    bool is_decl = false;
    if (local.declared.ptr() == node.ptr()) {
        object parent = getattr_or(node, n::parent, Py_None);
        if (node_type_is(parent, sn().named_expr)) {
            is_decl = true;
            init_expr = getattr_or(parent, n::value, Py_None);
        } else {
            is_decl = node_type_is(parent, sn().delete_);
        }
    }
    add_variable(seg, name, local.symbol, is_decl, in_sub, false, init_expr);
}

void Analyzer::collect_for_range(handle node, handle seg, bool in_sub) {
    namespace n = ir::name;
    object var = getattr(node, n::var);
    object name = getattr(var, n::id);
    Local local = local_symbol(node, name);
    if (local.symbol.ptr()) {
        bool is_decl = local.declared.ptr() == var.ptr();
        add_variable(seg, name, local.symbol, is_decl, in_sub, false, Py_None);
    }
    collect_variable(getattr(node, n::start), seg, in_sub);
    collect_variable(getattr(node, n::end), seg, in_sub);
    collect_variable(getattr(node, n::step), seg, in_sub);
    collect_variable(getattr(node, n::body), seg, true);
    collect_variable(getattr_or(node, n::orelse, Py_None), seg, true);
}

void Analyzer::collect_try(handle node, handle seg, bool in_sub) {
    namespace n = ir::name;
    collect_variable(getattr(node, n::body), seg, in_sub);
    object handlers = getattr(node, n::handlers);
    // Where the try was cut, each clause's type and name went to its
    // handler's block. A block merged into one segment is walked here all
    // the same, and the name it binds with it.
    const bool *cut = cut_of(node);
    if (!is_none(handlers))
        for_each_iter(handlers, [&](handle handler) {
            object handler_body = getattr(handler, n::body);
            if (!cut || !*cut || !present(handler_body)) {
                collect_handler_entry(handler, seg, in_sub);
                collect_variable(handler_body, seg, in_sub);
            } else if (!truthy(ir::get_param(handler_body, n::has_await))) {
                bind_name(handler, getattr_or(handler, n::name, Py_None), seg, in_sub, Py_None, false);
                collect_children(handler_body, seg, in_sub);
            }
        });
    collect_variable(getattr(node, n::orelse), seg, in_sub);
    collect_variable(getattr(node, n::finalbody), seg, in_sub);
}

void Analyzer::collect_assign_variable(handle node, handle seg, bool in_sub) {
    object value = getattr(node, ir::name::value);
    // Only the statement a segment ends with hands its awaited value on.
    const bool is_await_result = ir::is(value, ir::Kind::IRAwait) && (!collect_root_ || collect_root_ == node.ptr());
    // (A statement's own assignment with several targets never comes here.)
    if (collect_root_ != node.ptr() && collect_extra_targets(node, seg, in_sub, value, is_await_result)) return;
    object target = call_method(node, ir::name::get_target_expr);
    if (!ir::is(target, ir::Kind::IRName)) {
        bind_target(target, seg, in_sub, value);
        return;
    }
    object name = getattr(target, ir::name::id);
    if (is_global_name(name)) return;
    object mark = call_method(node, ir::name::get_extension_param, {ir::name::is_variable_declaration});
    if (!truthy(mark)) {
        Local local = local_symbol(node, name);
        if (!local.symbol.ptr()) return;
        // Marked no declaration, at the very target that declares the name's
        // symbol, and not global by the running record: a nested function's
        // own variable that shadows one of an enclosing function. It is the
        // function's variable all the same.
        const bool is_decl = !is_none(mark) && local.declared.ptr() == target.ptr() && present(field(self_, Az::info));
        add_variable(seg, name, local.symbol, is_decl, in_sub, is_await_result, value);
        return;
    }
    object symbol = variable_symbol(target, name, true);
    if (assertions_enabled() && !qualifies(symbol)) throw_assertion();
    // Marked a declaration while the name's symbol is declared by a binding
    // that no mark covers (a tuple or for target, a clause's name, a def...):
    // a use of the name that binding declares.
    bool declares = true;
    if (defined_by_statements_.ptr()) {
        int r = PySet_Contains(defined_by_statements_.ptr(), name.ptr());
        if (r < 0) throw_py();
        declares = r == 0;
    }
    if (declares && qualifies(symbol)) {
        // The mark stands where the name is declared by this target or by
        // another plain assignment.
        object declared = getattr(symbol, ir::name::ir_node);
        declares = declared.ptr() == target.ptr() ||
                   ir::is(getattr_or(declared, ir::name::parent, Py_None), ir::Kind::IRAssign);
    }
    add_variable(seg, name, symbol, declares, in_sub, is_await_result, value);
}

void Analyzer::add_variable(handle seg, handle name, handle symbol, bool is_decl, bool in_sub_block,
                            bool is_await_result, handle init_expr) {
    if (!is_str(name)) throw_type_error("name must be a string, not %.100s", Py_TYPE(name.ptr())->tp_name);
    object node = getattr(symbol, ir::name::ir_node);
    if (assertions_enabled() && (PyUnicode_GetLength(name.ptr()) == 0 || !present(node))) throw_assertion();
    as_segment(seg, "seg");

    object var = state->VarDefinition.make();
    set_field(var, VarDef::var_name, name);
    set_field(var, VarDef::segment, seg);
    set_field(var, VarDef::node, node);
    set_field(var, VarDef::symbo, symbol);
    set_field(var, VarDef::in_sub_block, py_bool(in_sub_block));
    set_field(var, VarDef::is_declaration, py_bool(is_decl));
    set_field(var, VarDef::init_expr, init_expr);

    object defined = nb::borrow(dict_field(seg, Seg::variables_defined, "Segment.variables_defined"));
    if (is_decl) {
        if (dict_contains(defined, name)) return;
        if (is_await_result) {
            set_field(seg, Seg::_await_result_var, var);
            return;
        }
        // Used before it is defined, in the body of a cut loop: the use reads
        // the value of the iteration before.
        if (!loop_holders_.empty() && !filing_entry_ &&
            dict_contains(dict_field(seg, Seg::variables_used, "Segment.variables_used"), name))
            loop_carried_.push_back({nb::borrow(seg), var, loop_holders_.back()});
        segment_add_variable_defined(seg, var);
        return;
    }
    if (is_await_result) {
        set_field(seg, Seg::_await_result_var, var);
        return;
    }
    object used = nb::borrow(dict_field(seg, Seg::variables_used, "Segment.variables_used"));
    if (!dict_contains(used, name) && !dict_contains(defined, name)) segment_add_variable_use(seg, var);
}

// ---------------------------------------------------------------------------
// Binding forms

Analyzer::Local Analyzer::local_symbol(handle node, handle name) {
    object symbol = variable_symbol(node, name);
    if (!present(symbol)) return {};
    object declared = getattr(symbol, ir::name::ir_node);
    if (!present(declared)) return {};
    switch (ir::kind_of(declared)) {
        case ir::Kind::IRFunctionNode:
        case ir::Kind::IRMethodNode:
        case ir::Kind::IRClassNode:
            if (!nested_here(declared)) return {};
            break;
        default:
            break;
    }
    return {std::move(symbol), std::move(declared)};
}

// Whether a def or class statement stands in the function analysed (in any
// function, for a collection called on its own), not in a module or class.
bool Analyzer::nested_here(handle declared) {
    using K = ir::Kind;
    // `slow` follows at half speed: meeting it means the chain of parents loops.
    object up = getattr_or(declared, ir::name::parent, Py_None);
    object slow = up;
    for (size_t steps = 0; !is_none(up); ++steps) {
        switch (ir::kind_of(up)) {
            case K::IRFunctionNode:
            case K::IRMethodNode:
                return func_.ptr() ? up.ptr() == func_.ptr() : true;
            case K::IRModule:
            case K::IRClassNode:
            case K::IRLambda:
            case K::IRComprehension:
                return false;
            default:
                break;
        }
        up = getattr_or(up, ir::name::parent, Py_None);
        if (steps & 1) slow = getattr_or(slow, ir::name::parent, Py_None);
        if (up.ptr() == slow.ptr()) return false;
    }
    return false;
}

// A binding of `name` at `at` (a name, a with item, an except clause, a def
// or class statement, a capture pattern): a definition where `at` declares
// the name's symbol, a use of the name otherwise.
bool Analyzer::bind_name(handle at, handle name, handle seg, bool in_sub, handle init_expr, bool park) {
    if (!is_str(name) || PyUnicode_GetLength(name.ptr()) == 0 || is_global_name(name)) return false;
    // A def or class statement is its own scope: its name is looked up around it.
    object where = nb::borrow(at);
    const ir::Kind kind = ir::kind_of(at);
    if (kind == ir::Kind::IRFunctionNode || kind == ir::Kind::IRMethodNode || kind == ir::Kind::IRClassNode) {
        object parent = getattr_or(at, ir::name::parent, Py_None);
        if (!is_none(parent)) where = std::move(parent);
    }
    Local local = local_symbol(where, name);
    if (!local.symbol.ptr()) return false;
    const bool is_decl = local.declared.ptr() == at.ptr();
    add_variable(seg, name, local.symbol, is_decl, in_sub, park, init_expr);
    return is_decl;
}

// A target: names are bound, an attribute's object or a subscript's parts
// are read, and a tuple, list or starred target binds what it holds.
// (`names` false: the parts read only.)
void Analyzer::bind_target(handle target, handle seg, bool in_sub, handle init_expr, bool names) {
    RecursionGuard guard(" in the coroutine state analysis");
    if (!target.ptr() || is_none(target)) return;
    switch (ir::kind_of(target)) {
        case ir::Kind::IRName:
            if (names) bind_name(target, getattr(target, ir::name::id), seg, in_sub, init_expr, false);
            return;
        case ir::Kind::IRAttribute:
        case ir::Kind::IRSubscript:
            collect_variable(target, seg, in_sub);
            return;
        default:
            ir::for_each_child(target, [&](handle part) { bind_target(part, seg, in_sub, init_expr, names); });
            return;
    }
}

// `a = b = value`: no declaration mark covers several targets, so each one,
// the first too, binds as any other target.
bool Analyzer::collect_extra_targets(handle node, handle seg, bool in_sub, handle value, bool park) {
    object targets = assign_targets(node);
    if (PyList_GET_SIZE(targets.ptr()) < 2) return false;
    bool first = true;
    for_each_item(targets, [&](handle target) {
        if (first && ir::is(target, ir::Kind::IRName))
            bind_name(target, getattr(target, ir::name::id), seg, in_sub, value, park);
        else
            bind_target(target, seg, in_sub, value);
        first = false;
    });
    return true;
}

// The targets of a statement's own assignment: after a suspension in the
// value they are bound in the next segment (carry_after_suspension), except
// the first of several when it takes an awaited value itself; the parts of
// an attribute or subscript target are read here all the same.
void Analyzer::collect_targets(handle node, handle seg, bool in_sub, bool after_suspension) {
    object value = getattr(node, ir::name::value);
    const bool parks = after_suspension && ir::is(value, ir::Kind::IRAwait);
    object targets = assign_targets(node);
    const bool several = PyList_GET_SIZE(targets.ptr()) > 1;
    bool first = true;
    for_each_item(targets, [&](handle target) {
        if (first && several && ir::is(target, ir::Kind::IRName)) {
            if (!after_suspension || parks) bind_name(target, getattr(target, ir::name::id), seg, in_sub, value, parks);
        } else {
            bind_target(target, seg, in_sub, value, !after_suspension);
        }
        first = false;
    });
}

void Analyzer::collect_item_target(handle item, handle seg, bool in_sub) {
    object var = getattr_or(item, ir::name::optional_var, Py_None);
    if (is_str(var))
        bind_name(item, var, seg, in_sub, Py_None, false);
    else
        bind_target(getattr_or(item, ir::name::target, Py_None), seg, in_sub, Py_None);
}

// Where the body was cut it has its own segments, and the targets may have
// been bound in the first of them.
void Analyzer::collect_with(handle node, handle seg, bool in_sub) {
    if (ir::kind_of(node) == ir::Kind::IRAsyncWith) ++suspensions_;
    const bool *cut = cut_of(node);
    object items = getattr_or(node, ir::name::items, Py_None);
    if (!is_none(items))
        for_each_iter(items, [&](handle item) {
            collect_variable(getattr_or(item, sn().context_expr, Py_None), seg, in_sub);
            if (!cut || !*cut) collect_item_target(item, seg, in_sub);
        });
    if (!cut) collect_variable(getattr(node, ir::name::body), seg, in_sub);
}

void Analyzer::collect_handler_entry(handle handler, handle seg, bool in_sub) {
    collect_variable(getattr_or(handler, sn().type, Py_None), seg, in_sub);
    bind_name(handler, getattr_or(handler, ir::name::name, Py_None), seg, in_sub, Py_None, false);
}

void Analyzer::collect_case_entry(handle match_case, handle seg, bool in_sub) {
    collect_variable(getattr_or(match_case, sn().pattern, Py_None), seg, in_sub);
    collect_variable(getattr_or(match_case, sn().guard, Py_None), seg, in_sub);
}

void Analyzer::collect_match(handle node, handle seg, bool in_sub) {
    collect_variable(getattr_or(node, sn().subject, Py_None), seg, in_sub);
    const bool *cut = cut_of(node);
    object cases = getattr_or(node, sn().cases, Py_None);
    if (is_none(cases)) return;
    for_each_iter(cases, [&](handle match_case) {
        if (!cut || !*cut) collect_case_entry(match_case, seg, in_sub);
        if (!cut) collect_variable(getattr_or(match_case, ir::name::body, Py_None), seg, in_sub);
    });
}

// A node kept in the shape of its syntax: a match statement or a capture
// pattern (which binds its name after its sub-pattern) is collected here;
// false for anything else, whose children the caller walks.
bool Analyzer::collect_generic(handle node, handle seg, bool in_sub) {
    object type = getattr_or(node, ir::name::node_type, Py_None);
    if (is_str(type) && PyUnicode_GET_LENGTH(type.ptr()) >= 5 && PyUnicode_READ_CHAR(type.ptr(), 0) == 'm') {
        if (text_is(type, sn().match)) {
            collect_match(node, seg, in_sub);
            return true;
        }
        PyObject *bound = text_is(type, sn().match_as) || text_is(type, sn().match_star) ? ir::name::name
                          : text_is(type, sn().match_mapping)                            ? sn().rest
                                                                                         : nullptr;
        if (bound) {
            collect_children(node, seg, in_sub);
            bind_name(node, getattr_or(node, bound, Py_None), seg, in_sub, Py_None, false);
            return true;
        }
    } else if (text_is(type, sn().named_expr)) {
        ++assignment_expressions_;
    }
    return false;
}

// A nested def or class binds its name where it stands, after its
// decorators, defaults and annotations; a def's body keeps its own variables.
void Analyzer::collect_definition(handle node, handle seg, bool in_sub) {
    if (ir::kind_of(node) == ir::Kind::IRClassNode) {
        collect_children(node, seg, in_sub);
    } else {
        object body = getattr_or(node, ir::name::body, Py_None);
        ir::for_each_child(node, [&](handle part) {
            if (part.ptr() != body.ptr()) collect_variable(part, seg, in_sub);
        });
    }
    object name = getattr_or(node, ir::name::name, Py_None);
    if (bind_name(node, name, seg, in_sub, Py_None, false)) {
        if (!defined_by_statements_.ptr()) defined_by_statements_ = new_set();
        set_add(defined_by_statements_, name);
    }
}

// ---------------------------------------------------------------------------
// Suspensions inside statements

void Analyzer::collect_statement(handle stmt, handle seg, handle ctx) {
    collect_root_ = stmt.ptr();
    suspensions_ = 0;
    root_binds_by_form_ = false;
    root_targets_after_ = false;
    collect_variable(stmt, seg, false);
    collect_root_ = nullptr;
    // Of a compound statement, the collection walks the header (its blocks
    // are cut, or hold no suspension): what it met suspends on entry.
    switch (ir::kind_of(stmt)) {
        case ir::Kind::IRGenericNode:
            if (!is_match_statement(stmt)) break;
            [[fallthrough]];
        case ir::Kind::IRIf:
        case ir::Kind::IRWith:
        case ir::Kind::IRTryExcept:
            if (entries_.memo.emplace(stmt.ptr(), suspensions_ > 0).second) entries_.held.push_back(nb::borrow(stmt));
            break;
        default:
            break;
    }
    // A statement whose own code suspends ends its segment, wherever the
    // suspension stands in it.
    if (suspensions_ == 0) return;
    set_true(as_segment(seg, "context.current_segment"), Seg::has_await);
    set_true(ctx, Ctx::should_split);
    carry_after_suspension(stmt);
}

// `x = await f(y)`, `await f(y)`, `return await f(y)`.
bool is_plain_await_statement(handle stmt, bool binds_by_form) {
    namespace n = ir::name;
    switch (ir::kind_of(stmt)) {
        case ir::Kind::IRExprStmt:
            return ir::is(getattr(stmt, n::expr), ir::Kind::IRAwait);
        case ir::Kind::IRReturn:
            return ir::is(getattr_or(stmt, n::value, Py_None), ir::Kind::IRAwait);
        case ir::Kind::IRAssign:
            return !binds_by_form && ir::is(getattr(stmt, n::value), ir::Kind::IRAwait);
        default:
            return false;
    }
}

// The reads of a suspending statement that may follow its first suspension
// are filed again in the segment after it. A branch, loop, try, with or match
// statement needs none: the classification sees the suspensions of its header.
void Analyzer::carry_after_suspension(handle stmt) {
    using K = ir::Kind;
    switch (ir::kind_of(stmt)) {
        case K::IRIf:
        case K::IRWhile:
        case K::IRForEach:
        case K::IRForRange:
        case K::IRTryExcept:
        case K::IRWith:
        case K::IRAsyncWith:
            return;
        default:
            if (is_match_statement(stmt)) return;
            break;
    }
    // `x = await f(y)`, `await f(y)`, `return await f(y)`: nothing is read
    // after their one suspension.
    if (suspensions_ == 1 && is_plain_await_statement(stmt, root_binds_by_form_)) return;
    carry_reads(stmt, false);
}

// Walks in evaluation order; `after` tells whether a suspension came before.
bool Analyzer::carry_reads(handle node, bool after) {
    RecursionGuard guard(" in the coroutine state analysis");
    if (!node.ptr() || is_none(node)) return after;
    namespace n = ir::name;
    using K = ir::Kind;
    auto children = [&](handle of, bool from) {
        bool state = from;
        ir::for_each_child(of, [&](handle part) { state = carry_reads(part, state); });
        return state;
    };
    switch (ir::kind_of(node)) {
        case K::IRName:
            if (after) carry_name(node, false, Py_None);
            return after;
        case K::IRAwait:
            carry_reads(getattr(node, n::value), after);
            return true;
        case K::IRAssign: {
            object value = getattr(node, n::value);
            after = carry_reads(value, after);
            object targets = assign_targets(node);
            const bool several = PyList_GET_SIZE(targets.ptr()) > 1;
            bool first = true;
            for_each_item(targets, [&](handle target) {
                // One plain name is bound by the rules of plain assignments,
                // and the first of several that takes an awaited value is
                // handed on: both where the statement stands.
                const bool bound_there = first && ir::is(target, K::IRName) && (!several || ir::is(value, K::IRAwait));
                if (!bound_there) after = carry_target(target, after, value, root_targets_after_);
                first = false;
            });
            return after;
        }
        case K::IRFunctionNode:
        case K::IRMethodNode: {
            object body = getattr_or(node, n::body, Py_None);
            ir::for_each_child(node, [&](handle part) {
                if (part.ptr() != body.ptr()) after = carry_reads(part, after);
            });
            return after;
        }
        case K::IRComprehension:
            if (has_async_generator(node)) {
                children(node, true);
                return true;
            }
            [[fallthrough]];
        case K::IRDict: {
            // Not evaluated in the order listed: once a suspension lies
            // inside, every read inside may follow it.
            const bool suspends_inside = children(node, after) && !after;
            if (suspends_inside) children(node, true);
            return after || suspends_inside;
        }
        default:
            return children(node, after);
    }
}

// (`binds` false: the names were bound where the statement stands.)
bool Analyzer::carry_target(handle target, bool after, handle init_expr, bool binds) {
    RecursionGuard guard(" in the coroutine state analysis");
    switch (ir::kind_of(target)) {
        case ir::Kind::IRName:
            if (after && binds) carry_name(target, true, init_expr);
            return after;
        case ir::Kind::IRAttribute:
        case ir::Kind::IRSubscript:
            return carry_reads(target, after);
        default:
            ir::for_each_child(target, [&](handle part) { after = carry_target(part, after, init_expr, binds); });
            return after;
    }
}

// A read, or a binding (a definition where the name is declared).
void Analyzer::carry_name(handle name_node, bool binds, handle init_expr) {
    object name = getattr(name_node, ir::name::id);
    if (is_global_name(name)) return;
    Local local = local_symbol(name_node, name);
    if (!local.symbol.ptr()) return;
    const bool is_decl = binds && local.declared.ptr() == name_node.ptr();
    carried_.push_back({std::move(name), std::move(local.symbol), nb::borrow(init_expr), is_decl});
}

void Analyzer::file_carried(handle seg, std::vector<Carried> &carried) {
    for (Carried &c : carried) add_variable(seg, c.name, c.symbol, c.is_decl, false, false, c.init_expr);
    carried.clear();
}

// A definition made after a use of its name in one segment of a cut loop's
// body serves the next iteration, after the loop's suspensions: it moves up
// to the segment holding the loop (whose last statement the loop is).
void Analyzer::move_loop_carried_definitions() {
    std::vector<LoopCarried> pending;
    pending.swap(loop_carried_);
    for (LoopCarried &c : pending) {
        object name = nb::borrow(field(c.var, VarDef::var_name));
        object stored = dict_get(dict_field(c.seg, Seg::variables_defined, "Segment.variables_defined"), name);
        if (stored.ptr() != c.var.ptr()) continue;
        if (!segment_is_control_flow(c.holder) || !is_loop_statement(segment_last_statement(c.holder))) continue;
        segment_remove_variable_defined(c.seg, c.var);
        segment_add_variable_use(c.seg, c.var);
        segment_add_variable_defined(c.holder, c.var);
    }
}

// with, async with and match statements: their blocks are cut like branches
// when a suspension lies in the statement.
void Analyzer::handle_block_statement(handle ctx, handle stmt) {
    using K = ir::Kind;
    const K kind = ir::kind_of(stmt);
    const bool is_match = kind == K::IRGenericNode && is_match_statement(stmt);
    if (!is_match && kind != K::IRWith && kind != K::IRAsyncWith) return;
    if (!scan_suspensions(stmt, &flow_cache_).has_await) return;
    object current = nb::borrow(as_segment(field(ctx, Ctx::current_segment), "context.current_segment"));
    // What binds at a block's entry goes to the block's first segment, unless
    // a suspension of the header comes between: the holder keeps it then.
    if (is_match) {
        const bool keep = match_header_suspends(stmt);
        note_cut(stmt, !keep);
        object cases = getattr_or(stmt, sn().cases, Py_None);
        if (!is_none(cases))
            for_each_iter(cases, [&](handle match_case) {
                object body = getattr_or(match_case, ir::name::body, Py_None);
                if (!present(body)) return;
                object first = cut_block(body, current, ctx, sn().case_body, stmt);
                if (!keep) file_entry(first, current, [&](handle seg) { collect_case_entry(match_case, seg, false); });
            });
    } else {
        object items = getattr_or(stmt, ir::name::items, Py_None);
        const bool keep =
            any_suspends(items) || (kind == K::IRAsyncWith && !is_none(items) && PyObject_Length(items.ptr()) > 1);
        if (PyErr_Occurred()) throw_py();
        note_cut(stmt, !keep);
        object body = getattr(stmt, ir::name::body);
        if (present(body)) {
            object first = cut_block(body, current, ctx, sn().with_body, stmt);
            if (!keep && !is_none(items))
                file_entry(first, current, [&](handle seg) {
                    for_each_iter(items, [&](handle item) { collect_item_target(item, seg, false); });
                });
        }
    }
    if (segment_sub_has_await(current)) set_true(ctx, Ctx::should_split);
}

object Analyzer::cut_block(handle block, handle parent, handle ctx, PyObject *block_type, handle owner) {
    const Py_ssize_t before = PyList_GET_SIZE(sub_segments_of(parent).ptr());
    object wrapper = handle_sub_stmt_block(block, parent, ctx, Py_None, block_type, owner, Py_None, Py_None, Py_None);
    return first_segment(wrapper, parent, before);
}

// A loop's else part runs once the loop is done: cut as a block of its own.
void Analyzer::cut_loop_else(handle stmt, handle current, handle ctx) {
    object orelse = getattr_or(stmt, ir::name::orelse, Py_None);
    if (present(orelse)) cut_block(orelse, current, ctx, sn().loop_else, stmt);
}

// ---------------------------------------------------------------------------
// Definition propagation and hoisting

// Lets Ctrl-C stop a long walk.
void check_signals() {
    if (PyErr_CheckSignals() < 0) throw_py();
}

// Makes the definitions of `seg` and of its subtree known to every segment
// that encloses them, without shadowing a segment's own definitions. The
// segments met are added to `tree`, in pre-order, when it is given.
void propagate_recursive(handle seg, SeenSegments &seen, std::vector<object> *tree) {
    RecursionGuard guard(" in the coroutine state analysis");
    seen.enter(seg);
    if (tree) tree->push_back(nb::borrow(seg));
    object definitions =
        steal_or_throw(PyDict_Values(dict_field(seg, Seg::variables_defined, "Segment.variables_defined").ptr()));
    for_each_item(definitions, [&](handle var) {
        object name = nb::borrow(field(state->VarDefinition.expect(var, "variables_defined value"), VarDef::var_name));
        LinkChain chain;
        chain.step(seg);
        for (object up = nb::borrow(field(seg, Seg::parent)); !is_none(up); up = nb::borrow(field(up, Seg::parent))) {
            check_signals();
            as_segment(up, "Segment.parent");
            chain.step(up);
            object sub_defined =
                nb::borrow(dict_field(up, Seg::sub_variables_defined, "Segment.sub_variables_defined"));
            if (!dict_contains(dict_field(up, Seg::variables_defined, "Segment.variables_defined"), name) &&
                !dict_contains(sub_defined, name))
                dict_set(sub_defined, name, var);
        }
    });
    for_each_sub_segment(seg, [&](handle sub) { propagate_recursive(sub, seen, tree); });
}

void propagate_variable_definitions(handle segments, std::vector<object> *tree = nullptr) {
    if (!is_exact_list(segments)) throw_type_error("segments must be a list");
    SeenSegments seen;
    for_each_item(segments, [&](handle seg) { propagate_recursive(as_segment(seg, "segments item"), seen, tree); });
}

// The next segment of the backward walk: the previous one, else the parent.
object walk_back(handle seg) {
    check_signals();
    handle prev = field(seg, Seg::prev_segment);
    object next = nb::borrow(is_none(prev) ? field(seg, Seg::parent) : prev);
    if (!is_none(next)) as_segment(next, "Segment.prev_segment or Segment.parent");
    return next;
}

// A segment id that is an int within a C long.
bool small_id(handle seg, long &id) {
    handle o = field(seg, Seg::segment_id);
    if (!PyLong_CheckExact(o.ptr())) return false;
    int overflow = 0;
    id = PyLong_AsLongAndOverflow(o.ptr(), &overflow);
    return !overflow;
}

// a <= b between segment ids, as Python compares integers of any size.
bool id_not_after(handle a, handle b) {
    object x = nb::borrow(a), y = nb::borrow(b);
    if (PyLong_CheckExact(x.ptr()) && PyLong_CheckExact(y.ptr())) {
        int ox = 0, oy = 0;
        long vx = PyLong_AsLongAndOverflow(x.ptr(), &ox), vy = PyLong_AsLongAndOverflow(y.ptr(), &oy);
        if (!ox && !oy) return vx <= vy;
    }
    object ix = steal_or_throw(PyNumber_Index(x.ptr())), iy = steal_or_throw(PyNumber_Index(y.ptr()));
    int r = PyObject_RichCompareBool(ix.ptr(), iy.ptr(), Py_LE);
    if (r < 0) throw_py();
    return r != 0;
}

// Where the backward walks of one analysis can end, so that a walk for a name
// stops as soon as nothing further back could end it.
//
// A walk for a name ends at a segment that holds the name in
// variables_defined or sub_variables_defined (hoisting only ever moves a
// definition into a segment of the second kind, so no other segment starts
// to hold it), and in a tree the analysis built, every step of a walk goes
// to a segment with a smaller id. Below the smallest id of the segments that
// hold a name, the walk for it can only run out: a name no segment holds (a
// module global, a for-each variable) is settled before the first step.
// The index is used only where every segment the walks can reach has an int
// id above that of the segment its walk goes to next; otherwise the walks go
// all the way.
class WalkIndex {
public:
    struct Reach {
        bool held = false;
        long lowest = 0;
        // Whether nothing at `seg` or beyond it can end the walk.
        bool past(handle seg) const {
            long id;
            return !held || (small_id(seg, id) && id < lowest);
        }
    };

    // After propagation: over the tree (its segments in pre-order) and every
    // segment its prev_segment and parent links reach.
    explicit WalkIndex(const std::vector<object> &tree) {
        std::unordered_set<PyObject *> met;
        std::vector<object> reached;
        for (const object &top : tree) {
            for (object c = top; !is_none(c) && met.insert(c.ptr()).second;) {
                if (!state->Segment.is(c)) return;
                reached.push_back(c);
                handle prev = field(c, Seg::prev_segment);
                c = nb::borrow(is_none(prev) ? field(c, Seg::parent) : prev);
            }
        }
        lowest_ = new_dict();
        for (const object &c : reached) {
            long id, next_id;
            if (!small_id(c, id)) return;
            handle prev = field(c, Seg::prev_segment);
            handle next = is_none(prev) ? field(c, Seg::parent) : prev;
            if (!is_none(next) && !(small_id(next, next_id) && next_id < id)) return;
            for (size_t map : {Seg::variables_defined, Seg::sub_variables_defined}) {
                object names = nb::borrow(field(c, map));
                if (!PyDict_Check(names.ptr())) return;
                names = steal_or_throw(PyDict_Keys(names.ptr()));
                for_each_item(names, [&](handle name) {
                    object known = dict_get(lowest_, name);
                    if (!known.ptr() || id < PyLong_AsLong(known.ptr())) dict_set(lowest_, name, py_long(id));
                });
            }
        }
        usable_ = true;
    }

    bool usable() const { return usable_; }

    Reach reach(handle name) const {
        object lowest = dict_get(lowest_, name);
        if (!lowest.ptr()) return {};
        return {true, PyLong_AsLong(lowest.ptr())};
    }

private:
    object lowest_;  // name -> smallest id of a segment holding it
    bool usable_ = false;
};

// The reach of a walk for `name`: bounded by the index when there is one.
struct WalkLimit {
    WalkLimit(const WalkIndex *index, handle name) : bounded(index != nullptr) {
        if (index) reach = index->reach(name);
    }
    bool past(handle seg) const { return bounded && reach.past(seg); }

    bool bounded;
    WalkIndex::Reach reach;
};

void Analyzer::analyze_variable_promotions(handle info) {
    move_loop_carried_definitions();
    object segments = nb::borrow(list_field(info, Info::segments, "PausemapInfo.segments"));
    std::vector<object> tree;
    propagate_variable_definitions(segments, &tree);
    const WalkIndex index(tree);
    const WalkIndex *walks = index.usable() ? &index : nullptr;
    SeenSegments adjusted;
    for_each_item(segments,
                  [&](handle seg) { adjust_variable_definitions(as_segment(seg, "segments item"), walks, adjusted); });
    SeenSegments promoted;
    for_each_item(segments, [&](handle seg) {
        make_variable_promotions(as_segment(seg, "segments item"), info, walks, promoted);
    });
    object records = steal_or_throw(
        PyDict_Values(dict_field(info, Info::variable_promotions, "PausemapInfo.variable_promotions").ptr()));
    for_each_item(records, [&](handle record) { update_promotion_type(record, entries_); });
}

void Analyzer::adjust_variable_definitions(handle seg, const WalkIndex *index, SeenSegments &seen) {
    RecursionGuard guard(" in the coroutine state analysis");
    seen.enter(seg);
    // Hoisting can remove a use from `seg` itself: walk a snapshot of names.
    object names = steal_or_throw(PyDict_Keys(dict_field(seg, Seg::variables_used, "Segment.variables_used").ptr()));
    for_each_item(names, [&](handle name) { adjust_variable_definition(name, seg, index); });
    for_each_sub_segment(seg, [&](handle sub) { adjust_variable_definitions(sub, index, seen); });
}

void Analyzer::adjust_variable_definition(handle name, handle seg, const WalkIndex *index) {
    const WalkLimit limit(index, name);
    LinkChain chain;
    for (object c = nb::borrow(seg); !is_none(c); c = walk_back(c)) {
        chain.step(c);
        if (limit.past(c)) return;
        if (dict_contains(dict_field(c, Seg::variables_defined, "Segment.variables_defined"), name)) return;
        object sub_defined = nb::borrow(dict_field(c, Seg::sub_variables_defined, "Segment.sub_variables_defined"));
        object var = dict_get(sub_defined, name);
        if (!var.ptr()) continue;
        state->VarDefinition.expect(var, "sub_variables_defined value");
        object owner = nb::borrow(as_segment(field(var, VarDef::segment), "VarDefinition.segment"));
        // Definitions only move to segments created before the defining one.
        if (id_not_after(field(owner, Seg::segment_id), field(c, Seg::segment_id))) continue;
        segment_remove_variable_defined(owner, var);
        segment_add_variable_use(owner, var);
        dict_pop(sub_defined, name);
        segment_add_variable_defined(c, var);
        return;
    }
}

object find_variable_path(handle name, handle seg, const WalkIndex *index = nullptr) {
    if (!is_str(name)) throw_type_error("var_name must be a string, not %.100s", Py_TYPE(name.ptr())->tp_name);
    const WalkLimit limit(index, name);
    object path = state->VariablePath.make();
    object chain = nb::borrow(list_field(path, Path::segments, "VariablePath.segments"));
    LinkChain links;
    for (object c = nb::borrow(as_segment(seg, "seg")); !is_none(c); c = walk_back(c)) {
        links.step(c);
        if (limit.past(c)) return none();
        list_append(chain, c);
        if (dict_contains(dict_field(c, Seg::variables_defined, "Segment.variables_defined"), name)) {
            if (PyList_Reverse(chain.ptr()) < 0) throw_py();
            return path;
        }
    }
    return none();
}

// ---------------------------------------------------------------------------
// Promotion classification

void Analyzer::make_variable_promotions(handle seg, handle info, const WalkIndex *index, SeenSegments &seen) {
    RecursionGuard guard(" in the coroutine state analysis");
    seen.enter(seg);
    object uses = steal_or_throw(PyDict_Items(dict_field(seg, Seg::variables_used, "Segment.variables_used").ptr()));
    for_each_item(uses, [&](handle item) {
        object path = find_variable_path(PyTuple_GET_ITEM(item.ptr(), 0), seg, index);
        if (!is_none(path) && truthy(path)) info_add_variable(info, PyTuple_GET_ITEM(item.ptr(), 1), path);
    });
    object definitions =
        steal_or_throw(PyDict_Values(dict_field(seg, Seg::variables_defined, "Segment.variables_defined").ptr()));
    for_each_item(definitions, [&](handle var) {
        state->VarDefinition.expect(var, "variables_defined value");
        object path = state->VariablePath.make();
        list_append(list_field(path, Path::segments, "VariablePath.segments"), field(var, VarDef::segment));
        info_add_variable(info, var, path);
    });
    for_each_sub_segment(seg, [&](handle sub) { make_variable_promotions(sub, info, index, seen); });
}

// Promotion types in rising order: a variable takes the highest of its paths.
enum class Promotion { Unclassified, Local, Header, Member };

handle promotion_text(Promotion p) {
    switch (p) {
        case Promotion::Local:
            return state->t_local;
        case Promotion::Header:
            return state->t_header;
        case Promotion::Member:
            return state->t_member;
        case Promotion::Unclassified:
            break;
    }
    return state->t_empty;
}

Promotion determine_promotion_type(handle path, EntryCache &cache) {
    // The path as it is now: truth tests on its segments may run Python code
    // that changes the list.
    object segments = steal_or_throw(PyList_AsTuple(
        list_field(state->VariablePath.expect(path, "path"), Path::segments, "VariablePath.segments").ptr()));
    const Py_ssize_t n = PyTuple_GET_SIZE(segments.ptr());
    auto at = [&](Py_ssize_t i) { return nb::borrow(as_segment(PyTuple_GET_ITEM(segments.ptr(), i), "path segment")); };
    if (n == 1) {
        object only = at(0);
        if (!segment_is_control_flow(only)) return Promotion::Local;
        if (assertions_enabled() && !truthy(field(only, Seg::has_await))) throw_assertion();
        object last = segment_last_statement(only);
        return is_loop_statement(last) || suspends_on_entry(last, cache) ? Promotion::Member : Promotion::Header;
    }
    // From the use back to the definition: a loop on the way, or an await in
    // a segment the path does not merely enter from above, makes it "member";
    // so does entering a segment whose last statement suspends before the
    // block entered.
    object successor = n > 0 ? at(n - 1) : object();
    for (Py_ssize_t i = n - 2; i >= 0; --i) {
        object q = at(i);
        bool entered = false;
        if (segment_is_control_flow(q)) {
            object last = segment_last_statement(q);
            if (is_loop_statement(last) || suspends_on_entry(last, cache)) return Promotion::Member;
            entered = segment_is_parent_of(successor, q);
            if (entered && finally_after_suspension(q, last, successor)) return Promotion::Member;
        }
        if (!entered && truthy(field(q, Seg::has_await))) return Promotion::Member;
        successor = std::move(q);
    }
    return Promotion::Header;
}

void update_promotion_type(handle var_info, EntryCache &cache) {
    state->VariablePromotionInfo.expect(var_info, "var_info");
    object name = nb::borrow(field(var_info, Promo::variable_name));
    object paths = nb::borrow(list_field(var_info, Promo::paths, "VariablePromotionInfo.paths"));
    if (assertions_enabled()) {
        object first_segments;
        if (PyList_GET_SIZE(paths.ptr()) > 0) {
            handle first = state->VariablePath.expect(PyList_GET_ITEM(paths.ptr(), 0), "path");
            first_segments = nb::borrow(list_field(first, Path::segments, "VariablePath.segments"));
        }
        if (!first_segments.ptr() || PyList_GET_SIZE(first_segments.ptr()) == 0)
            throw_assertion(join_text({nb::str("变量 "), name, nb::str(" 分析失败，至少应该有变量定义路径")}).ptr());
        object definer = nb::borrow(as_segment(PyList_GET_ITEM(first_segments.ptr(), 0), "path segment"));
        if (!dict_contains(dict_field(definer, Seg::variables_defined, "Segment.variables_defined"), name))
            throw_assertion(join_text({nb::str("变量 "), name, nb::str(" 分析失败，变量定义段 "),
                                       field(definer, Seg::segment_id), nb::str(" 中没有变量定义")})
                                .ptr());
    }
    Promotion combined = Promotion::Unclassified;
    for_each_item(paths, [&](handle path) {
        if (combined != Promotion::Member) combined = std::max(combined, determine_promotion_type(path, cache));
    });
    set_field(var_info, Promo::promotion_type, promotion_text(combined));
}

// ---------------------------------------------------------------------------
// Python surface of PausemapAnalyzer

// A method of PausemapAnalyzer whose body sees `analyzer`, the C++ view of self.
#define ZARN_ANALYZER_METHOD(fn, pyname, params, required, ...) \
    ZARN_METHOD(fn, pyname, params, required, Analyzer analyzer(self); __VA_ARGS__)

ZARN_ANALYZER_METHOD(py_analyze, "analyze", ("func_node"), 1, { return analyzer.analyze(a[0]); })

ZARN_ANALYZER_METHOD(py_analyze_segments, "_analyze_segments", ("statement_block", "context"), 2, {
    Analyzer::Cut cut = analyzer.analyze_segments(a[0], as_context(a[1]));
    return steal_or_throw(PyTuple_Pack(2, cut.segments.ptr(), cut.has_await ? Py_True : Py_False));
})

ZARN_ANALYZER_METHOD(py_get_statement_handlers, "_get_statement_handlers", (), 0, {
    static const char *names[] = {"_handle_assign",         "_handle_await_expr", "_handle_return",
                                  "_handle_break_continue", "_handle_try",        "_handle_control_flow",
                                  "_handle_plain_statement"};
    object list = steal_or_throw(PyList_New(0));
    for (const char *name : names) {
        object bound = steal_or_throw(PyObject_GetAttrString(self, name));
        list_append(list, bound);
    }
    return list;
})

#define ZARN_HANDLER(fn, pyname, member)               \
    ZARN_ANALYZER_METHOD(fn, pyname, ("context"), 1, { \
        analyzer.member(as_context(a[0]));             \
        return none();                                 \
    })

ZARN_HANDLER(py_handle_assign, "_handle_assign", handle_assign)
ZARN_HANDLER(py_handle_await_expr, "_handle_await_expr", handle_await_expr)
ZARN_HANDLER(py_handle_return, "_handle_return", handle_return)
ZARN_HANDLER(py_handle_break_continue, "_handle_break_continue", handle_break_continue)
ZARN_HANDLER(py_handle_try, "_handle_try", handle_try)
ZARN_HANDLER(py_handle_control_flow, "_handle_control_flow", handle_control_flow)
ZARN_HANDLER(py_handle_plain_statement, "_handle_plain_statement", handle_plain_statement)

ZARN_ANALYZER_METHOD(py_new_segment_id, "_new_segment_id", (), 0, { return analyzer.new_segment_id(); })
ZARN_ANALYZER_METHOD(py_new_try_block_id, "_new_try_block_id", (), 0, { return analyzer.new_try_block_id(); })

ZARN_ANALYZER_METHOD(py_preserve_context_state, "_preserve_context_state", ("context"), 1, {
    object type = nb::borrow(reinterpret_cast<PyObject *>(state->ContextStatePreserver.type));
    return call(type, {as_context(a[0])});
})

ZARN_ANALYZER_METHOD(py_handle_sub_stmt_block, "_handle_sub_stmt_block",
                     ("block", "parent", "context", "prev", "block_type", "control_flow_node", "try_block_info",
                      "try_body_segment", "handler_index"),
                     3, {
                         return analyzer.handle_sub_stmt_block(a[0], a[1], as_context(a[2]), arg_or_none(a[3]),
                                                               arg_or_none(a[4]), arg_or_none(a[5]), arg_or_none(a[6]),
                                                               arg_or_none(a[7]), arg_or_none(a[8]));
                     })

ZARN_ANALYZER_METHOD(py_propagate_in_loop, "_propagate_in_loop", ("seg", "loop_type"), 2, {
    if (!is_none(a[1]) && !is_str(a[1])) throw_type_error("loop_type must be a string or None");
    propagate_in_loop(as_segment(a[0], "seg"), a[1]);
    return none();
})

ZARN_ANALYZER_METHOD(py_propagate_try_info, "_propagate_try_info",
                     ("seg", "try_block_id", "has_finally", "finally_try_block_id", "finally_has_finally"), 3, {
                         object id = optional_int(a[1], "try_block_id");
                         object finally_id = optional_int(arg_or_none(a[3]), "finally_try_block_id");
                         propagate_try_info(as_segment(a[0], "seg"), id, truthy(a[2]), finally_id,
                                            a[4] && truthy(a[4]));
                         return none();
                     })

ZARN_ANALYZER_METHOD(py_collect_variable, "_collect_variable", ("node", "seg", "in_sub"), 2, {
    analyzer.collect_for_python(arg_or_none(a[0]), a[1], a[2] && truthy(a[2]));
    return none();
})

ZARN_ANALYZER_METHOD(py_collect_assign_variable, "_collect_assign_variable", ("node", "seg", "in_sub"), 3, {
    analyzer.collect_assign_variable(a[0], a[1], truthy(a[2]));
    return none();
})

ZARN_ANALYZER_METHOD(py_add_variable, "_add_variable",
                     ("seg", "name", "symbol", "is_decl", "in_sub_block", "is_await_result", "init_expr"), 5, {
                         analyzer.add_variable(a[0], a[1], a[2], truthy(a[3]), truthy(a[4]), a[5] && truthy(a[5]),
                                               arg_or_none(a[6]));
                         return none();
                     })

ZARN_ANALYZER_METHOD(py_analyze_variable_promotions, "_analyze_variable_promotions", ("func_node", "info"), 2, {
    analyzer.analyze_variable_promotions(state->PausemapInfo.expect(a[1], "info"));
    return none();
})

ZARN_ANALYZER_METHOD(py_propagate_variable_definitions, "_propagate_variable_definitions", ("segments"), 1, {
    propagate_variable_definitions(a[0]);
    return none();
})

ZARN_ANALYZER_METHOD(py_adjust_variable_definitions, "_adjust_variable_definitions", ("seg", "info"), 2, {
    SeenSegments seen;
    analyzer.adjust_variable_definitions(as_segment(a[0], "seg"), nullptr, seen);
    return none();
})

ZARN_ANALYZER_METHOD(py_adjust_variable_definition, "_adjust_variable_definition", ("var_name", "seg"), 2, {
    analyzer.adjust_variable_definition(a[0], as_segment(a[1], "seg"), nullptr);
    return none();
})

ZARN_ANALYZER_METHOD(py_find_variable_path, "_find_variable_path", ("var_name", "seg"), 2,
                     { return find_variable_path(a[0], a[1]); })

ZARN_ANALYZER_METHOD(py_make_variable_promotions, "_make_variable_promotions", ("seg", "info"), 2, {
    SeenSegments seen;
    analyzer.make_variable_promotions(as_segment(a[0], "seg"), state->PausemapInfo.expect(a[1], "info"), nullptr, seen);
    return none();
})

ZARN_ANALYZER_METHOD(py_determine_promotion_type, "_determine_promotion_type", ("path"), 1, {
    EntryCache cache;
    return nb::borrow(promotion_text(determine_promotion_type(a[0], cache)));
})

ZARN_ANALYZER_METHOD(py_update_promotion_type, "_update_promotion_type", ("var_info"), 1, {
    EntryCache cache;
    update_promotion_type(a[0], cache);
    return none();
})

PyMethodDef analyzer_methods[] = {
    ZARN_METHOD_DEF("analyze", py_analyze,
                    "analyze($self, func_node)\n--\n\n"
                    "The PausemapInfo of one async function."),
    ZARN_METHOD_DEF("_analyze_segments", py_analyze_segments,
                    "_analyze_segments($self, statement_block, context)\n--\n\n"
                    "(segments, has_await): one block cut into consecutive segments."),
    ZARN_METHOD_DEF("_get_statement_handlers", py_get_statement_handlers,
                    "_get_statement_handlers($self)\n--\n\n"
                    "The seven statement handlers, bound, in chain order."),
    ZARN_METHOD_DEF("_handle_assign", py_handle_assign, "_handle_assign($self, context)\n--\n\n"),
    ZARN_METHOD_DEF("_handle_await_expr", py_handle_await_expr, "_handle_await_expr($self, context)\n--\n\n"),
    ZARN_METHOD_DEF("_handle_return", py_handle_return, "_handle_return($self, context)\n--\n\n"),
    ZARN_METHOD_DEF("_handle_break_continue", py_handle_break_continue,
                    "_handle_break_continue($self, context)\n--\n\n"),
    ZARN_METHOD_DEF("_handle_plain_statement", py_handle_plain_statement,
                    "_handle_plain_statement($self, context)\n--\n\n"),
    ZARN_METHOD_DEF("_new_segment_id", py_new_segment_id, "_new_segment_id($self)\n--\n\n"),
    ZARN_METHOD_DEF("_new_try_block_id", py_new_try_block_id, "_new_try_block_id($self)\n--\n\n"),
    ZARN_METHOD_DEF("_preserve_context_state", py_preserve_context_state,
                    "_preserve_context_state($self, context)\n--\n\n"),
    ZARN_METHOD_DEF("_handle_sub_stmt_block", py_handle_sub_stmt_block,
                    "_handle_sub_stmt_block($self, block, parent, context, prev=None, block_type=None, "
                    "control_flow_node=None, try_block_info=None, try_body_segment=None, handler_index=None)\n--\n\n"
                    "Cuts a nested block and hangs its wrapper (or its single merged segment) under parent."),
    ZARN_METHOD_DEF("_propagate_in_loop", py_propagate_in_loop, "_propagate_in_loop($self, seg, loop_type)\n--\n\n"),
    ZARN_METHOD_DEF("_handle_control_flow", py_handle_control_flow, "_handle_control_flow($self, context)\n--\n\n"),
    ZARN_METHOD_DEF("_handle_try", py_handle_try, "_handle_try($self, context)\n--\n\n"),
    ZARN_METHOD_DEF("_propagate_try_info", py_propagate_try_info,
                    "_propagate_try_info($self, seg, try_block_id, has_finally, finally_try_block_id=None, "
                    "finally_has_finally=False)\n--\n\n"),
    ZARN_METHOD_DEF("_collect_variable", py_collect_variable,
                    "_collect_variable($self, node, seg, in_sub=False)\n--\n\n"),
    ZARN_METHOD_DEF("_collect_assign_variable", py_collect_assign_variable,
                    "_collect_assign_variable($self, node, seg, in_sub)\n--\n\n"),
    ZARN_METHOD_DEF("_add_variable", py_add_variable,
                    "_add_variable($self, seg, name, symbol, is_decl, in_sub_block, is_await_result=False, "
                    "init_expr=None)\n--\n\n"),
    ZARN_METHOD_DEF("_analyze_variable_promotions", py_analyze_variable_promotions,
                    "_analyze_variable_promotions($self, func_node, info)\n--\n\n"),
    ZARN_METHOD_DEF("_propagate_variable_definitions", py_propagate_variable_definitions,
                    "_propagate_variable_definitions($self, segments)\n--\n\n"),
    ZARN_METHOD_DEF("_adjust_variable_definitions", py_adjust_variable_definitions,
                    "_adjust_variable_definitions($self, seg, info)\n--\n\n"),
    ZARN_METHOD_DEF("_adjust_variable_definition", py_adjust_variable_definition,
                    "_adjust_variable_definition($self, var_name, seg)\n--\n\n"),
    ZARN_METHOD_DEF("_find_variable_path", py_find_variable_path, "_find_variable_path($self, var_name, seg)\n--\n\n"),
    ZARN_METHOD_DEF("_make_variable_promotions", py_make_variable_promotions,
                    "_make_variable_promotions($self, seg, info)\n--\n\n"),
    ZARN_METHOD_DEF("_determine_promotion_type", py_determine_promotion_type,
                    "_determine_promotion_type($self, path)\n--\n\n"),
    ZARN_METHOD_DEF("_update_promotion_type", py_update_promotion_type,
                    "_update_promotion_type($self, var_info)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

PyObject *analyzer_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_SetString(PyExc_TypeError, "PausemapAnalyzer() takes no arguments");
        return nullptr;
    }
    return guarded([&] { return alloc_record(type).release().ptr(); });
}

RecordSpec analyzer_spec{
    "zarn.analysis.pausemap.PausemapAnalyzer",
    "Coroutine state analysis of one async function at a time.",
    Az::fields(),
    analyzer_methods,
    analyzer_new,
};

}  // namespace

void define_analyzer(handle module, State &s) {
    s.PausemapAnalyzer = make_record_type(module, analyzer_spec);
    s.define(s.PausemapAnalyzer.name, s.PausemapAnalyzer.type);
}

}  // namespace zarn::pausemap
