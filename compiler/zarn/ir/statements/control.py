"""Statement blocks and control-flow statements."""

from __future__ import annotations

from zarn.ir.base import IRNode


class IRStmtBlock(IRNode):
    """A sequence of statements; true even when empty, like every node."""

    node_type = "block"
    _child_fields = ("statements",)

    def __init__(self, statements=None, *, source_line=0):
        super().__init__(source_line=source_line)
        self.statements = [] if statements is None else list(statements)
        self._adopt_children()


def as_block(body):
    """A body given as a list of statements becomes a block; None stays None."""
    if body is None or isinstance(body, IRStmtBlock):
        return body
    return IRStmtBlock(body)


class IRIf(IRNode):
    """``if``; an ``elif`` is an IRIf standing alone in ``else_body``."""

    node_type = "if"
    _child_fields = ("test", "then_body", "else_body")

    def __init__(self, test, then_body=None, else_body=None, *, source_line=0):
        super().__init__(source_line=source_line)
        self.test = test
        self.then_body = as_block(then_body) or IRStmtBlock()
        self.else_body = as_block(else_body)
        self._adopt_children()


class IRWhile(IRNode):
    node_type = "while"
    _child_fields = ("test", "body", "orelse")

    def __init__(self, test, body=None, orelse=None, *, source_line=0):
        super().__init__(source_line=source_line)
        self.test = test
        self.body = as_block(body) or IRStmtBlock()
        self.orelse = as_block(orelse)
        self._adopt_children()


class IRForEach(IRNode):
    """``for`` (or ``async for``) over anything but a direct ``range(...)`` call."""

    node_type = "for_each"
    _child_fields = ("var", "iter_expr", "body", "orelse")

    def __init__(self, var, iter_expr, body=None, orelse=None, *, is_async=False, source_line=0):
        super().__init__(source_line=source_line)
        self.var = var
        self.iter_expr = iter_expr
        self.body = as_block(body) or IRStmtBlock()
        self.orelse = as_block(orelse)
        self.is_async = is_async
        self._adopt_children()


class IRForRange(IRNode):
    """``for NAME in range(...)``; ``var`` is the loop's IRName.

    The front end fills in the defaults of ``range``: ``start`` 0 and ``step`` 1.
    """

    node_type = "for_range"
    _child_fields = ("var", "start", "end", "step", "body", "orelse")

    def __init__(self, var, start, end, step, body=None, orelse=None, *, source_line=0):
        super().__init__(source_line=source_line)
        self.var = var
        self.start = start
        self.end = end
        self.step = step
        self.body = as_block(body) or IRStmtBlock()
        self.orelse = as_block(orelse)
        self._adopt_children()


class IRExceptHandler(IRNode):
    """One ``except`` clause; ``name`` is the ``as`` name or None."""

    node_type = "except_handler"
    _child_fields = ("type", "body")

    def __init__(self, type=None, name=None, body=None, *, source_line=0):
        super().__init__(name=name, source_line=source_line)
        self.type = type
        self.body = as_block(body) or IRStmtBlock()
        self._adopt_children()


class IRTryExcept(IRNode):
    """``try`` (``is_star`` for ``try``/``except*``); absent parts are None."""

    node_type = "try"
    _child_fields = ("body", "handlers", "orelse", "finalbody")

    def __init__(self, body=None, handlers=None, orelse=None, finalbody=None, *,
                 is_star=False, source_line=0):
        super().__init__(source_line=source_line)
        self.body = as_block(body) or IRStmtBlock()
        self.handlers = [] if handlers is None else list(handlers)
        self.orelse = as_block(orelse)
        self.finalbody = as_block(finalbody)
        self.is_star = is_star
        self._adopt_children()


class IRReturn(IRNode):
    node_type = "return"
    _child_fields = ("value",)

    def __init__(self, value=None, *, source_line=0):
        super().__init__(source_line=source_line)
        self.value = value
        self._adopt_children()


class IRBreak(IRNode):
    node_type = "break"


class IRContinue(IRNode):
    node_type = "continue"
