"""Statement nodes."""

from zarn.ir.statements.assignment import IRAssign, IRAugAssign, IRExprStmt
from zarn.ir.statements.control import (
    IRBreak,
    IRContinue,
    IRExceptHandler,
    IRForEach,
    IRForRange,
    IRIf,
    IRReturn,
    IRStmtBlock,
    IRTryExcept,
    IRWhile,
)
from zarn.ir.statements.global_stmt import IRGlobal, IRNonlocal
from zarn.ir.statements.with_stmt import IRAsyncWith, IRWith, IRWithItem

__all__ = [
    "IRAssign", "IRAugAssign", "IRExprStmt",
    "IRBreak", "IRContinue", "IRExceptHandler", "IRForEach", "IRForRange", "IRIf",
    "IRReturn", "IRStmtBlock", "IRTryExcept", "IRWhile",
    "IRGlobal", "IRNonlocal",
    "IRAsyncWith", "IRWith", "IRWithItem",
]
