// Values carried over a suspension: what a statement reads after its own
// suspension, and definitions that serve a loop's next iteration.
#include <cstdint>
#include <unordered_set>

#include "analysis/pausemap/analyzer.hpp"

namespace zarn::pausemap {
namespace {

bool is_plain_await_statement(handle stmt, bool binds_by_form) {
    namespace n = ir::name;
    switch (ir::kind_of(stmt)) {
        case ir::Kind::IRExprStmt:
            return ir::is_suspension_value(getattr(stmt, n::expr));
        case ir::Kind::IRReturn:
            return ir::is_suspension_value(getattr_or(stmt, n::value, Py_None));
        case ir::Kind::IRAssign:
            return !binds_by_form && ir::is_suspension_value(getattr(stmt, n::value));
        default:
            return false;
    }
}

// Which names every path from a segment's start has bound before each of
// some reads: a walk of the segment's statements in evaluation order, where
// a state holds the names surely bound (one bit per name read; all bits once
// the code cannot be reached).
class SurelyBound {
public:
    static constexpr uint64_t unreachable = ~uint64_t{0};

    // Reads of more than 64 names: those past the 64th count as unbound.
    void add_read(handle name, handle node) {
        size_t i = index_of(name);
        if (i == names_.size()) {
            if (i == 64) return;
            names_.push_back(nb::borrow(name));
        }
        if (reads_.emplace(node.ptr(), uint64_t{1} << i).second) held_.push_back(nb::borrow(node));
    }
    // 0 for a name no read is of.
    uint64_t bit_of(handle name) const {
        if (!is_str(name)) return 0;
        size_t i = index_of(name);
        return i < names_.size() ? uint64_t{1} << i : 0;
    }
    // After the walk: the names some read of which may find them unbound (a
    // read met without its bit, or never met), or that some path unbinds.
    uint64_t unbound() const {
        uint64_t found = unbound_ | killed_;
        for (auto &[node, bit] : reads_)
            if (!met_.count(node)) found |= bit;
        return found;
    }

    uint64_t walk(handle n, uint64_t s);

private:
    size_t index_of(handle name) const {
        for (size_t i = 0; i < names_.size(); ++i) {
            if (names_[i].ptr() == name.ptr()) return i;
            int r = PyUnicode_Compare(names_[i].ptr(), name.ptr());
            if (r == -1 && PyErr_Occurred()) throw_py();
            if (r == 0) return i;
        }
        return names_.size();
    }
    uint64_t name_bit(handle name_node) const { return bit_of(getattr(name_node, ir::name::id)); }
    uint64_t bind(handle target, uint64_t s);
    uint64_t kill(uint64_t s, uint64_t bit) {
        if (s == unreachable || !(s & bit)) return s;
        killed_ |= bit;
        return s & ~bit;
    }
    uint64_t children(handle n, uint64_t s) {
        ir::for_each_child(n, [&](handle c) { s = walk(c, s); });
        return s;
    }
    uint64_t attr(handle n, PyObject *name, uint64_t s) { return walk(getattr_or(n, name, Py_None), s); }
    uint64_t generic(handle n, uint64_t s);
    uint64_t try_statement(handle n, uint64_t s);

    std::vector<object> names_;
    std::unordered_map<PyObject *, uint64_t> reads_;  // read node -> its name's bit
    std::vector<object> held_;                        // the read nodes, alive while keys
    std::unordered_set<PyObject *> met_;
    uint64_t unbound_ = 0, killed_ = 0;
};

uint64_t SurelyBound::bind(handle target, uint64_t s) {
    RecursionGuard guard(kWhere);
    if (!target.ptr() || is_none(target)) return s;
    switch (ir::kind_of(target)) {
        case ir::Kind::IRName:
            return s | name_bit(target);
        case ir::Kind::IRAttribute:
        case ir::Kind::IRSubscript:
            return walk(target, s);
        default:
            ir::for_each_child(target, [&](handle part) { s = bind(part, s); });
            return s;
    }
}

uint64_t SurelyBound::walk(handle n, uint64_t s) {
    RecursionGuard guard(kWhere);
    if (!n.ptr() || is_none(n)) return s;
    namespace nm = ir::name;
    using K = ir::Kind;
    switch (ir::kind_of(n)) {
        case K::IRName: {
            auto found = reads_.find(n.ptr());
            if (found != reads_.end()) {
                met_.insert(n.ptr());
                if (!(s & found->second)) unbound_ |= found->second;
            }
            return s;
        }
        case K::IRAssign: {
            object value = getattr(n, nm::value);
            if (is_none(value)) return s;  // an annotation alone binds nothing
            s = walk(value, s);
            for_each_item(assign_targets(n), [&](handle t) { s = bind(t, s); });
            return s;
        }
        case K::IRAugAssign: {
            object target = getattr(n, nm::target);
            s = walk(target, s);
            s = attr(n, nm::value, s);
            return ir::is(target, K::IRName) ? s | name_bit(target) : s;
        }
        case K::IRIf: {
            s = attr(n, nm::test, s);
            const uint64_t then = attr(n, nm::then_body, s);
            return then & attr(n, nm::else_body, s);
        }
        // A loop's body and else part may not run; a name a later iteration
        // reads before the body binds it again is unbound or killed.
        case K::IRWhile:
            s = attr(n, nm::test, s);
            attr(n, nm::body, s);
            attr(n, nm::orelse, s);
            return s;
        case K::IRForEach:
            s = attr(n, nm::iter_expr, s);
            attr(n, nm::body, bind(getattr(n, nm::var), s));
            attr(n, nm::orelse, s);
            return s;
        case K::IRForRange:
            s = attr(n, nm::start, s);
            s = attr(n, nm::end, s);
            s = attr(n, nm::step, s);
            attr(n, nm::body, s | name_bit(getattr(n, nm::var)));
            attr(n, nm::orelse, s);
            return s;
        case K::IRTryExcept:
            return try_statement(n, s);
        // The exit of a with statement may swallow an exception of its body.
        case K::IRWith:
        case K::IRAsyncWith: {
            object items = getattr_or(n, nm::items, Py_None);
            if (!is_none(items))
                for_each_iter(items, [&](handle item) {
                    s = attr(item, sn().context_expr, s);
                    object var = getattr_or(item, nm::optional_var, Py_None);
                    s = is_str(var) ? s | bit_of(var) : bind(getattr_or(item, nm::target, Py_None), s);
                });
            attr(n, nm::body, s);
            return s;
        }
        case K::IRReturn:
        case K::IRBreak:
        case K::IRContinue:
            children(n, s);
            return unreachable;
        case K::IRComprehension:
        case K::IRLambda:
            children(n, s);  // what they bind is their own, or bound on some paths only
            return s;
        case K::IRFunctionNode:
        case K::IRMethodNode: {
            object body = getattr_or(n, nm::body, Py_None);
            ir::for_each_child(n, [&](handle part) {
                if (part.ptr() != body.ptr()) s = walk(part, s);
            });
            return s | bit_of(getattr_or(n, nm::name, Py_None));
        }
        case K::IRClassNode:
            children(n, s);
            return s | bit_of(getattr_or(n, nm::name, Py_None));
        case K::IRGenericNode:
            return generic(n, s);
        default:
            return children(n, s);
    }
}

uint64_t SurelyBound::try_statement(handle n, uint64_t s) {
    namespace nm = ir::name;
    const uint64_t body = attr(n, nm::body, s);
    // A handler may start anywhere in the body, before any of its bindings.
    uint64_t handled = unreachable;
    object handlers = getattr_or(n, nm::handlers, Py_None);
    if (!is_none(handlers))
        for_each_iter(handlers, [&](handle h) {
            uint64_t hs = attr(h, sn().type, s);
            object name = getattr_or(h, nm::name, Py_None);
            const uint64_t bit = is_str(name) ? bit_of(name) : 0;
            hs = attr(h, nm::body, hs | bit);
            // The clause's name is unbound at its end: a kill where it was
            // bound before the statement.
            if (s & bit)
                hs = kill(hs, bit);
            else if (hs != unreachable)
                hs &= ~bit;
            handled &= hs;
        });
    const uint64_t done = attr(n, nm::orelse, body) & handled;
    object finalbody = getattr_or(n, nm::finalbody, Py_None);
    if (is_none(finalbody)) return done;
    // The finally part may start anywhere too.
    const uint64_t cleanup = walk(finalbody, s);
    return done == unreachable || cleanup == unreachable ? unreachable : done | cleanup;
}

uint64_t SurelyBound::generic(handle n, uint64_t s) {
    namespace nm = ir::name;
    object type = getattr_or(n, nm::node_type, Py_None);
    if (text_is(type, ir::name::named_expr)) {
        s = attr(n, nm::value, s);
        return bind(getattr_or(n, nm::target, Py_None), s);
    }
    if (text_is(type, ir::name::bool_op)) {
        // Each operand after the first may not run.
        uint64_t first = s, chain = s;
        bool at_first = true;
        object operands = getattr_or(n, sn().values, Py_None);
        if (!is_none(operands))
            for_each_iter(operands, [&](handle v) {
                chain = walk(v, chain);
                if (at_first) first = chain;
                at_first = false;
            });
        return first;
    }
    if (text_is(type, ir::name::if_exp)) {
        s = attr(n, nm::test, s);
        const uint64_t then = attr(n, nm::body, s);
        return then & attr(n, nm::orelse, s);
    }
    if (text_is(type, sn().match)) {
        s = attr(n, sn().subject, s);
        children(n, s);  // no case may match
        return s;
    }
    if (text_is(type, sn().match_as) || text_is(type, sn().match_star))
        return children(n, s) | bit_of(getattr_or(n, nm::name, Py_None));
    if (text_is(type, sn().match_mapping)) return children(n, s) | bit_of(getattr_or(n, sn().rest, Py_None));
    if (text_is(type, sn().delete_)) {
        object items = getattr_or(n, sn().targets, Py_None);
        if (!is_none(items))
            for_each_iter(items, [&](handle t) {
                s = ir::is(t, ir::Kind::IRName) ? kill(s, name_bit(t)) : walk(t, s);
            });
        return s;
    }
    if (text_is(type, sn().assert_)) {
        s = attr(n, nm::test, s);
        attr(n, sn().msg, s);
        return s;
    }
    s = children(n, s);
    return text_is(type, sn().raise) ? unreachable : s;
}

}  // namespace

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

// `x = await f(y)`, `await f(y)`, `return await f(y)`, or a yield in the
// await's place.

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
    RecursionGuard guard(kWhere);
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
                const bool bound_there =
                    first && ir::is(target, K::IRName) && (!several || ir::is_suspension_value(value));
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
            if (ir::has_async_generator(node)) {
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
        case K::IRGenericNode:
            if (!ir::is_yield(node)) return children(node, after);
            children(node, after);
            return true;
        case K::IRLambda:
            children(node, after);  // a yield in it suspends the lambda
            return after;
        default:
            return children(node, after);
    }
}

// (`binds` false: the names were bound where the statement stands.)
bool Analyzer::carry_target(handle target, bool after, handle init_expr, bool binds) {
    RecursionGuard guard(kWhere);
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

void Analyzer::note_later_read(handle seg, handle name, handle node) {
    if (!loop_holders_.empty() && !filing_entry_)
        later_reads_.push_back({nb::borrow(seg), nb::borrow(name), nb::borrow(node)});
}

// The definitions whose later reads may find them unbound serve the next
// iteration, as those made after a use of the name. A read of a name the
// segment does not define goes on to the segment around its block, when
// the backward walk from it goes there: from the first segment of a block.
void Analyzer::settle_later_reads(handle seg, handle statements, long start, long end, size_t from,
                                  const std::vector<object> &bound_at_start, bool first) {
    object defined = nb::borrow(variables_defined_of(seg));
    handle around = first && !open_segments_.empty() ? handle(open_segments_.back().seg) : handle();
    if (around.ptr() && !body_holders_.count(around.ptr())) around = handle();
    std::vector<LaterRead> here;
    size_t kept = from;  // the reads that wait for a segment around this one
    for (size_t i = from; i < later_reads_.size(); ++i) {
        LaterRead &r = later_reads_[i];
        if (r.seg.ptr() == seg.ptr()) {
            if (dict_contains(defined, r.name)) {
                here.push_back(std::move(r));
                continue;
            }
            if (!around.ptr()) continue;
            r.seg = nb::borrow(around);
        }
        if (kept != i) later_reads_[kept] = std::move(r);
        ++kept;
    }
    later_reads_.resize(kept);
    auto holder = body_holders_.find(seg.ptr());
    if (here.empty() || holder == body_holders_.end()) return;

    SurelyBound walk;
    for (const LaterRead &r : here) walk.add_read(r.name, r.node);
    uint64_t s = 0;
    for (const object &name : bound_at_start) s |= walk.bit_of(name);
    for (long i = start; i < end && i < PySequence_Fast_GET_SIZE(statements.ptr()); ++i) {
        object stmt = nb::borrow(PySequence_Fast_GET_ITEM(statements.ptr(), i));
        s = walk.walk(stmt, s);
    }
    const uint64_t unbound = walk.unbound();
    uint64_t settled = 0;
    for (const LaterRead &r : here) {
        const uint64_t bit = walk.bit_of(r.name);
        if (bit && (!(unbound & bit) || (settled & bit))) continue;
        settled |= bit;
        object var = dict_get(defined, r.name);
        if (var.ptr()) loop_carried_.push_back({nb::borrow(seg), std::move(var), holder->second});
    }
}

// A definition made after a use of its name in one segment of a cut loop's
// body, or that a later read of it may miss, serves the next iteration,
// after the loop's suspensions: it moves up to the segment holding the loop
// (whose last statement the loop is).
void Analyzer::move_loop_carried_definitions() {
    std::vector<LoopCarried> pending;
    pending.swap(loop_carried_);
    for (LoopCarried &c : pending) {
        object name = nb::borrow(field(c.var, VarDef::var_name));
        object stored = dict_get(variables_defined_of(c.seg), name);
        if (stored.ptr() != c.var.ptr()) continue;
        if (!segment_is_control_flow(c.holder) || !is_loop_statement(segment_last_statement(c.holder))) continue;
        segment_remove_variable_defined(c.seg, c.var);
        segment_add_variable_use(c.seg, c.var);
        segment_add_variable_defined(c.holder, c.var);
    }
}

}  // namespace zarn::pausemap
