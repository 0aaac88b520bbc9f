"""Symbols and the type objects they carry."""

from __future__ import annotations

from dataclasses import dataclass, field
from enum import Enum


class SymbolKind(Enum):
    """What a name is bound to; a name has one symbol per kind it is bound with in its scope."""

    VARIABLE = "variable"
    PARAMETER = "parameter"
    CLASS = "class"
    FUNCTION = "function"
    IMPORT = "import"


@dataclass(frozen=True)
class TypeInfo:
    """A type as written in an annotation: a name and its type arguments.

    ``list[int]`` is ``TypeInfo("list", (TypeInfo("int"),))``.  Type objects
    are values: equal names and arguments make equal types.
    """

    name: str | None = None
    args: tuple[TypeInfo, ...] = ()

    def __post_init__(self):
        object.__setattr__(self, "args", tuple(self.args))

    def __str__(self):
        if not self.args:
            return str(self.name)
        return f"{self.name}[{', '.join(map(str, self.args))}]"


@dataclass
class Signature:
    """The declared parameter types of one definition of a function.

    Every parameter has an entry; an unannotated one is ``TypeInfo("Any")``.
    """

    param_types: list[TypeInfo] = field(default_factory=list)
    return_type: TypeInfo | None = None


class Symbol:
    """A name bound in one scope.

    ``ir_node`` is the node of the first binding of the symbol's kind in source order: the target
    ``IRName`` of an assignment or loop, the ``IRParameter``, the function or
    class node, the import alias, the except handler or the with item.
    """

    def __init__(self, name, kind, ir_node=None, type_info=None, signatures=None):
        self.name = name
        self.kind = kind
        self.ir_node = ir_node
        self.type_info = type_info
        self.signatures = [] if signatures is None else signatures

    def set_type_info(self, type_info):
        self.type_info = type_info

    def __repr__(self):
        return f"Symbol({self.name!r}, {self.kind.name})"
