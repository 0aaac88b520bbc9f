"""The type-inference engine: a small, local one.

``infer_type(node, context)`` answers from what the node itself shows:
constants their Python type, names their symbol's type, calls of known
functions their declared return type and calls of classes the class,
assignments their annotation or their value's type, parameters their
annotation.  Anything else is None (unknown).
"""

from __future__ import annotations

from dataclasses import dataclass, field
from enum import Enum
from typing import Any

from zarn.ir.declarations.function import IRParameter
from zarn.ir.expressions import IRCall, IRConstant, IRName
from zarn.ir.statements.assignment import IRAssign
from zarn.types.symbol_meta import SymbolKind, TypeInfo
from zarn.types.type_expr import type_from_expr

_CONSTANT_TYPES = (bool, int, float, complex, str, bytes)


class InferenceMode(Enum):
    LOCAL = "local"


@dataclass(kw_only=True)
class InferenceContext:
    """What the engine knows about where it is inferring."""

    mode: InferenceMode = InferenceMode.LOCAL
    error_messages: list[str] = field(default_factory=list)
    current_class_type: Any = None
    infer_stack: list = field(default_factory=list)
    compiler: Any = None
    expected_type: Any = None
    current_function: Any = None


def infer_type(node, context):
    if isinstance(node, IRConstant):
        value = node.value
        if value is None:
            return TypeInfo("None")
        if type(value) in _CONSTANT_TYPES:
            return TypeInfo(type(value).__name__)
        return None
    if isinstance(node, IRName):
        symbol = node.lookup_symbol(node.id)
        return symbol.type_info if symbol is not None else None
    if isinstance(node, IRCall):
        return _call_type(node)
    if isinstance(node, IRAssign):
        if node.annotation is not None:
            return type_from_expr(node.annotation)
        return infer_type(node.value, context) if node.value is not None else None
    if isinstance(node, IRParameter):
        return type_from_expr(node.type_annotation)
    return None


def _call_type(call):
    if not isinstance(call.func, IRName):
        return None
    symbol = call.lookup_symbol(call.func.id)
    if symbol is None:
        return None
    if symbol.kind is SymbolKind.CLASS:
        return TypeInfo(symbol.name)
    if symbol.kind is SymbolKind.FUNCTION and symbol.signatures:
        return symbol.signatures[0].return_type
    return None
