"""Functions, methods and their parameters."""

from __future__ import annotations

from zarn.ir.base import IRNode
from zarn.ir.statements.control import IRStmtBlock, as_block


class IRParameter(IRNode):
    """One parameter.

    ``kind`` is "positional_only", "positional", "var_positional",
    "keyword_only" or "var_keyword".  The annotation and default are
    evaluated in the scope around the function, as in Python.
    """

    node_type = "param"
    _child_fields = ("type_annotation", "default")

    def __init__(self, name, type_annotation=None, default=None, *, kind="positional",
                 source_line=0):
        super().__init__(name=name, source_line=source_line)
        self.type_annotation = type_annotation
        self.default = default
        self.kind = kind
        self._adopt_children()


class _ParameterScope(IRNode):
    """A scope whose parameters and body are inside it and everything else outside."""

    def _encloses(self, child, grandchild):
        if child is self.body:
            return True
        return isinstance(child, IRParameter) and grandchild is None


class IRFunctionNode(_ParameterScope):
    """``def`` or ``async def``.

    ``captured_vars`` lists the names the function reads from enclosing
    function scopes, itself or through nested scopes, in first-seen order.
    """

    node_type = "function"
    scope_kind = "function"
    _child_fields = ("decorators", "type_params", "params", "return_type", "body")

    def __init__(self, name, params=None, body=None, return_type=None, *, is_async=False,
                 decorators=None, type_params=None, captured_vars=None, source_line=0):
        super().__init__(name=name, source_line=source_line)
        self.decorators = [] if decorators is None else list(decorators)
        self.type_params = [] if type_params is None else list(type_params)
        self.params = [] if params is None else list(params)
        self.return_type = return_type
        self.body = as_block(body) or IRStmtBlock()
        self.is_async = is_async
        self.captured_vars = [] if captured_vars is None else list(captured_vars)
        self._adopt_children()


class IRMethodNode(IRFunctionNode):
    """A function defined directly in a class body."""

    node_type = "method"
