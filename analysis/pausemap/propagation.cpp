// Definition propagation, hoisting, and the path search of a use.
#include <unordered_set>

#include "analysis/pausemap/analyzer.hpp"

namespace zarn::pausemap {
namespace {

// Lets Ctrl-C stop a long walk.
void check_signals() {
    if (PyErr_CheckSignals() < 0) throw_py();
}

// Makes the definitions of `seg` and of its subtree known to every segment
// that encloses them, without shadowing a segment's own definitions. The
// segments met are added to `tree`, in pre-order, when it is given.
void propagate_recursive(handle seg, SeenSegments &seen, std::vector<object> *tree) {
    RecursionGuard guard(kWhere);
    seen.enter(seg);
    if (tree) tree->push_back(nb::borrow(seg));
    object definitions =
        steal_or_throw(PyDict_Values(variables_defined_of(seg).ptr()));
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
            if (!dict_contains(variables_defined_of(up), name) &&
                !dict_contains(sub_defined, name))
                dict_set(sub_defined, name, var);
        }
    });
    for_each_sub_segment(seg, [&](handle sub) { propagate_recursive(sub, seen, tree); });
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

// Whether `from` reaches `to` by parent links alone, the first segment of its
// block at every level on the way.
bool first_below(handle from, handle to) {
    LinkChain chain;
    for (object s = nb::borrow(from); !is_none(s); s = nb::borrow(field(s, Seg::parent))) {
        chain.step(as_segment(s, "Segment.parent"));
        if (s.ptr() == to.ptr()) return true;
        if (!is_none(field(s, Seg::prev_segment))) return false;
    }
    return false;
}

}  // namespace

void propagate_variable_definitions(handle segments, std::vector<object> *tree) {
    if (!is_exact_list(segments)) throw_type_error("segments must be a list");
    SeenSegments seen;
    for_each_item(segments, [&](handle seg) { propagate_recursive(as_segment(seg, "segments item"), seen, tree); });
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

namespace {

// The reach of a walk for `name`: bounded by the index when there is one.
struct WalkLimit {
    WalkLimit(const WalkIndex *index, handle name) : bounded(index != nullptr) {
        if (index) reach = index->reach(name);
    }
    bool past(handle seg) const { return bounded && reach.past(seg); }

    bool bounded;
    WalkIndex::Reach reach;
};

}  // namespace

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
    // Those hoisted to a use that comes first in a loop's iteration.
    move_loop_carried_definitions();
    SeenSegments promoted;
    for_each_item(segments, [&](handle seg) {
        make_variable_promotions(as_segment(seg, "segments item"), info, walks, promoted);
    });
    object records = steal_or_throw(
        PyDict_Values(dict_field(info, Info::variable_promotions, "PausemapInfo.variable_promotions").ptr()));
    for_each_item(records, [&](handle record) { update_promotion_type(record, entries_); });
}

void Analyzer::adjust_variable_definitions(handle seg, const WalkIndex *index, SeenSegments &seen) {
    RecursionGuard guard(kWhere);
    seen.enter(seg);
    // Hoisting can remove a use from `seg` itself: walk a snapshot of names.
    object names = steal_or_throw(PyDict_Keys(variables_used_of(seg).ptr()));
    for_each_item(names, [&](handle name) { adjust_variable_definition(name, seg, index); });
    for_each_sub_segment(seg, [&](handle sub) { adjust_variable_definitions(sub, index, seen); });
}

void Analyzer::adjust_variable_definition(handle name, handle seg, const WalkIndex *index) {
    const WalkLimit limit(index, name);
    LinkChain chain;
    bool by_parents = true;  // the walk has gone up from the use's segment only
    for (object c = nb::borrow(seg); !is_none(c); by_parents = by_parents && is_none(field(c, Seg::prev_segment)),
                c = walk_back(c)) {
        chain.step(c);
        if (limit.past(c)) return;
        if (dict_contains(variables_defined_of(c), name)) return;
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
        // Hoisted into the use's segment or one above it, from a block
        // entered from there: in a cut loop's body, the use comes first in
        // the iteration or on another path, and may read the value of the
        // iteration before.
        if (by_parents && !body_holders_.empty() && first_below(owner, c)) {
            auto holder = body_holders_.find(c.ptr());
            if (holder != body_holders_.end()) loop_carried_.push_back({c, var, holder->second});
        }
        return;
    }
}

object find_variable_path(handle name, handle seg, const WalkIndex *index) {
    if (!is_str(name)) throw_type_error("var_name must be a string, not %.100s", Py_TYPE(name.ptr())->tp_name);
    const WalkLimit limit(index, name);
    object path = state->VariablePath.make();
    object chain = nb::borrow(list_field(path, Path::segments, "VariablePath.segments"));
    LinkChain links;
    for (object c = nb::borrow(as_segment(seg, "seg")); !is_none(c); c = walk_back(c)) {
        links.step(c);
        if (limit.past(c)) return none();
        list_append(chain, c);
        if (dict_contains(variables_defined_of(c), name)) {
            if (PyList_Reverse(chain.ptr()) < 0) throw_py();
            return path;
        }
    }
    return none();
}

}  // namespace zarn::pausemap
