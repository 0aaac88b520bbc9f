// The IR vocabulary every module speaks: the compiler's IR classes, the kind
// of a node decided once in C++, and the interned attribute, method and
// extension-parameter names.
//
// A `switch` on the kind sees the most specific class only: a case for a
// class lists its vocabulary subclasses too (IRMethodNode beside
// IRFunctionNode, IRComprehension beside IRGenericNode).
//
// `ir::load(imports)` imports the IR classes; a module calls it once, after
// its own load-time imports. A node's kind is
// looked up once per Python type and cached: a walk then dispatches with one
// `switch (ir::kind_of(node))`, and `ir::is(node, Kind::X)` keeps
// class-membership semantics (a node of a subclass passes its base's test).
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "common/containers.hpp"
#include "common/pyutil.hpp"

namespace zarn {
class ModuleExports;
}

namespace zarn::ir {

// Every IR class a module tests for, with the module it is defined in.
#define ZARN_IR_CLASSES(X)                               \
    X(IRNode, "zarn.ir.base")                            \
    X(IRModule, "zarn.ir.module")                        \
    X(IRFunctionNode, "zarn.ir.declarations")            \
    X(IRMethodNode, "zarn.ir.declarations")              \
    X(IRClassNode, "zarn.ir.declarations")               \
    X(IRImportNode, "zarn.ir.declarations")              \
    X(IRImportAlias, "zarn.ir.declarations")             \
    X(IRParameter, "zarn.ir.declarations")               \
    X(IRName, "zarn.ir.expressions")                     \
    X(IRConstant, "zarn.ir.expressions")                 \
    X(IRAwait, "zarn.ir.expressions")                    \
    X(IRCall, "zarn.ir.expressions")                     \
    X(IRAttribute, "zarn.ir.expressions")                \
    X(IRSubscript, "zarn.ir.expressions")                \
    X(IRList, "zarn.ir.expressions")                     \
    X(IRDict, "zarn.ir.expressions")                     \
    X(IRSet, "zarn.ir.expressions")                      \
    X(IRLambda, "zarn.ir.expressions")                   \
    X(IRBinOp, "zarn.ir.expressions")                    \
    X(IRAnnotation, "zarn.ir.expressions")               \
    X(IRAssign, "zarn.ir.statements")                    \
    X(IRAugAssign, "zarn.ir.statements")                 \
    X(IRExprStmt, "zarn.ir.statements")                  \
    X(IRStmtBlock, "zarn.ir.statements")                 \
    X(IRIf, "zarn.ir.statements")                        \
    X(IRWhile, "zarn.ir.statements")                     \
    X(IRForEach, "zarn.ir.statements")                   \
    X(IRForRange, "zarn.ir.statements")                  \
    X(IRTryExcept, "zarn.ir.statements")                 \
    X(IRExceptHandler, "zarn.ir.statements")             \
    X(IRReturn, "zarn.ir.statements")                    \
    X(IRBreak, "zarn.ir.statements")                     \
    X(IRContinue, "zarn.ir.statements")                  \
    X(IRGlobal, "zarn.ir.statements")                    \
    X(IRNonlocal, "zarn.ir.statements")                  \
    X(IRWith, "zarn.ir.statements")                      \
    X(IRAsyncWith, "zarn.ir.statements")                 \
    X(IRWithItem, "zarn.ir.statements")                  \
    X(IRGenericNode, "zarn.ir")                          \
    X(IRComprehension, "zarn.ir")                        \
    X(IRGroupNode, "zarn.ir")                            \
    X(IRNoneNode, "zarn.ir")

enum class Kind : std::uint8_t {
#define ZARN_IR_KIND(cls, module) cls,
    ZARN_IR_CLASSES(ZARN_IR_KIND)
#undef ZARN_IR_KIND
        Count,
    // Not an IR node at all (None, a record, any other object).
    Other = Count,
};
constexpr size_t kKindCount = static_cast<size_t>(Kind::Count);
static_assert(kKindCount <= 64, "the kind masks are 64 bits wide");

// Imports the IR classes (once per module image), then raises ImportError
// unless every IR class among the module's load-time `imports` is the
// vocabulary's own: the module tests its nodes by kind, and `is(node, k)` is
// isinstance of the class it binds only then.
void load(const ModuleExports &imports);

// The class object of a kind (borrowed; it lives for the process), or null
// where the IR offers no such class.
PyObject *cls(Kind k);

// What one Python type is, as far as the vocabulary goes.
struct TypeKind {
    std::uint64_t mask = 0;  // bit k: the type is (a subclass of) class k
    Kind kind = Kind::Other;  // the most specific class of the vocabulary it derives from
};
const TypeKind &type_kind(PyTypeObject *type);

inline Kind kind_of(handle node) {
    return node.ptr() ? type_kind(Py_TYPE(node.ptr())).kind : Kind::Other;
}
inline bool is(handle node, Kind k) {
    return node.ptr() && (type_kind(Py_TYPE(node.ptr())).mask >> static_cast<unsigned>(k) & 1u);
}

// isinstance(node, cls) for a class object obtained at run time (a call-time
// import), where `k` is the vocabulary's name for it: decided by the kind
// cache while `cls` is the vocabulary's own class.
bool isa(handle node, handle cls, Kind k);

// Interned names of IR members and services, of the extension parameters
// that cross modules, and of the container methods several modules call.
// `name::X` is the string "X".
#define ZARN_IR_NAMES(X)                                                                                        \
    X(statements) X(value) X(expr) X(body) X(then_body) X(else_body) X(handlers) X(orelse) X(finalbody)     \
    X(target) X(id) X(var) X(iter_expr) X(start) X(end) X(step) X(test) X(get_target_expr)                 \
    X(get_target_exprs) X(target_exprs) X(annotation) X(get_extension_param) X(set_extension_param)        \
    X(has_extension_param) X(walk_children) X(get_child_nodes) X(walk) X(lookup_symbol) X(ir_node)          \
    X(type_info) X(set_type_info) X(signatures) X(param_types) X(kind) X(parent) X(source_line) X(name) X(node)   \
    X(node_type) X(creates_scope) X(set_parent) X(is_async) X(captured_vars) X(params) X(return_type)       \
    X(type_annotation) X(func) X(args) X(names) X(items) X(optional_var) X(nodes) X(merge)                  \
    X(module_full_name) X(resolve_import) X(compiler) X(symbol_kinds) X(replace_existing) X(config)         \
    X(VARIABLE) X(PARAMETER) X(CLASS) X(inferred_type) X(inferred_return_type) X(has_await)                 \
    X(has_await_expressions) X(await_chain_info) X(needs_io_context) X(is_variable_declaration)             \
    X(target_declarations) X(global_vars) X(nonlocal_vars) X(is_simple_non_capturing) X(pausemap)           \
    X(dataflow) X(storage_mode) X(append) X(get) X(clear)                                   \
    X(function) X(method) X(yield) X(if_exp) X(bool_op) X(named_expr) X(load) X(ctx)

namespace name {
#define ZARN_IR_NAME(n) extern PyObject *n;
ZARN_IR_NAMES(ZARN_IR_NAME)
#undef ZARN_IR_NAME
}  // namespace name

// node.get_child_nodes() as a list or tuple (no copy for a list).
object children(handle node);

// Calls f(child) on every present child of `node`, in order, holding the
// child while f runs.
template <typename F>
void for_each_child(handle node, F &&f) {
    object seq = children(node);
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
        object child = nb::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), i));
        if (!is_none(child)) f(handle(child));
    }
}

// A climb of parent links or a walk of child lists meets a node again only
// where the IR is malformed: a chain of parents that loops, or a node that
// lies below itself. Both raise ValueError instead of running for ever.
// Each costs one pointer comparison per node (Brent's method: a loop is
// found within twice its length and its lead-in).

[[noreturn]] void throw_parent_loop(handle node);

// Follows one climb: step() with every node the climb reaches, in order.
using ParentChain = LoopCheck<throw_parent_loop>;

// The nodes from a walk's root down to the node being visited.
class WalkPath {
public:
    // Enters `node` one level below the deepest node entered.
    void enter(handle node) {
        const size_t depth = nodes_.size();
        if (depth && node.ptr() == nodes_[std::bit_floor(depth) - 1].ptr()) throw_below_itself(node);
        nodes_.push_back(nb::borrow(node));
    }
    void leave() { nodes_.pop_back(); }
    // Leaves every node deeper than `depth` levels (for a walk that keeps
    // its pending nodes on a stack of its own).
    void leave_to(size_t depth) { nodes_.resize(depth); }

    // Enters a node for the lifetime of the step.
    class Step {
    public:
        Step(WalkPath &path, handle node) : path_(path) { path.enter(node); }
        ~Step() { path_.leave(); }
        Step(const Step &) = delete;
        Step &operator=(const Step &) = delete;

    private:
        WalkPath &path_;
    };

private:
    [[noreturn]] static void throw_below_itself(handle node);
    std::vector<object> nodes_;
};

// Extension parameters of a node, through the node's own methods.
inline object get_param(handle node, PyObject *key, handle fallback) {
    return call_method(node, name::get_extension_param, {key, fallback});
}
// get_extension_param(key) with the store's own default.
inline object get_param(handle node, PyObject *key) {
    return call_method(node, name::get_extension_param, {key});
}
inline void set_param(handle node, PyObject *key, handle value) {
    call_method(node, name::set_extension_param, {key, value});
}
// set_extension_param(key, value, replace_existing=False).
void set_param_keep(handle node, PyObject *key, handle value);
inline bool has_param(handle node, PyObject *key) {
    return truthy(call_method(node, name::has_extension_param, {key}));
}

// Suspension points of a coroutine's own code.
// Whether a comprehension has an async for.
bool has_async_generator(handle comprehension);
// A yield expression (kept in the shape of its syntax).
bool is_yield(handle node);
// Whether a `node_type` is that of a function or a method.
inline bool is_function_type(handle node_type) {
    return equals_str(node_type, name::function) || equals_str(node_type, name::method);
}

// The value of a statement that suspends where it stands: an await or a yield.
inline bool is_suspension_value(handle node) {
    return is(node, Kind::IRAwait) || is_yield(node);
}
// Whether a suspension lies in `node` or below it: an await, an async for
// step, an async with, an async comprehension, a yield; the bodies of nested
// defs, lambdas and classes are left out. `where` names the walk in a
// RecursionError.
bool suspends(handle node, const char *where);

}  // namespace zarn::ir
