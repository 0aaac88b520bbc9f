"""Cost of each built pass per IR node, against a plain C++ walk of the same tree.

Run with ``./dev bench passes`` (``--sizes 100 1000`` to pick sizes,
``--elif 500 5000`` the lengths of the elif chains).  For each size it
generates a module holding one async function of about that many statements
(the workload of ``bench_pausemap.py``); it also generates one async function
whose body is one ``if``/``elif`` chain of that many branches followed by an
await, and takes the largest modules of the standard library.  The passes run
in pipeline order over a fresh parse of the module, each on the tree as the
earlier ones left it (so the data-flow pass finds the functions the async
analysis marked, and the coroutine state analysis runs within it), with the
cyclic collector paused; the time reported is each pass's ``run`` alone, per
node, and its ratio to ``_irwalk.plain_walk``, which lists the children of
every node and does nothing else.  The cost per node should not grow with
the size of a function nor with the length of an elif chain.
"""

from __future__ import annotations

import argparse
import gc
import sys
import sysconfig
import time
from pathlib import Path

from zarn.analysis import _irwalk
from zarn.frontend import parse
from zarn.manager import PassManager
from zarn.passes.base import PassContext

sys.path.insert(0, str(Path(__file__).parent))
from bench_pausemap import UNIT, UNIT_STATEMENTS, best_of  # noqa: E402


def generated_source(statements: int) -> str:
    units = max(1, statements // UNIT_STATEMENTS)
    body = "".join(f"    t{i} = 0\n" + UNIT.format(i=i, acc=f"t{i}") for i in range(units))
    return f"async def work(fetch, tick):\n    total = 0\n{body}    return total\n"


def largest_stdlib_modules(count: int) -> list[Path]:
    root = Path(sysconfig.get_paths()["stdlib"])
    files = [p for p in root.glob("*.py")]
    return sorted(files, key=lambda p: p.stat().st_size, reverse=True)[:count]


def elif_source(branches: int) -> str:
    chain = "".join(f"    {'elif' if i else 'if'} key == {i}:\n        value = fetch({i})\n"
                    for i in range(branches))
    return f"async def pick(key, fetch):\n    value = None\n{chain}    return await value\n"


def measure(label: str, source: str, manager: PassManager, runs: int) -> None:
    module = parse(source, label)
    nodes = _irwalk.plain_walk(module)
    walk_s = best_of(runs, lambda: _irwalk.plain_walk(module))
    best = [float("inf")] * len(manager.passes)
    for _ in range(runs):
        fresh = parse(source, label)
        context = PassContext(compiler=manager)
        gc.collect()
        gc.disable()  # else a collection that falls due is charged to whichever pass allocates
        try:
            for index, compiler_pass in enumerate(manager.passes):
                start = time.perf_counter()
                fresh = compiler_pass.run(fresh, context)
                best[index] = min(best[index], time.perf_counter() - start)
        finally:
            gc.enable()
        del fresh
    cells = [f"{pass_s / nodes * 1e6:>7.3f} {pass_s / walk_s:>5.2f}x" for pass_s in best]
    print(f"{label:>24} {nodes:>8} {walk_s / nodes * 1e6:>8.3f}  " + "  ".join(cells))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="*", default=[100, 1_000, 10_000, 100_000])
    parser.add_argument("--elif", dest="chains", type=int, nargs="*", default=[500, 5_000],
                        metavar="BRANCHES")
    parser.add_argument("--stdlib", type=int, default=3, metavar="N", help="how many large stdlib modules")
    args = parser.parse_args(argv)
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 100_000))
    manager = PassManager()
    header = "  ".join(f"{type(p).__name__[:-4]:>14}" for p in manager.passes)
    print("per node: microseconds and ratio to the plain walk")
    print(f"{'input':>24} {'nodes':>8} {'walk us':>8}  {header}")
    for size in args.sizes:
        measure(f"generated {size}", generated_source(size), manager, 5 if size <= 10_000 else 2)
    for branches in args.chains:
        measure(f"elif {branches}", elif_source(branches), manager, 3)
    for path in largest_stdlib_modules(args.stdlib):
        measure(path.name, path.read_text(encoding="utf-8"), manager, 3)
    return 0


if __name__ == "__main__":
    sys.exit(main())
