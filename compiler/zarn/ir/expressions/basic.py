"""Names, constants, binary operations and annotations."""

from __future__ import annotations

from zarn.ir.base import IRNode


class IRName(IRNode):
    """A plain name; ``ctx`` is "load", "store" or "del"."""

    node_type = "name"

    def __init__(self, id, ctx="load", *, source_line=0):
        super().__init__(name=id, source_line=source_line)
        self.id = id
        self.ctx = ctx


class IRConstant(IRNode):
    node_type = "constant"

    def __init__(self, value, *, source_line=0):
        super().__init__(source_line=source_line)
        self.value = value


class IRBinOp(IRNode):
    """``left op right``; ``op`` is the operator's text, such as "+"."""

    node_type = "bin_op"
    _child_fields = ("left", "right")

    def __init__(self, left, op, right, *, source_line=0):
        super().__init__(source_line=source_line)
        self.left = left
        self.op = op
        self.right = right
        self._adopt_children()


class IRAnnotation(IRNode):
    """A type annotation; ``expr`` is the annotation expression."""

    node_type = "annotation"
    _child_fields = ("expr",)

    def __init__(self, expr, *, source_line=0):
        super().__init__(source_line=source_line)
        self.expr = expr
        self._adopt_children()
