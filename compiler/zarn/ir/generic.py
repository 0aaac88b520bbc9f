"""Nodes for constructs the IR has no class of its own for."""

from __future__ import annotations

import keyword

from zarn.ir.base import IRNode


class IRGenericNode(IRNode):
    """A construct kept in the shape of its source syntax.

    ``fields`` gives, in source order, the names of the attributes that the
    node carries: each holds a child node, a list of child nodes (a list of
    statements is an IRStmtBlock), or a plain value such as an operator's
    text, a string or a number.  ``node_type`` names the construct
    ("tuple", "compare", "bool_op", "joined_str", "raise", ...).
    """

    def __init__(self, node_type, fields=(), *, name=None, source_line=0, **values):
        super().__init__(name=name, source_line=source_line)
        self.node_type = node_type
        self.fields = tuple(fields)
        for field in self.fields:
            if field in values:
                setattr(self, field, values[field])
            elif not hasattr(self, field):
                setattr(self, field, None)
        self._adopt_children()

    def __repr__(self):
        label = f" {self.name!r}" if self.name else ""
        return f"<{type(self).__name__} {self.node_type}{label} @{self.source_line}>"

    def get_child_nodes(self):
        lister = _LISTERS.get(self.fields)
        if lister is None:
            lister = _LISTERS[self.fields] = _generic_lister(self.fields)
        return lister(self)


# ``get_child_nodes`` per tuple of fields, unrolled as for the other node
# classes (a generic node's fields may also hold plain values).
_LISTERS = {}


def _generic_lister(fields):
    lines = ["def get_child_nodes(self):", "    children = []"]
    for field in fields:
        plain = field.isidentifier() and not keyword.iskeyword(field)
        read = f"self.{field}" if plain else f"getattr(self, {field!r})"
        lines += [f"    value = {read}",
                  "    if isinstance(value, IRNode):",
                  "        children.append(value)",
                  "    elif isinstance(value, list):",
                  "        children += [item for item in value if isinstance(item, IRNode)]"]
    lines.append("    return children")
    namespace = {"IRNode": IRNode}
    exec("\n".join(lines), namespace)
    return namespace["get_child_nodes"]


class IRComprehension(IRGenericNode):
    """A list, set or dict comprehension or a generator expression: a scope of
    its own, except for the first iterable, evaluated in the scope around it.
    ``generators`` holds "comprehension" nodes (``target``, ``iter``, ``ifs``)."""

    scope_kind = "comprehension"

    def _encloses(self, child, grandchild):
        generators = getattr(self, "generators", None)
        if generators and child is generators[0] and grandchild is not None:
            return grandchild is not child.iter
        return True
