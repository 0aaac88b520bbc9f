"""Cost of each built pass per IR node, against a plain C++ walk of the same tree.

Run with ``./dev bench passes`` (``--sizes 100 1000`` to pick sizes).  For each
size it generates a module holding one async function of about that many
statements (the workload of ``bench_pausemap.py``), and it also takes the
largest modules of the standard library.  Each pass runs over a fresh parse of
the module; the time reported is the pass's ``run`` alone, per node, and its
ratio to ``_irwalk.plain_walk``, which lists the children of every node and
does nothing else.
"""

from __future__ import annotations

import argparse
import sys
import sysconfig
import time
from pathlib import Path

from zarn.analysis import _irwalk
from zarn.frontend import parse
from zarn.manager import load_pass_classes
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


def measure(label: str, source: str, pass_classes, runs: int) -> None:
    module = parse(source, label)
    nodes = _irwalk.plain_walk(module)
    walk_s = best_of(runs, lambda: _irwalk.plain_walk(module))
    cells = []
    for pass_class in pass_classes:
        def one_run() -> None:
            fresh = parse(source, label)
            start = time.perf_counter()
            pass_class().run(fresh, PassContext())
            timings.append(time.perf_counter() - start)
        timings: list[float] = []
        for _ in range(runs):
            one_run()
        pass_s = min(timings)
        cells.append(f"{pass_s / nodes * 1e6:>7.3f} {pass_s / walk_s:>5.2f}x")
    print(f"{label:>24} {nodes:>8} {walk_s / nodes * 1e6:>8.3f}  " + "  ".join(cells))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[100, 1_000, 10_000, 100_000])
    parser.add_argument("--stdlib", type=int, default=3, metavar="N", help="how many large stdlib modules")
    args = parser.parse_args(argv)
    pass_classes = load_pass_classes()
    header = "  ".join(f"{cls.__name__[:-4]:>14}" for cls in pass_classes)
    print(f"per node: microseconds and ratio to the plain walk")
    print(f"{'input':>24} {'nodes':>8} {'walk us':>8}  {header}")
    for size in args.sizes:
        measure(f"generated {size}", generated_source(size), pass_classes, 5 if size <= 10_000 else 2)
    for path in largest_stdlib_modules(args.stdlib):
        measure(path.name, path.read_text(encoding="utf-8"), pass_classes, 3)
    return 0


if __name__ == "__main__":
    sys.exit(main())
