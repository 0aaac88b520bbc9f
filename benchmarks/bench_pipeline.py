"""The pipeline step by step: ast.parse, the front end, each built module, and a plain C++ walk.

Run with ``./dev bench pipeline`` (``--sizes 100 1000`` to pick the sizes of
the generated functions, ``--runs N`` for the best of N, ``--growth N`` for
the number of runs of the growth check, ``--no-stdlib`` to leave out the
standard library modules, ``--whole-stdlib`` to add the totals over every
file of the standard library, each taken once).

Inputs: the five largest modules of the standard library (by syntax nodes,
test folders left out), and modules holding one generated async function of
about 10² to 10⁵ statements (the unit of ``bench_pausemap``), after two
class families.  For each input, side by side, in milliseconds (best of the
runs, every run on a fresh tree): ``ast.parse`` of the source, the front end
(``ast.parse`` included), every built module in pipeline order on the tree as
the earlier ones left it and with the cyclic collector paused (the coroutine
state analysis within the data-flow pass that calls it), and the plain C++
walk ``_irwalk`` over the same IR.  "listing" is the time of the two child
listings per node that the walk asks the stand-in IR for, its share of the
walk in brackets.

The targets: each module at most 3 times the walk, all modules together at
most 10 times one walk and below ``ast.parse``, the cost per node flat from
10² to 10⁵ statements.  The growth check then runs the whole pass set on
one module many times and compares live objects and traced memory.
"""

from __future__ import annotations

import argparse
import ast
import gc
import heapq
import operator
import os
import sys
import sysconfig
import time
from collections import deque
from pathlib import Path

from bench_pausemap import UNIT, UNIT_STATEMENTS
from bench_pausemap import growth_check as growth_check_of

from zarn.analysis import _irwalk
from zarn.corpus import python_files
from zarn.frontend import parse
from zarn.ir.expressions import IRName
from zarn.ir.statements import IRAssign, IRStmtBlock
from zarn.manager import PassManager
from zarn.passes.base import PassContext
from zarn.types.symbol_meta import SymbolKind

_TEST_FOLDERS = {"test", "tests", "idle_test", "site-packages", "__pycache__"}
_LIST_CHILDREN = (operator.methodcaller("get_child_nodes"), operator.methodcaller("walk_children"))
FAMILIES = "class Closed(Error):\n    pass\nclass Reset(Error):\n    pass\n"


def largest_stdlib_modules(count=5, candidates=30):
    """The ``count`` stdlib modules with the most syntax nodes, among the largest files."""
    root = Path(sysconfig.get_paths()["stdlib"])
    files = [path for path in python_files(root)
             if not _TEST_FOLDERS.intersection(path.relative_to(root).parts[:-1])]
    biggest = heapq.nlargest(candidates, files, key=lambda path: path.stat().st_size)
    sized = []
    for path in biggest:
        source = path.read_bytes()
        sized.append((sum(1 for _ in ast.walk(ast.parse(source))), path, source))
    return [(os.fspath(path.relative_to(root)), source)
            for _, path, source in heapq.nlargest(count, sized)]


def generated_module(statements):
    units = max(1, statements // UNIT_STATEMENTS)
    body = "".join(f"    t{i} = 0\n" + UNIT.format(i=i, acc=f"t{i}") for i in range(units))
    return FAMILIES + f"async def work(fetch, tick):\n    total = 0\n{body}    return total\n"


class Pipeline:
    """The built modules in pipeline order, each timed on its own."""

    def __init__(self):
        self.manager = PassManager()
        self.steps = [(type(p).__module__, p.run) for p in self.manager.passes]

    def run_timed(self, module):
        context = PassContext(compiler=self.manager)
        times = []
        for _, step in self.steps:
            start = time.perf_counter()
            module = step(module, context)
            times.append(time.perf_counter() - start)
        return module, times


def best(runs, fn):
    result = None
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        elapsed = time.perf_counter() - start
        result = elapsed if result is None else min(result, elapsed)
    return result


def measure(pipeline, label, source, runs):
    """One row: the times of every column, in seconds, and the node count."""
    row = {"ast.parse": best(runs, lambda: ast.parse(source)),
           "front end": best(runs, lambda: parse(source, "<bench>"))}
    step_times = [None] * len(pipeline.steps)
    walk = listing = None
    nodes = 0
    kinds = [SymbolKind.VARIABLE]
    for _ in range(runs):
        module = parse(source, "<bench>")
        gc.collect()
        gc.disable()  # else a collection that falls due is charged to whichever module allocates
        try:
            module, times = pipeline.run_timed(module)
        finally:
            gc.enable()
        step_times = [t if old is None else min(old, t) for old, t in zip(step_times, times)]
        start = time.perf_counter()
        nodes = _irwalk.walk(module, IRName, IRStmtBlock, IRAssign, kinds)
        elapsed = time.perf_counter() - start
        walk = elapsed if walk is None else min(walk, elapsed)
        every_node = list(module.walk())
        start = time.perf_counter()
        for lister in _LIST_CHILDREN:
            deque(map(lister, every_node), maxlen=0)
        elapsed = time.perf_counter() - start
        listing = elapsed if listing is None else min(listing, elapsed)
        del module, every_node
    for (name, _), seconds in zip(pipeline.steps, step_times):
        row[name] = seconds
    row["walk"] = walk
    row["listing"] = listing
    return label, nodes, row


def report(pipeline, rows):
    names = [name for name, _ in pipeline.steps]
    short = [name.rpartition(".")[2] for name in names]
    header = (f"{'input':<28} {'nodes':>8} {'ast.parse':>9} {'front end':>9} "
              + " ".join(f"{name:>9}" for name in short)
              + f" {'walk':>8} {'listing':>14} {'us/node':>8} {'all/walk':>8}")
    print("milliseconds, best of the runs")
    print(header)
    verdicts = []
    for label, nodes, row in rows:
        modules = sum(row[name] for name in names)
        cells = [f"{row[name] * 1e3:>9.2f}" for name in names]
        print(f"{label:<28} {nodes:>8} {row['ast.parse'] * 1e3:>9.2f} {row['front end'] * 1e3:>9.2f} "
              + " ".join(cells)
              + f" {row['walk'] * 1e3:>8.2f} {row['listing'] * 1e3:>8.2f} ({row['listing'] / row['walk']:>3.0%})"
              + f" {modules / nodes * 1e6:>8.3f} {modules / row['walk']:>8.2f}")
        worst = max(names, key=lambda name: row[name], default=None)
        if worst is not None and row[worst] > 3 * row["walk"]:
            verdicts.append(f"{label}: {worst} is {row[worst] / row['walk']:.1f} times the walk (target 3)")
        if names and modules > 10 * row["walk"]:
            verdicts.append(f"{label}: all modules are {modules / row['walk']:.1f} times the walk (target 10)")
        if names and modules > row["ast.parse"]:
            verdicts.append(f"{label}: all modules are {modules / row['ast.parse']:.2f} times ast.parse"
                            " (target below 1)")
    print("\n".join(["targets missed:", *("  " + v for v in verdicts)]) if verdicts
          else "targets met")


def whole_stdlib(pipeline):
    """``ast.parse`` and every module over each file of the standard library
    once, the collector paused as for the other rows: the totals in seconds."""
    names = [name for name, _ in pipeline.steps]
    totals = dict.fromkeys(["ast.parse", *names], 0.0)
    files = 0
    for path in python_files(Path(sysconfig.get_paths()["stdlib"])):
        source = path.read_bytes()
        try:
            module = parse(source, os.fspath(path))
        except (SyntaxError, ValueError):
            continue
        gc.collect()
        gc.disable()
        try:
            start = time.perf_counter()
            ast.parse(source)
            parsing = time.perf_counter() - start
            module, times = pipeline.run_timed(module)
        except Exception:  # a file that a module fails on is left out
            continue
        finally:
            gc.enable()
        files += 1
        totals["ast.parse"] += parsing
        for name, seconds in zip(names, times):
            totals[name] += seconds
    modules = sum(totals[name] for name in names)
    print(f"whole standard library, {files} files, seconds: "
          + ", ".join(f"{name.removeprefix('zarn.passes.')} {seconds:.2f}" for name, seconds in totals.items())
          + f"; all modules {modules:.2f}, {modules / totals['ast.parse']:.2f} times ast.parse")


def growth_check(pipeline, runs):
    module = parse(generated_module(100), "<growth>")

    def run_once():
        for node in module.walk():
            if isinstance(node, IRStmtBlock):
                node.extension_params.pop("has_await", None)
        pipeline.run_timed(module)

    for _ in range(50):  # warm caches and interned state first
        run_once()
    return growth_check_of(runs, run_once, "runs of the pass set")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="*", default=[100, 1_000, 10_000, 100_000])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--growth", type=int, default=10_000, metavar="N")
    parser.add_argument("--no-stdlib", action="store_true")
    parser.add_argument("--whole-stdlib", action="store_true")
    args = parser.parse_args(argv)
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 10_000))
    pipeline = Pipeline()
    print("modules: " + (", ".join(name for name, _ in pipeline.steps) or "none built"))
    rows = []
    if not args.no_stdlib:
        for name, source in largest_stdlib_modules():
            rows.append(measure(pipeline, name, source, args.runs))
    for size in args.sizes:
        runs = args.runs if size <= 10_000 else min(args.runs, 2)
        rows.append(measure(pipeline, f"generated {size}", generated_module(size), runs))
    report(pipeline, rows)
    if args.whole_stdlib:
        whole_stdlib(pipeline)
    return 0 if growth_check(pipeline, args.growth) else 1


if __name__ == "__main__":
    sys.exit(main())
