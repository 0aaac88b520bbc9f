"""Await expressions."""

from __future__ import annotations

from zarn.ir.base import IRNode


class IRAwait(IRNode):
    node_type = "await"
    _child_fields = ("value",)

    def __init__(self, value, *, source_line=0):
        super().__init__(source_line=source_line)
        self.value = value
        self._adopt_children()
