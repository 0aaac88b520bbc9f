"""Records of the data-flow analysis: definitions, uses, escapes, closure usages."""

from __future__ import annotations

from dataclasses import dataclass, field
from enum import Enum
from typing import Any


class UseType(Enum):
    """How a use of a variable employs its value; the value opens an escape reason."""

    ASSIGNMENT = "assignment"
    CALL = "call"
    CONTAINER = "container"
    PARAMETER = "parameter"
    RETURN = "return"
    OTHER = "other"


@dataclass(eq=False, kw_only=True, slots=True)
class Definition:
    """An assignment to a plain name, in one top-level statement of a function."""

    var_name: str
    node: Any
    statement: Any
    stmt_index: Any


@dataclass(eq=False, kw_only=True, slots=True)
class Use:
    """A read of a plain name, in one top-level statement of a function."""

    var_name: str
    node: Any
    statement: Any
    stmt_index: Any
    use_type: UseType


@dataclass(eq=False, slots=True)
class EscapeInfo:
    """Whether a variable escapes; ``escape_sites`` holds the use that decided it."""

    escapes: bool = False
    reason: str = ""
    escape_sites: list = field(default_factory=list)


@dataclass(eq=False, slots=True)
class ClosureVariableUsage:
    """How a closure uses one captured variable; ``is_parameter`` stays None
    when the name was not found at the enclosing function."""

    is_parameter: bool | None = None


class DataFlowInfo:
    """Per function: definitions and uses by variable name, in filing order,
    and the escape decision of each used variable."""

    __slots__ = ("definitions", "uses", "escape_info", "__weakref__")

    def __init__(self):
        self.definitions: dict[str, list[Definition]] = {}
        self.uses: dict[str, list[Use]] = {}
        self.escape_info: dict[str, EscapeInfo] = {}

    def add_definition(self, var_name, definition):
        self.definitions.setdefault(var_name, []).append(definition)

    def add_use(self, var_name, use):
        self.uses.setdefault(var_name, []).append(use)

    def variable_escapes(self, var_name):
        """True when the variable's ``escape_info`` entry says so; false without one."""
        info = self.escape_info.get(var_name)
        return info is not None and bool(info.escapes)
