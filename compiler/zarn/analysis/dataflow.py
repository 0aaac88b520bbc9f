"""Records of the data-flow analysis: definitions, uses, escapes, closure usages."""

from __future__ import annotations

from dataclasses import dataclass, field
from enum import Enum
from typing import Any


class UseType(Enum):
    """How a use of a variable employs its value."""

    ASSIGNMENT = "assignment"
    CALL = "call"
    CONTAINER = "container"
    PARAMETER = "parameter"
    RETURN = "return"
    OTHER = "other"


@dataclass(eq=False)
class Definition:
    var_name: str
    node: Any = None
    statement: Any = None
    stmt_index: int = 0


@dataclass(eq=False)
class Use:
    var_name: str
    node: Any = None
    statement: Any = None
    stmt_index: int = 0
    use_type: UseType = UseType.OTHER


@dataclass(eq=False)
class EscapeInfo:
    escapes: bool = False
    reason: str = ""
    escape_sites: list = field(default_factory=list)


@dataclass(eq=False)
class ClosureVariableUsage:
    is_parameter: bool = False


class DataFlowInfo:
    """Per function: definitions and uses by variable name, in filing order,
    and the escape decision of each used variable."""

    def __init__(self):
        self.definitions: dict[str, list[Definition]] = {}
        self.uses: dict[str, list[Use]] = {}
        self.escape_info: dict[str, EscapeInfo] = {}

    def add_definition(self, var_name, definition):
        self.definitions.setdefault(var_name, []).append(definition)

    def add_use(self, var_name, use):
        self.uses.setdefault(var_name, []).append(use)

    def variable_escapes(self, var_name):
        info = self.escape_info.get(var_name)
        return bool(info is not None and info.escapes)
