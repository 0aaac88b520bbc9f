"""The compiler's intermediate representation.

Every node derives from ``IRNode``.  The rules that hold across the IR:

Tree
    ``get_child_nodes()`` (and ``walk_children()``, the same list) gives a
    node's direct children in source order; ``walk()`` yields the node and
    everything below it, depth-first, a node before its children.  A node's
    constructor makes it the ``parent`` of the children it is given;
    top-level statements have the module as parent, the module has None.
    ``source_line`` is 0 where the source gives no line.

Absent parts
    A part that the source leaves out is None and is not listed among the
    children: ``else_body``, ``orelse`` and ``finalbody`` without an else or
    finally clause, a bare ``return``'s value, a missing annotation or
    default.  A part that is present and holds statements is always an
    ``IRStmtBlock``.  ``IRForRange`` gets ``range``'s defaults filled in:
    ``start`` is the constant 0 and ``step`` the constant 1 when not written.
    Annotations (``annotation``, ``type_annotation``, ``return_type``) are
    ``IRAnnotation`` nodes holding the annotation expression.

Truth and equality
    Every node tests true, an empty ``IRStmtBlock`` included.  Nodes compare
    (``==``, ``!=``) and hash by identity; ``IRGroupNode`` alone compares by
    value (same class and ``name``).

Extension parameters
    ``set_extension_param(key, value)`` stores ``value`` under the string
    ``key``, replacing a stored value; with ``replace_existing=False`` a
    value already stored stays.  ``get_extension_param(key, default=None)``
    gives ``default`` for an absent key, and ``has_extension_param(key)`` is
    true for a stored key even when its value is None.

Symbols
    Each scope node (module, function, method, class, lambda,
    comprehension) owns a ``SymbolTable``.  ``lookup_symbol(name)`` at a node
    starts in the scope the node is evaluated in (a scope node's own scope;
    decorators, parameter defaults and annotations, class bases and a
    comprehension's first iterable belong to the scope around), and follows
    Python's rules: a name bound anywhere in a scope is local to all of it,
    whatever the position; class scopes are not seen from the scopes nested
    in them; ``global`` sends a name to the module, ``nonlocal`` to the
    enclosing function scopes.  The nearest scope that binds the name wins;
    with ``symbol_kinds`` the answer is that scope's symbol of a wanted kind
    (a name bound as a function and then assigned has both), None when it has
    none.  ``IRNode.lookup_symbol(module, name)`` looks up at module level.
"""

from zarn.ir.base import IRNode, get_default_ir_node
from zarn.ir.declarations import (
    IRClassNode,
    IRFunctionNode,
    IRImportAlias,
    IRImportNode,
    IRMethodNode,
    IRParameter,
)
from zarn.ir.expressions import (
    IRAnnotation,
    IRAttribute,
    IRAwait,
    IRBinOp,
    IRCall,
    IRConstant,
    IRDict,
    IRLambda,
    IRList,
    IRName,
    IRSet,
    IRSubscript,
)
from zarn.ir.generic import IRComprehension, IRGenericNode
from zarn.ir.group import IRGroupNode, IRNoneNode
from zarn.ir.module import IRModule
from zarn.ir.statements import (
    IRAssign,
    IRAsyncWith,
    IRAugAssign,
    IRBreak,
    IRContinue,
    IRExceptHandler,
    IRExprStmt,
    IRForEach,
    IRForRange,
    IRGlobal,
    IRIf,
    IRNonlocal,
    IRReturn,
    IRStmtBlock,
    IRTryExcept,
    IRWhile,
    IRWith,
    IRWithItem,
)

__all__ = [
    "IRNode", "get_default_ir_node", "IRModule",
    "IRClassNode", "IRFunctionNode", "IRImportAlias", "IRImportNode", "IRMethodNode",
    "IRParameter",
    "IRAnnotation", "IRAttribute", "IRAwait", "IRBinOp", "IRCall", "IRConstant", "IRDict",
    "IRLambda", "IRList", "IRName", "IRSet", "IRSubscript",
    "IRComprehension", "IRGenericNode", "IRGroupNode", "IRNoneNode",
    "IRAssign", "IRAsyncWith", "IRAugAssign", "IRBreak", "IRContinue", "IRExceptHandler",
    "IRExprStmt", "IRForEach", "IRForRange", "IRGlobal", "IRIf", "IRNonlocal", "IRReturn",
    "IRStmtBlock", "IRTryExcept", "IRWhile", "IRWith", "IRWithItem",
]
