"""Lambda expressions."""

from __future__ import annotations

from zarn.ir.declarations.function import _ParameterScope


class IRLambda(_ParameterScope):
    """``lambda params: body``; ``body`` is an expression.

    ``captured_vars`` as for functions.
    """

    node_type = "lambda"
    scope_kind = "lambda"
    _child_fields = ("params", "body")

    def __init__(self, params=None, body=None, *, captured_vars=None, source_line=0):
        super().__init__(source_line=source_line)
        self.params = [] if params is None else list(params)
        self.body = body
        self.captured_vars = [] if captured_vars is None else list(captured_vars)
        self._adopt_children()
