"""List, dict and set displays."""

from __future__ import annotations

from zarn.ir.base import IRNode


class _Display(IRNode):
    _child_fields = ("elts",)

    def __init__(self, elts=None, *, source_line=0):
        super().__init__(source_line=source_line)
        self.elts = [] if elts is None else list(elts)
        self._adopt_children()


class IRList(_Display):
    node_type = "list"


class IRSet(_Display):
    node_type = "set"


class IRDict(IRNode):
    """``{k: v, **d}``: ``keys`` and ``values`` in pairs, a None key for ``**d``."""

    node_type = "dict"

    def __init__(self, keys=None, values=None, *, source_line=0):
        super().__init__(source_line=source_line)
        self.keys = [] if keys is None else list(keys)
        self.values = [] if values is None else list(values)
        self._adopt_children()

    def get_child_nodes(self):
        children = []
        for key, value in zip(self.keys, self.values, strict=True):
            if key is not None:
                children.append(key)
            if value is not None:
                children.append(value)
        return children
