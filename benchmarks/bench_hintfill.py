"""Cost of the type inference pass per IR node, with the engine measured apart.

Run with ``./dev bench hintfill`` (``--sizes 100 1000`` to pick sizes).  The
inputs are the generated async functions of ``bench_passes.py`` and the
largest modules of the standard library.  For each it reports, per node:

* ``walk``: ``_irwalk.plain_walk``, a C++ walk that lists every node's children;
* ``pass``: the pass's own time, its ``run`` with the engine replaced by a
  function that returns None at once, and the ratio of that to ``walk``;
* ``engine``: the real engine alone, called once for every node in the
  order of the walk, under one context;
* ``total``: the pass's ``run`` with the real engine.

Before each run the "inferred_type" marks of the previous one are removed,
so every run infers every node.
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import zarn.passes.hintfill as hintfill_module
from zarn.analysis import _irwalk
from zarn.frontend import parse
from zarn.manager import PassManager
from zarn.passes.base import PassContext
from zarn.passes.hintfill import HintfillPass
from zarn.types.hintfill import InferenceContext, infer_type

sys.path.insert(0, str(Path(__file__).parent))
from bench_passes import generated_source, largest_stdlib_modules  # noqa: E402


def no_engine(node, context):
    return None


def measure(label: str, source: str, runs: int) -> tuple[float, float]:
    module = parse(source, label)
    compiler = PassManager([])
    compiler.add_module(module)
    nodes = list(module.walk())

    def clear() -> None:
        for node in nodes:
            node.extension_params.pop("inferred_type", None)

    def run_pass() -> float:
        clear()
        start = time.perf_counter()
        HintfillPass().run(module, PassContext(compiler))
        return time.perf_counter() - start

    def run_engine() -> None:
        context = InferenceContext(compiler=compiler)
        for node in nodes:
            infer_type(node, context)

    def run_walk() -> float:
        start = time.perf_counter()
        _irwalk.plain_walk(module)
        return time.perf_counter() - start

    def run_own() -> float:
        hintfill_module.infer_type = no_engine
        try:
            return run_pass()
        finally:
            hintfill_module.infer_type = infer_type

    def timed_engine() -> float:
        start = time.perf_counter()
        run_engine()
        return time.perf_counter() - start

    # Interleaved, best of each: other load on the machine then shifts all four alike.
    best = [float("inf")] * 4
    for _ in range(runs):
        for i, fn in enumerate((run_walk, run_own, timed_engine, run_pass)):
            best[i] = min(best[i], fn())
    walk_s, own_s, engine_s, total_s = best
    count = len(nodes)
    per = lambda seconds: seconds / count * 1e6  # noqa: E731
    print(f"{label:>24} {count:>8} {per(walk_s):>8.3f} {per(own_s):>8.3f} {own_s / walk_s:>6.2f}x"
          f" {per(engine_s):>8.3f} {per(total_s):>8.3f}")
    return own_s / walk_s, per(own_s)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[100, 1_000, 10_000, 100_000])
    parser.add_argument("--stdlib", type=int, default=3, metavar="N", help="how many large stdlib modules")
    args = parser.parse_args(argv)
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 10_000))
    print("per node, microseconds; ratio: the pass's own time to the plain walk")
    print(f"{'input':>24} {'nodes':>8} {'walk':>8} {'pass':>8} {'ratio':>7} {'engine':>8} {'total':>8}")
    for size in args.sizes:
        measure(f"generated {size}", generated_source(size), 9 if size <= 10_000 else 3)
    for path in largest_stdlib_modules(args.stdlib):
        measure(path.name, path.read_text(encoding="utf-8"), 9)
    return 0


if __name__ == "__main__":
    sys.exit(main())
