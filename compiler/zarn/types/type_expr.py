"""Reading the type an annotation expression denotes."""

from __future__ import annotations

from zarn.types.symbol_meta import TypeInfo

ANY = TypeInfo("Any")


def type_from_expr(node):
    """The ``TypeInfo`` an annotation (or its expression) denotes; None for None.

    Names and dotted names give their text, subscripts their arguments,
    ``X | Y`` a "Union", string constants the forward reference as written;
    any other expression gives "Any".
    """
    if node is None:
        return None
    kind = node.node_type
    if kind == "annotation":
        return type_from_expr(node.expr)
    if kind == "name":
        return TypeInfo(node.id)
    if kind == "attribute":
        dotted = _dotted(node)
        return TypeInfo(dotted) if dotted else ANY
    if kind == "constant":
        if node.value is None:
            return TypeInfo("None")
        if isinstance(node.value, str):
            return TypeInfo(node.value)
        return ANY
    if kind == "subscript":
        base = type_from_expr(node.value)
        items = node.slice.elts if node.slice.node_type == "tuple" else [node.slice]
        return TypeInfo(base.name, [type_from_expr(item) for item in items])
    if kind in ("list", "tuple"):
        return TypeInfo(kind, [type_from_expr(item) for item in node.elts])
    if kind == "bin_op" and node.op == "|":
        members = []
        for side in (node.left, node.right):
            side_type = type_from_expr(side)
            members.extend(side_type.args if side_type.name == "Union" else [side_type])
        return TypeInfo("Union", members)
    return ANY


def _dotted(node):
    parts = []
    while node.node_type == "attribute":
        parts.append(node.attr)
        node = node.value
    if node.node_type != "name":
        return None
    parts.append(node.id)
    return ".".join(reversed(parts))
