// zarn.analysis.pausemap: splits an async function into segments at its
// suspension points and decides which variables live in the coroutine state.
#include "analysis/pausemap/pausemap.hpp"

namespace zarn::pausemap {

// Loads the module: the macro at the end names the build function, which fills one State with
// imported classes, interned names and the module's own definitions. The rest of the analysis
// reaches these through this global pointer, for instance when as_segment checks a record's class.
// Nothing here analyses code, but the analysis depends on the slots being filled first.
State *state = nullptr;
const char *const kWhere = " in the coroutine state analysis";

// Each pair gives an attribute name and the State slot that receives it. Names are bound in the
// module in import order, so moving a call also moves its names.
void import_dependencies(State &s) {
    s.import_from("zarn.ir", {{"IRAugAssign", &s.IRAugAssign}});
    s.import_from("zarn.ir.base", {{"IRNode", &s.IRNode}, {"get_default_ir_node", &s.get_default_ir_node}});
    s.import_from("zarn.ir.statements",
                {{"IRIf", &s.IRIf},
                 {"IRForRange", &s.IRForRange},
                 {"IRForEach", &s.IRForEach},
                 {"IRWhile", &s.IRWhile},
                 {"IRTryExcept", &s.IRTryExcept},
                 {"IRAssign", &s.IRAssign},
                 {"IRExprStmt", &s.IRExprStmt}});
    s.import_from("zarn.ir.statements", {{"IRStmtBlock", &s.IRStmtBlock}});
    s.import_from("zarn.ir.statements.control",
                {{"IRReturn", &s.IRReturn}, {"IRBreak", &s.IRBreak}, {"IRContinue", &s.IRContinue}});
    s.import_from("zarn.ir.declarations.function", {{"IRFunctionNode", &s.IRFunctionNode}});
    s.import_from("zarn.ir.expressions.await_expr", {{"IRAwait", &s.IRAwait}});
    s.import_from("zarn.ir.expressions.basic", {{"IRName", &s.IRName}});
    s.import_from("zarn.types.symbol_meta",
                {{"Symbol", &s.Symbol}, {"TypeInfo", &s.TypeInfo}, {"SymbolKind", &s.SymbolKind}});

    // Keeps the slot's address rather than its value, so that the loop below can write into the
    // State.
    struct Name {
        PyObject **slot;
        const char *text;
    };
    const Name names[] = {
        {&s.s_block_type, "block_type"},
        {&s.s_control_flow_node, "control_flow_node"},
        {&s.s_try_block_info, "try_block_info"},
        {&s.s_try_body_segment, "try_body_segment"},
        {&s.s_handler_index, "handler_index"},
        {&s.s_loop, "loop"},
        {&s.s_try, "try"},
        {&s.s_for, "for"},
        {&s.s_while, "while"},
        {&s.s_empty, ""},
        {&s.s_local, "local"},
        {&s.s_header, "header"},
        {&s.s_member, "member"},
        {&s.s_then_body, "then_body"},
        {&s.s_else_body, "else_body"},
        {&s.s_for_body, "for_body"},
        {&s.s_while_body, "while_body"},
        {&s.s_try_body, "try_body"},
        {&s.s_except_handler, "except_handler"},
        {&s.s_else, "else"},
        {&s.s_finally, "finally"},
    };
    // Only slots listed in the table are filled, so a new fixed string needs both a State field
    // and an entry above.
    for (const Name &n : names) *n.slot = intern(n.text);
}

namespace {

// Imports run first, so their slots and the interned names are set before the later steps, which
// may use them.
void build(State &s, handle module) {
    import_dependencies(s);
    ir::load(s);
    define_records(module, s);
    define_functions(s);
    define_analyzer(module, s);
}

}  // namespace
}  // namespace zarn::pausemap

// Stands outside the namespace, hence the qualified names; build is still reachable because its
// unnamed namespace belongs to this same translation unit.
ZARN_MODULE(pausemap, "zarn.analysis.pausemap",
            "Coroutine state analysis: splits an async function into segments at its suspension points and "
            "classifies its variables as \"local\", \"header\" or \"member\".",
            zarn::pausemap::state, zarn::pausemap::build)
