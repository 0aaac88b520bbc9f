"""Attribute and subscript access."""

from __future__ import annotations

from zarn.ir.base import IRNode


class IRAttribute(IRNode):
    """``value.attr``; ``attr`` is a string."""

    node_type = "attribute"
    _child_fields = ("value",)

    def __init__(self, value, attr, *, source_line=0):
        super().__init__(source_line=source_line)
        self.value = value
        self.attr = attr
        self._adopt_children()


class IRSubscript(IRNode):
    node_type = "subscript"
    _child_fields = ("value", "slice")

    def __init__(self, value, slice, *, source_line=0):
        super().__init__(source_line=source_line)
        self.value = value
        self.slice = slice
        self._adopt_children()
