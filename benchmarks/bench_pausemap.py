"""Cost of the coroutine state analysis as async functions grow.

Run with ``./dev bench`` (``--sizes 100 1000`` to pick sizes, ``--leak N``
for the number of analyses of the leak check).  For each size it generates an
async function of about that many statements (straight-line code, awaits,
loops, branches and try blocks mixed), analyses it, and reports the time per
statement and the ratio to a plain C++ walk over the same IR that makes the
same kinds of IR calls.  Two workloads: "local", where every value lives
within a few statements, and "carried", where one accumulator is used all
along the function, so that the path of each of its uses reaches back to the
function's first segment.  Three more read, after each await, a name that no
segment defines or that its uses cannot reach, which the analysis must not
walk back for: "global" (a module global), "foreach" (a for-each loop
variable, bound after its uses), and "mix" (for-each, while, try and if around awaits, reading
loop variables and a global).  The leak check then analyses one function many
times and compares live objects and traced memory before and after.

The workload "nested" puts its awaits inside call arguments, operands,
conditions and iterables, and in with and async with bodies.
"""

from __future__ import annotations

import argparse
import gc
import sys
import time
import tracemalloc

from zarn.analysis import _irwalk
from zarn.analysis.pausemap import PausemapAnalyzer
from zarn.frontend import parse
from zarn.ir.declarations import IRFunctionNode
from zarn.ir.expressions import IRName
from zarn.ir.statements import IRAssign, IRStmtBlock
from zarn.manager import PassManager
from zarn.passes.bindcheck import BindcheckPass
from zarn.types.symbol_meta import SymbolKind

# One repeating unit of generated code: 16 statements, 4 awaits; {acc} is
# the accumulator the unit adds to.
UNIT = """\
    a{i} = {i}
    b{i} = await fetch(a{i})
    if b{i} > 3:
        c{i} = await fetch(b{i})
        {acc} = {acc} + c{i}
    else:
        {acc} = {acc} - 1
    for k{i} in range(a{i}):
        {acc} = {acc} + k{i}
        await tick()
    try:
        d{i} = await fetch({acc})
    except ValueError:
        d{i} = 0
    while {acc} > d{i}:
        {acc} = {acc} - d{i}
"""
UNIT_STATEMENTS = 16


WORKLOADS = {
    # accumulator of unit i, and the statement that starts it
    "local": (lambda i: f"t{i}", lambda i: f"    t{i} = 0\n"),
    "carried": (lambda i: "total", lambda i: ""),
}


# Workloads of names that no walk should go back for: (module prelude,
# repeating unit, statements per unit).
UNREACHED = {
    "global": ("LIMIT = 10\n", "    await tick()\n    a{i} = LIMIT + {i}\n", 2),
    "foreach": ("", "    await tick()\n    a{i} = item + {i}\n", 2),
    "mix": ("LIMIT = 10\n", """\
    for k{i} in items:
        await tick()
        a{i} = k{i} + LIMIT
    while a{i} > LIMIT:
        a{i} = a{i} - k{i}
        await tick()
    try:
        b{i} = await fetch(k{i})
    except ValueError:
        b{i} = LIMIT
    if b{i} > k{i}:
        await tick()
        b{i} = k{i}
""", 13),
}


def make_function(statements: int, workload: str = "local") -> IRFunctionNode:
    prelude = ""
    if workload in UNREACHED:
        prelude, unit, unit_statements = UNREACHED[workload]
        units = max(1, statements // unit_statements)
        # The loop comes last: the reads of its variable cannot reach it.
        body = "".join(unit.format(i=i) for i in range(units)) + "    for item in items:\n        pass\n"
    else:
        accumulator, start = WORKLOADS[workload]
        units = max(1, statements // UNIT_STATEMENTS)
        body = "".join(start(i) + UNIT.format(i=i, acc=accumulator(i)) for i in range(units))
    source = f"{prelude}async def work(fetch, tick, items=()):\n    total = 0\n{body}    return total\n"
    # The declaration marks that the analysis reads come from the declaration pass.
    module = PassManager([BindcheckPass]).run(parse(source, "<bench>"))
    return next(n for n in module.nodes if isinstance(n, IRFunctionNode))


# Awaits inside expressions and with bodies: 12 statements, 7 awaits and an
# async with; each unit has an accumulator of its own, as "local".
NESTED_UNIT = """\
    t{i} = 0
    a{i} = {i}
    b{i} = mix(await fetch(a{i}), a{i})
    with guard:
        c{i} = await fetch(b{i})
        d{i} = c{i} + await fetch(a{i})
    async with guard:
        e{i} = d{i} + 1
    if await fetch(e{i}):
        t{i} = t{i} + e{i}
    for k{i} in await fetch(b{i}):
        t{i} = t{i} + k{i}
"""
NESTED_UNIT_STATEMENTS = 12


def make_nested_function(statements: int, workload: str = "nested") -> IRFunctionNode:
    units = max(1, statements // NESTED_UNIT_STATEMENTS)
    body = "".join(NESTED_UNIT.format(i=i) for i in range(units))
    source = f"async def work(fetch, mix, guard):\n{body}    return 0\n"
    module = PassManager([BindcheckPass]).run(parse(source, "<bench>"))
    return next(n for n in module.nodes if isinstance(n, IRFunctionNode))


def clear_marks(func: IRFunctionNode) -> None:
    """Removes what an analysis left on the IR, so every run starts alike."""
    for node in func.walk():
        if isinstance(node, IRStmtBlock):
            node.extension_params.pop("has_await", None)


def best_of(runs: int, fn) -> float:
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def bench_sizes(sizes: list[int], workload: str, make=make_function) -> None:
    kinds = [SymbolKind.VARIABLE]
    print(f"workload {workload}")
    print(f"{'statements':>10} {'nodes':>8} {'analyze ms':>11} {'us/stmt':>8} {'walk ms':>8} {'ratio':>6}")
    for size in sizes:
        func = make(size, workload)
        statements = sum(1 for n in func.walk() if n.parent is not None and isinstance(n.parent, IRStmtBlock))
        runs = 5 if size <= 10_000 else 2

        def analyze() -> None:
            clear_marks(func)
            PausemapAnalyzer().analyze(func)

        analyze_s = best_of(runs, analyze)
        nodes = 0

        def walk() -> None:
            nonlocal nodes
            nodes = _irwalk.walk(func, IRName, IRStmtBlock, IRAssign, kinds)

        walk_s = best_of(runs, walk)
        print(f"{statements:>10} {nodes:>8} {analyze_s * 1e3:>11.2f} {analyze_s / statements * 1e6:>8.2f}"
              f" {walk_s * 1e3:>8.2f} {analyze_s / walk_s:>6.2f}")


def growth_check(runs: int, run_once, what: str) -> bool:
    """Runs ``run_once`` ``runs`` times (tracing memory from the first run on)
    and reports live objects and traced memory before and after."""
    tracemalloc.start()
    run_once()
    gc.collect()
    objects_before = len(gc.get_objects())
    memory_before = tracemalloc.get_traced_memory()[0]
    for _ in range(runs):
        run_once()
    gc.collect()
    objects_after = len(gc.get_objects())
    memory_after = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    grew = objects_after - objects_before
    print(f"leak check: {runs} {what}, live objects {objects_before} -> {objects_after} ({grew:+d}),"
          f" traced memory {memory_before} -> {memory_after} bytes ({memory_after - memory_before:+d})")
    return grew <= 0 and memory_after - memory_before < 64 * 1024


def leak_check(runs: int) -> bool:
    func = make_function(200)

    def analyze() -> None:
        clear_marks(func)
        PausemapAnalyzer().analyze(func)
    for _ in range(50):  # warm caches and interned state first
        analyze()
    return growth_check(runs, analyze, "analyses")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[100, 1_000, 10_000, 100_000])
    parser.add_argument("--leak", type=int, default=10_000, metavar="N")
    parser.add_argument("--carried-max", type=int, default=10_000, metavar="N",
                        help="largest size of the carried workload")
    args = parser.parse_args(argv)
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 10_000))
    bench_sizes(args.sizes, "local")
    # The carried accumulator's paths grow with the function (quadratic in
    # all), so the largest sizes are left out of that workload.
    bench_sizes([size for size in args.sizes if size <= args.carried_max], "carried")
    for workload in UNREACHED:
        bench_sizes(args.sizes, workload)
    bench_sizes(args.sizes, "nested", make_nested_function)
    return 0 if leak_check(args.leak) else 1


if __name__ == "__main__":
    sys.exit(main())
