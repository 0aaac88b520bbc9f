"""Cost of the data-flow pass per IR node.

Run with ``./dev bench usetrace`` (``--sizes 100 1000`` to pick sizes,
``--depths 1 8`` for the nesting depths, ``--leak N`` for the runs of the
leak check).  Every figure is the time of one run of the pass over a module
divided by the module's IR nodes, and its ratio to the plain C++ walk over
the same module (``_irwalk.plain_walk``: the children of every node, nothing
else).  Three workloads: one generated function of about N statements
(assignments, calls, containers, branches, loops, a lambda and a nested
function per 17 statements), a large module of the standard library, and
functions nested D levels deep.

A function's analysis walks its whole subtree, nested functions included,
so a node D functions deep is walked by all D of them: the "walks" column
gives the walks of the run per node of the module.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

from zarn.analysis import _irwalk
from zarn.frontend import parse
from zarn.ir.declarations import IRFunctionNode
from zarn.passes.base import PassContext
from zarn.passes.usetrace import UsetracePass

sys.path.insert(0, str(Path(__file__).parent))
from bench_pausemap import best_of, growth_check  # noqa: E402

HEADER = """\
from typing import Callable
def apply(cb: Callable[[int], int], v): ...
"""

# One repeating unit of the generated function: 17 statements.
UNIT = """\
    a{i} = p
    b{i} = g(a{i}, [a{i}])
    if b{i} > 3:
        c{i} = h(b{i})
        total = total + c{i}
    else:
        total = total - 1
    for k{i} in range(a{i}):
        total = total + k{i}
    f{i} = lambda v: v + a{i}
    f{i}(b{i})
    def inner{i}(x):
        return x + b{i}
    d{i} = {{"k": inner{i}(a{i})}}
    apply(lambda v: v * 2, d{i})
    try:
        e{i} = int(d{i}["k"])
    except ValueError:
        e{i} = 0
"""
UNIT_STATEMENTS = 17

REAL_MODULES = ("_pydecimal", "typing", "inspect")


def generated_module(statements: int):
    units = max(1, statements // UNIT_STATEMENTS)
    body = "".join(UNIT.format(i=i) for i in range(units))
    return parse(f"{HEADER}def work(p, g, h):\n    total = 0\n{body}    return total\n", "<bench>")


def nested_module(depth: int):
    """Functions nested `depth` levels deep, eight statements and a lambda each."""
    lines = []
    for level in range(depth):
        pad = "    " * level
        lines += [f"{pad}def f{level}(p{level}):",
                  f"{pad}    a = p{level}",
                  f"{pad}    b = g(a, [a])",
                  f"{pad}    c = lambda v: v + b",
                  f"{pad}    if b > 3:",
                  f"{pad}        a = c(b)",
                  f"{pad}    d = {{'k': a}}"]
    for level in reversed(range(depth)):
        pad = "    " * level
        lines += [f"{pad}    return f{level + 1 if level + 1 < depth else level}"]
    return parse("\n".join(lines) + "\n", "<nested>")


def real_module():
    for name in REAL_MODULES:
        path = Path(__import__(name).__file__)
        if path.suffix == ".py":
            source = path.read_bytes()
            return path.name, lambda: parse(source, str(path))
    raise SystemExit("no module of the standard library found as source")


def walks(module) -> int:
    """Node visits of one run: one walk of every function, and the module's
    walk of the nodes outside them."""
    total = 0
    for node in module.walk():
        if isinstance(node, IRFunctionNode):
            total += sum(1 for _ in node.walk())
        elif not any(isinstance(up, IRFunctionNode) for up in ancestors(node)):
            total += 1
    return total


def ancestors(node):
    node = node.parent
    while node is not None:
        yield node
        node = node.parent


def measure(label: str, make_module, runs: int) -> None:
    """Times the pass on fresh modules, so that no run frees the records of one before."""
    module = make_module()
    nodes = _irwalk.plain_walk(module)
    walk_s = best_of(runs, lambda: _irwalk.plain_walk(module))
    compiler_pass, context = UsetracePass(), PassContext()
    pass_s = float("inf")
    for _ in range(runs):
        fresh = make_module()
        pass_s = min(pass_s, best_of(1, lambda: compiler_pass.run(fresh, context)))
    print(f"{label:>16} {nodes:>8} {walks(module) / nodes:>7.2f} {pass_s * 1e3:>9.2f}"
          f" {pass_s / nodes * 1e6:>8.2f} {walk_s / nodes * 1e6:>8.2f} {pass_s / walk_s:>6.2f}")


def heading(title: str) -> None:
    print(title)
    print(f"{'':>16} {'nodes':>8} {'walks':>7} {'pass ms':>9} {'us/node':>8} {'walk us':>8} {'ratio':>6}")


def leak_check(runs: int) -> bool:
    module = generated_module(200)
    compiler_pass, context = UsetracePass(), PassContext()
    for _ in range(20):
        compiler_pass.run(module, context)
    # Each run replaces the records of the one before: the first traced run
    # makes the records alive at both measurements.
    return growth_check(runs, lambda: compiler_pass.run(module, context), "runs")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[100, 1_000, 10_000, 100_000])
    parser.add_argument("--depths", type=int, nargs="+", default=[1, 2, 4, 8, 16, 32, 64])
    parser.add_argument("--leak", type=int, default=1_000, metavar="N")
    args = parser.parse_args(argv)
    heading("generated function (statements)")
    for size in args.sizes:
        measure(str(size), lambda: generated_module(size), 5 if size <= 10_000 else 3)
    heading("module of the standard library")
    name, make_module = real_module()
    measure(name, make_module, 5)
    heading("nested functions (depth)")
    for depth in args.depths:
        measure(str(depth), lambda: nested_module(depth), 5)
    return 0 if leak_check(args.leak) else 1


if __name__ == "__main__":
    sys.exit(main())
