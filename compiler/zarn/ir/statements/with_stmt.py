"""``with`` and ``async with`` statements."""

from __future__ import annotations

from zarn.ir.base import IRNode
from zarn.ir.statements.control import IRStmtBlock, as_block


class IRWithItem(IRNode):
    """One item of a with statement.

    ``optional_var`` is the bound name itself (a string) when the ``as``
    target is a plain name, so that it can key maps of names; any other
    ``as`` target (tuple, attribute, subscript) is the expression node
    ``target``.  Both are None without ``as``.
    """

    node_type = "with_item"
    _child_fields = ("context_expr", "target")

    def __init__(self, context_expr, optional_var=None, target=None, *, source_line=0):
        super().__init__(source_line=source_line)
        self.context_expr = context_expr
        self.optional_var = optional_var
        self.target = target
        self._adopt_children()


class _WithStatement(IRNode):
    _child_fields = ("items", "body")

    def __init__(self, items, body=None, *, source_line=0):
        super().__init__(source_line=source_line)
        self.items = list(items)
        self.body = as_block(body) or IRStmtBlock()
        self._adopt_children()


class IRWith(_WithStatement):
    node_type = "with"


class IRAsyncWith(_WithStatement):
    node_type = "async_with"
