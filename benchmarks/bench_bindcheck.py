"""Cost of the declaration analysis pass per IR node.

Run with ``.venv/bin/python benchmarks/bench_bindcheck.py`` (``--sizes 100
1000`` to pick sizes, ``--module PATH`` for the real module).  It runs the
pass over the modules of the coroutine state benchmark's generated async
functions (sizes 10² to 10⁵ statements) and over a large real module, and
reports the time per node and the ratio to the plain C++ walk over the same
IR (``zarn.analysis._irwalk``), which lists the children of every node and
looks up the symbol of every name, building nothing.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

from bench_pausemap import best_of, make_function
from zarn.analysis import _irwalk
from zarn.frontend import parse
from zarn.ir.expressions import IRName
from zarn.ir.statements import IRAssign, IRStmtBlock
from zarn.passes.base import PassContext
from zarn.passes.bindcheck import BindcheckPass
from zarn.types.symbol_meta import SymbolKind


def default_module() -> str:
    import _pydecimal  # the largest pure-Python module of the standard library

    return _pydecimal.__file__


def measure(label: str, module, runs: int) -> None:
    bindcheck = BindcheckPass()
    context = PassContext()
    kinds = [SymbolKind.VARIABLE]
    nodes = 0

    def walk() -> None:
        nonlocal nodes
        nodes = _irwalk.walk(module, IRName, IRStmtBlock, IRAssign, kinds)

    pass_s = best_of(runs, lambda: bindcheck.run(module, context))
    walk_s = best_of(runs, walk)
    print(f"{label:>24} {nodes:>9} {pass_s * 1e3:>9.2f} {pass_s / nodes * 1e9:>9.0f}"
          f" {walk_s * 1e3:>9.2f} {walk_s / nodes * 1e9:>9.0f} {pass_s / walk_s:>6.2f}")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[100, 1_000, 10_000, 100_000])
    parser.add_argument("--module", default=None, metavar="PATH",
                        help="real module to run over (default: the standard library's _pydecimal)")
    args = parser.parse_args(argv)
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 10_000))
    print(f"{'IR':>24} {'nodes':>9} {'pass ms':>9} {'ns/node':>9} {'walk ms':>9} {'ns/node':>9} {'ratio':>6}")
    for size in args.sizes:
        module = make_function(size).parent
        measure(f"generated, {size} stmts", module, 5 if size <= 10_000 else 2)
    path = Path(args.module or default_module())
    measure(path.name, parse(path.read_bytes(), str(path)), 5)
    return 0


if __name__ == "__main__":
    sys.exit(main())
