"""Every module on a tree whose parents or children loop: the walk or climb
stops with ValueError instead of running for ever.  Each case runs in a
child interpreter with a memory cap and a timeout, since a walk that fails
to notice a loop would hang or take all the memory there is."""

import subprocess
import sys
import textwrap

import pytest

from zarn.passes.base import PassContext
from zarn.passes.usetrace import UsetracePass

CHILD = """
import os, resource
# The address sanitizer maps more than any cap allows: under it the timeout
# alone bounds the case.
if "libasan" not in os.environ.get("LD_PRELOAD", ""):
    resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
import zarn.passes.hintfill
from zarn.frontend import parse
from zarn.passes.base import PassContext
from zarn.passes.awaitscan import AwaitscanPass
from zarn.passes.bindcheck import BindcheckPass
from zarn.passes.hintfill import HintfillPass
from zarn.passes.usetrace import UsetracePass
from zarn.analysis.pausemap import PausemapAnalyzer

def nodes(module, node_type):
    return [n for n in module.walk() if n.node_type == node_type]

def loop_children(node):
    # A builtin: no Python code runs while the walk asks for the children.
    node.get_child_nodes = [node, node].copy

def loop_parents(node):
    # Through the node's first child, with no symbol lookup from the two:
    # the stand-in's lookups climb the parents too.
    child = node.get_child_nodes()[0]
    node.parent = child
    for below in node.walk():
        below.lookup_symbol = {{}}.get

module = parse('''{source}''')
{damage}
try:
    {call}
    print("no error")
except ValueError as error:
    print("ValueError:", error)
"""

ASYNC_SIBLINGS = """\
def outer():
    def g():
        return y
    async def h():
        g()
        await z()
"""

CASES = {
    "declaration pass, parents of a use": (
        "def f():\n    x = 1\n    print(x)\n",
        "call = nodes(module, 'call')[0]\ncall.parent.parent = call",
        "BindcheckPass().run(module, PassContext())"),
    "declaration pass, parents of a declaration": (
        "def f():\n    x = 1\n    print(x)\n",
        "loop_parents(nodes(module, 'assign')[0])",
        "BindcheckPass().run(module, PassContext())"),
    "declaration pass, children at module level": (
        "if c:\n    pass\n",
        "loop_children(nodes(module, 'block')[0])",
        "BindcheckPass().run(module, PassContext())"),
    "declaration pass, children of a function body": (
        "def f():\n    pass\n",
        "loop_children(nodes(module, 'block')[0])",
        "BindcheckPass().run(module, PassContext())"),
    "type inference, parents of a strict check": (
        "if c:\n    a = 1\n",
        "loop_parents(nodes(module, 'assign')[0])\nzarn.passes.hintfill.infer_type = {}.get",
        "HintfillPass({'strict_typing': True}).run(module, PassContext())"),
    "async analysis, children": (
        "async def f():\n    await g()\n",
        "loop_children(nodes(module, 'block')[0])",
        "AwaitscanPass().run(module, PassContext())"),
    "async analysis, children of an await": (
        "async def f():\n    await g()\n",
        "loop_children(nodes(module, 'await')[0])",
        "AwaitscanPass().run(module, PassContext())"),
    "async analysis, parents of a sibling function": (
        ASYNC_SIBLINGS,
        "ret = nodes(module, 'return')[0]\nloop_parents(ret)\nnodes(module, 'function')[1].parent = ret",
        "AwaitscanPass().run(module, PassContext())"),
    "data-flow pass, children of a function body": (
        "def f():\n    x = 1\n",
        "loop_children(nodes(module, 'block')[0])",
        "UsetracePass().run(module, PassContext())"),
    "data-flow pass, parents of a use": (
        "def f():\n    return (a if c else b)\n",
        "cond = nodes(module, 'if_exp')[0]\ncond.parent = cond",
        "UsetracePass().run(module, PassContext())"),
    "data-flow pass, parents of a nested function": (
        "def f():\n    if c:\n        def g():\n            pass\n",
        "loop_parents(nodes(module, 'if')[0])",
        "UsetracePass().run(module, PassContext())"),
    "coroutine state analysis, parents of a nested def": (
        "async def f(c, h):\n    if c:\n        def g():\n            pass\n    g()\n    await h()\n",
        "cond = nodes(module, 'if')[0]\ncond.parent = cond.get_child_nodes()[1]",
        "PausemapAnalyzer().analyze(module.nodes[0])"),
    "data-flow pass, children at module level": (
        "if c:\n    pass\n",
        "loop_children(nodes(module, 'block')[0])",
        "UsetracePass().run(module, PassContext())"),
}


def run_case(env, source, damage, call):
    code = CHILD.format(source=source, damage=damage, call=call)
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 0, result.stderr[-2000:]
    return result.stdout


@pytest.mark.parametrize("source, damage, call", CASES.values(), ids=CASES.keys())
def test_a_loop_in_the_tree_raises_value_error(zarn_env, source, damage, call):
    out = run_case(zarn_env, source, damage, call)
    assert out.startswith("ValueError: malformed IR: "), out


def test_the_type_inference_walk_visits_a_looping_node_once(zarn_env):
    out = run_case(zarn_env, "def f():\n    x = 1\n", "loop_children(nodes(module, 'block')[0])",
                   "HintfillPass().run(module, PassContext())")
    assert out == "no error\n"


def test_a_statement_met_twice_is_no_loop(build):
    # The same statement twice in one body is walked twice, and nothing fails.
    module = build("def f():\n    x = 1\n")
    body = module.nodes[0].body
    body.statements.append(body.statements[0])
    UsetracePass().run(module, PassContext())
    assert [d.stmt_index for d in module.nodes[0].get_extension_param("dataflow").definitions["x"]] == [0, 1]
