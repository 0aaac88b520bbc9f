"""The six modules together, as the compiler runs them, on short sources."""

from __future__ import annotations

import textwrap

import pytest

from zarn.frontend import parse
from zarn.manager import PassManager, load_pass_classes
from zarn.types.symbol_meta import TypeInfo

SOURCE = textwrap.dedent("""\
    from typing import Callable

    def apply(fn: Callable[[int], int], v: int) -> int:
        return fn(v)

    async def fetch() -> int:
        return 1

    async def work(g):
        x = await fetch()
        await g()
        f = lambda: 0
        f()
        h = lambda: 1
        return x + apply(lambda v: v, 1) + apply(h, 2)
""")


def run(pass_classes=None, source=SOURCE):
    module = PassManager(pass_classes).run(parse(source, "m.py"))
    return {n.name: n for n in module.walk() if n.node_type in ("function", "method")}, module


def test_an_awaited_typed_call_reaches_a_member_variable():
    work = run()[0]["work"]
    info = work.get_extension_param("pausemap")
    first = info.segments[0]
    assert (first.await_result_var, first.await_result_type) == ("x", TypeInfo("int"))
    assert info.variable_promotions["x"].promotion_type == "member"


def test_the_declaration_marks_decide_what_is_promoted():
    without_marks = [cls for cls in load_pass_classes() if cls.__name__ != "BindcheckPass"]
    marked = run()[0]["work"].get_extension_param("pausemap")
    unmarked = run(without_marks)[0]["work"].get_extension_param("pausemap")
    assert "x" in marked.variable_promotions
    # Without a declaration every assignment reads as a use of a name bound elsewhere.
    assert "x" not in unmarked.variable_promotions


@pytest.mark.parametrize("line, mode", [
    (12, "stack"),  # f = lambda: 0, afterwards only called
    (14, "heap"),   # h = lambda: 1, afterwards passed on
    (15, "stack"),  # an argument whose parameter is a Callable
])
def test_lambda_storage_modes(line, mode):
    module = run()[1]
    lambdas = {n.source_line: n for n in module.walk() if n.node_type == "lambda"}
    assert lambdas[line].get_extension_param("storage_mode") == mode


def test_the_pausemap_reaches_the_function_through_the_data_flow_pass_only():
    without_dataflow = [cls for cls in load_pass_classes() if cls.__name__ != "UsetracePass"]
    work = run(without_dataflow)[0]["work"]
    assert work.get_extension_param("has_await_expressions") is True
    assert not work.has_extension_param("pausemap")


@pytest.mark.parametrize("binding", ["def g(): pass", "class g: pass"])
def test_an_assignment_to_a_nonlocal_name_declares_nothing(binding):
    source = (f"def f():\n    {binding}\n    async def x():\n        nonlocal g\n"
              "        await h()\n        g = 5\n")
    functions, module = run(source=source)
    assign = next(n for n in module.walk() if n.node_type == "assign")
    assert assign.get_extension_param("is_variable_declaration") is False
    assert functions["x"].has_extension_param("pausemap")
