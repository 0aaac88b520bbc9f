// zarn.analysis.pausemap: splits an async function into segments at its
// suspension points and decides which variables live in the coroutine state.
#include "analysis/pausemap/pausemap.hpp"

namespace zarn::pausemap {

State *state = nullptr;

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

    struct Name {
        PyObject **slot;
        const char *text;
    };
    const Name names[] = {
        {&s.k_block_type, "block_type"},
        {&s.k_control_flow_node, "control_flow_node"},
        {&s.k_try_block_info, "try_block_info"},
        {&s.k_try_body_segment, "try_body_segment"},
        {&s.k_handler_index, "handler_index"},
        {&s.t_loop, "loop"},
        {&s.t_try, "try"},
        {&s.t_for, "for"},
        {&s.t_while, "while"},
        {&s.t_empty, ""},
        {&s.t_local, "local"},
        {&s.t_header, "header"},
        {&s.t_member, "member"},
        {&s.t_then_body, "then_body"},
        {&s.t_else_body, "else_body"},
        {&s.t_for_body, "for_body"},
        {&s.t_while_body, "while_body"},
        {&s.t_try_body, "try_body"},
        {&s.t_except_handler, "except_handler"},
        {&s.t_else, "else"},
        {&s.t_finally, "finally"},
    };
    for (const Name &n : names) *n.slot = intern(n.text);
}

namespace {

void build(State &s, handle module) {
    import_dependencies(s);
    ir::load();
    define_records(module, s);
    define_functions(s);
    define_analyzer(module, s);
}

}  // namespace
}  // namespace zarn::pausemap

ZARN_MODULE(pausemap, "zarn.analysis.pausemap",
            "Coroutine state analysis: splits an async function into segments at its suspension points and "
            "classifies its variables as \"local\", \"header\" or \"member\".",
            zarn::pausemap::state, zarn::pausemap::build)
