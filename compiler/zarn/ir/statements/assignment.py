"""Assignments and expression statements."""

from __future__ import annotations

from zarn.ir.base import IRNode
from zarn.ir.expressions.basic import IRName


class IRAssign(IRNode):
    """``a = b = value`` (one node, two targets) or ``target: annotation = value``.

    ``name`` is the first target's id when that target is a plain name.  An
    annotation without a value has ``value`` None.
    """

    node_type = "assign"
    _child_fields = ("target_exprs", "annotation", "value")

    def __init__(self, target_exprs, value=None, annotation=None, *, source_line=0):
        target_exprs = list(target_exprs)
        first = target_exprs[0] if target_exprs else None
        super().__init__(name=first.id if isinstance(first, IRName) else None,
                         source_line=source_line)
        self.target_exprs = target_exprs
        self.annotation = annotation
        self.value = value
        self._adopt_children()

    def get_target_expr(self):
        return self.target_exprs[0] if self.target_exprs else None

    def get_target_exprs(self):
        return self.target_exprs


class IRAugAssign(IRNode):
    """``target op= value``; ``op`` is the operator's text, such as "+"."""

    node_type = "aug_assign"
    _child_fields = ("target", "value")

    def __init__(self, target, op, value, *, source_line=0):
        super().__init__(source_line=source_line)
        self.target = target
        self.op = op
        self.value = value
        self._adopt_children()


class IRExprStmt(IRNode):
    node_type = "expr_stmt"
    _child_fields = ("expr",)

    def __init__(self, expr, *, source_line=0):
        super().__init__(source_line=source_line)
        self.expr = expr
        self._adopt_children()
