"""Calls."""

from __future__ import annotations

from zarn.ir.base import IRNode


class IRCall(IRNode):
    """``func(*args, **keywords)``; ``keywords`` holds "keyword" nodes (``arg``, ``value``)."""

    node_type = "call"
    _child_fields = ("func", "args", "keywords")

    def __init__(self, func, args=None, keywords=None, *, source_line=0):
        super().__init__(source_line=source_line)
        self.func = func
        self.args = [] if args is None else list(args)
        self.keywords = [] if keywords is None else list(keywords)
        self._adopt_children()
