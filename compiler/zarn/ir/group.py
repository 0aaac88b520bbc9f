"""Group nodes, which the group merge fuses, and the placeholder it leaves."""

from __future__ import annotations

from zarn.ir.base import IRNode


class IRGroupNode(IRNode):
    """A named group of nodes.

    Unlike other nodes, groups compare by value: two groups are equal when
    they are of the same class and have the same ``name``.
    """

    node_type = "group"
    _child_fields = ("nodes",)

    def __init__(self, name=None, nodes=None, *, source_line=0):
        super().__init__(name=name, source_line=source_line)
        self.nodes = [] if nodes is None else list(nodes)
        self._adopt_children()

    def __eq__(self, other):
        if not isinstance(other, IRGroupNode):
            return NotImplemented
        return type(self) is type(other) and self.name == other.name

    def __hash__(self):
        return hash((type(self), self.name))

    def merge(self, other):
        """Take over ``other``'s nodes, in order, leaving ``other`` empty."""
        moved, other.nodes = other.nodes, []
        for node in moved:
            node.set_parent(self)
        self.nodes.extend(moved)
        return self


class IRNoneNode(IRNode):
    """A placeholder where a node was removed."""

    node_type = "none"
