"""The declaration marks that the coroutine state analysis reads.

They are the declaration analysis pass's to write.  While that pass is not
built, the command line, the tests and the benchmark leave them with
``mark_declarations``: a single plain-name assignment declares its target
exactly when the target is the first binding of the name's variable symbol,
and a function's "global_vars" are the names of the ``global`` statements in
its own body.
"""

from zarn.ir import IRAssign, IRGlobal, IRName
from zarn.types.symbol_meta import SymbolKind


def mark_declarations(func):
    """Leaves "is_variable_declaration" and "global_vars" below ``func``."""
    for node in func.walk():
        if not isinstance(node, IRAssign):
            continue
        targets = node.get_target_exprs()
        if len(targets) != 1 or not isinstance(targets[0], IRName):
            continue
        target = targets[0]
        symbol = node.lookup_symbol(target.id, None, [SymbolKind.VARIABLE])
        node.set_extension_param("is_variable_declaration", bool(symbol) and symbol.ir_node is target)
    func.set_extension_param("global_vars", {
        name for node in _own_scope_nodes(func) if isinstance(node, IRGlobal) for name in node.names})
    return func


def _own_scope_nodes(func):
    """Nodes of a function's body outside the scopes nested in it."""
    stack = list(reversed(func.body.get_child_nodes()))
    while stack:
        node = stack.pop()
        yield node
        if not node.creates_scope():
            stack.extend(reversed(node.get_child_nodes()))
