"""Expression nodes."""

from zarn.ir.expressions.access import IRAttribute, IRSubscript
from zarn.ir.expressions.await_expr import IRAwait
from zarn.ir.expressions.basic import IRAnnotation, IRBinOp, IRConstant, IRName
from zarn.ir.expressions.call import IRCall
from zarn.ir.expressions.lambda_expr import IRLambda
from zarn.ir.expressions.literals import IRDict, IRList, IRSet

__all__ = ["IRAttribute", "IRSubscript", "IRAwait", "IRAnnotation", "IRBinOp", "IRConstant",
           "IRName", "IRCall", "IRLambda", "IRDict", "IRList", "IRSet"]
