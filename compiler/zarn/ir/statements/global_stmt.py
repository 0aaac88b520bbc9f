"""``global`` and ``nonlocal`` statements."""

from __future__ import annotations

from zarn.ir.base import IRNode


class IRGlobal(IRNode):
    node_type = "global"

    def __init__(self, names, *, source_line=0):
        super().__init__(source_line=source_line)
        self.names = list(names)


class IRNonlocal(IRNode):
    node_type = "nonlocal"

    def __init__(self, names, *, source_line=0):
        super().__init__(source_line=source_line)
        self.names = list(names)
