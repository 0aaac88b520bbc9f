// PausemapAnalyzer: what the files of the analysis share, one file per
// step in the order the analysis runs: suspensions.cpp (what suspends),
// segments.cpp (entry and block segmentation), subblocks.cpp (nested
// blocks), branches.cpp (branches, loops, with and match statements),
// try_statements.cpp, variables.cpp (variable collection), bindings.cpp
// (binding forms), carried.cpp (values carried over a suspension),
// propagation.cpp (propagation, hoisting, paths), promotion.cpp
// (classification); analyzer.cpp is the Python surface.
#pragma once

#include <unordered_map>
#include <vector>

#include "analysis/pausemap/pausemap.hpp"

namespace zarn::pausemap {

enum class BlockType { Then, Else, ForBody, WhileBody, TryBody, ExceptHandler, TryElse, Finally, Other };

inline void set_true(handle record, size_t i) {
    set_field(record, i, Py_True);
}

// An optional integer argument: None, or a number converted to int.
inline object optional_int(handle o, const char *what) {
    return is_none(o) ? none() : to_int(o, what);
}

// The names of the syntax-shaped nodes and segment block types the analysis
// reads, interned once.
struct SuspensionNames {
    PyObject *with_body, *case_body, *loop_else, *subject, *cases, *pattern, *guard, *type, *context_expr, *match,
        *match_as, *match_star, *match_mapping, *rest, *FUNCTION, *delete_, *values, *raise, *assert_, *msg,
        *targets;
};

inline const SuspensionNames &sn() {
    static const SuspensionNames names{
        intern("with_body"), intern("case_body"), intern("loop_else"), intern("subject"), intern("cases"),
        intern("pattern"), intern("guard"), intern("type"), intern("context_expr"), intern("match"),
        intern("match_as"), intern("match_star"), intern("match_mapping"), intern("rest"), intern("FUNCTION"),
        intern("delete"), intern("values"), intern("raise"), intern("assert"), intern("msg"), intern("targets"),
    };
    return names;
}

inline bool text_is(handle text, PyObject *expected) {
    return is_str(text) && PyUnicode_Compare(text.ptr(), expected) == 0;
}

inline bool node_type_is(handle node, PyObject *expected) {
    return !is_none(node) && text_is(getattr_or(node, ir::name::node_type, Py_None), expected);
}

inline bool is_match_statement(handle stmt) {
    return ir::kind_of(stmt) == ir::Kind::IRGenericNode && node_type_is(stmt, sn().match);
}

inline bool is_async_loop(handle stmt) {
    return truthy(getattr_or(stmt, ir::name::is_async, Py_False));
}

// The scan of analyze_control_flow_node where an async with, async for,
// async comprehension or yield suspends as an await does, the statement
// itself included: its has_await tells whether a statement's blocks are cut.
FlowScan scan_suspensions(handle stmt, FlowCache *cache);
// Whether a suspension lies in an expression or a header part, nested
// scopes left out; of any item, of a case's pattern or guard, of a clause's
// type, of a match statement's subject or case headers.
inline bool expr_suspends(handle n) {
    return ir::suspends(n, kWhere);
}
bool any_suspends(handle items);
bool case_header_suspends(handle match_case);
bool handler_types_suspend(handle try_stmt);
bool match_header_suspends(handle stmt);

// Whether a statement's blocks start after a suspension of its own, that is
// after the statements before it: an async with, or an if, with or match
// whose header holds a suspension, or a try with one in a clause's type.
// Memoised per statement for one classification.
struct EntryCache {
    std::unordered_map<PyObject *, bool> memo;
    std::vector<object> held;  // the statements keyed, kept alive
};

bool suspends_on_entry(handle stmt, EntryCache &cache);

// The first segment of a block just cut under `parent`: the first one inside
// its wrapper, or the single segment the block merged into; a null object
// for a block without statements.
object first_segment(handle wrapper, handle parent, Py_ssize_t subs_before);

// An assignment's targets, as a list.
object assign_targets(handle node);
// Whether an assignment binds otherwise than to one plain name.
bool binds_by_form(handle node);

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


BlockType classify_block_type(handle block_type);
void propagate_in_loop(handle seg, handle loop_type);
void propagate_try_info(handle seg, handle try_block_id, bool has_finally, handle finally_try_block_id,
                        bool finally_has_finally);
void propagate_variable_definitions(handle segments, std::vector<object> *tree = nullptr);

class WalkIndex;
object find_variable_path(handle name, handle seg, const WalkIndex *index = nullptr);

// Promotion types in rising order: a variable takes the highest of its paths.
enum class Promotion { Unclassified, Local, Header, Member };
handle promotion_text(Promotion p);
Promotion determine_promotion_type(handle path, EntryCache &cache);
void update_promotion_type(handle var_info, EntryCache &cache);

class Analyzer {
public:
    explicit Analyzer(handle self) : self_(self) {}

    object new_segment_id() { return take_id(Az::segment_id_counter); }
    object new_try_block_id() { return take_id(Az::try_block_id_counter); }

    static object create_segment(handle id, handle block, long start, long end) {
        return new_segment(id, block, py_long(start), py_long(end));
    }
    // A segment of the tree: in a cut loop's body, it remembers the segment
    // holding the loop.
    object make_segment(handle id, handle block, handle start, handle end) {
        object seg = new_segment(id, block, start, end);
        if (!loop_holders_.empty() && body_holders_.emplace(seg.ptr(), loop_holders_.back()).second)
            body_segments_.push_back(seg);
        return seg;
    }
    object make_segment(handle id, handle block, long start, long end) {
        return make_segment(id, block, py_long(start), py_long(end));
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
    // A read in a segment of a cut loop's body: when the segment, or one
    // around it that its backward walk reaches by parent links, defines the
    // name, the read may take the value of the iteration before unless
    // every path from that segment's start binds the name first.
    void note_later_read(handle seg, handle name, handle node);
    void settle_later_reads(handle seg, handle statements, long start, long end, size_t from,
                            const std::vector<object> &bound_at_start, bool first);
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
    bool in_lambda_ = false;            // collecting inside a lambda, whose yields are its own
    std::vector<Carried> carried_;      // reads after a statement's suspension, for the next segment
    std::vector<object> loop_holders_;  // segments holding the cut loops under analysis
    object defined_by_statements_;      // set of the names a def or class statement defined
    struct LoopCarried {
        object seg, var, holder;
    };
    std::vector<LoopCarried> loop_carried_;     // definitions serving a loop's next iteration
    struct LaterRead {
        object seg, name, node;
    };
    std::vector<LaterRead> later_reads_;        // see note_later_read; of the open segments
    struct OpenSegment {
        PyObject *seg;  // held by the cut of its block
        bool first;     // the first segment of its block
    };
    std::vector<OpenSegment> open_segments_;  // of the blocks being cut, outermost first
    std::unordered_map<PyObject *, object> body_holders_;  // see make_segment
    std::vector<object> body_segments_;                    // its keys, kept alive
    EntryCache entries_;                        // of the compound statements collected: see collect_statement
    std::unordered_map<PyObject *, bool> cut_;  // see note_cut
    std::vector<object> cut_held_;              // keeps those statements (and their addresses) alive
    FlowCache flow_cache_;                      // of scan_suspensions
};

}  // namespace zarn::pausemap
