"""Class definitions."""

from __future__ import annotations

from zarn.ir.base import IRNode
from zarn.ir.statements.control import IRStmtBlock, as_block


class IRClassNode(IRNode):
    """``class``; only the body is inside the class scope."""

    node_type = "class"
    scope_kind = "class"
    _child_fields = ("decorators", "type_params", "bases", "keywords", "body")

    def __init__(self, name, bases=None, body=None, *, keywords=None, decorators=None,
                 type_params=None, source_line=0):
        super().__init__(name=name, source_line=source_line)
        self.decorators = [] if decorators is None else list(decorators)
        self.type_params = [] if type_params is None else list(type_params)
        self.bases = [] if bases is None else list(bases)
        self.keywords = [] if keywords is None else list(keywords)
        self.body = as_block(body) or IRStmtBlock()
        self._adopt_children()

    def _encloses(self, child, grandchild):
        return child is self.body
