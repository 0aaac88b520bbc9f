"""Dumps the coroutine state analysis of every async function of the standard library.

Run before and after a change to the analysis and compare the two files:

    python benchmarks/stdlib_results.py > before.txt
    ... change, rebuild ...
    python benchmarks/stdlib_results.py > after.txt
    cmp before.txt after.txt

Each function's segment tree (ids, ranges, links, flags, loop and try state,
definitions and uses by name with the segment each record names) and its
promotions (type and the segment ids of every path) come out as one line.
"""

from __future__ import annotations

import argparse
import sys
import sysconfig
from pathlib import Path

from zarn.analysis.pausemap import PausemapAnalyzer, walk_segment
from zarn.frontend import parse
from zarn.ir.declarations import IRFunctionNode
from zarn.ir.expressions import IRAwait
from zarn.manager import PassManager
from zarn.passes.bindcheck import BindcheckPass


def ids(segments):
    return [s.segment_id for s in segments]


def dump_info(info) -> str:
    rows = []

    def visit(s):
        rows.append((
            s.segment_id, s.start_stmt_index, s.end_stmt_index, s.has_await, s.has_return,
            s.has_break, s.has_continue,
            None if s.parent is None else s.parent.segment_id,
            None if s.prev_segment is None else s.prev_segment.segment_id,
            ids(s.sub_segments), s.await_result_var, s.in_loop, s.loop_type, s.try_block_id,
            s.has_finally, s.finally_try_block_id, s.finally_has_finally,
            sorted(s.extension_params),
            [(n, v.segment.segment_id, v.is_declaration, v.in_sub_block)
             for n, v in s.variables_defined.items()],
            [(n, v.segment.segment_id) for n, v in s.sub_variables_defined.items()],
            [(n, v.segment.segment_id, v.is_declaration) for n, v in s.variables_used.items()],
        ))

    for top in info.segments:
        walk_segment(top, visit)
    promotions = [(name, r.promotion_type, [ids(p.segments) for p in r.paths])
                  for name, r in info.variable_promotions.items()]
    tries = [(t.try_block_id, t.has_finally, t.has_else, t.has_except_handlers, t.in_loop,
              None if t.parent_try_body_segment is None else t.parent_try_body_segment.segment_id)
             for t in info.try_blocks]
    return repr((rows, promotions, tries, sorted(info.global_vars)))


def async_functions(module):
    for node in module.walk():
        if isinstance(node, IRFunctionNode) and any(isinstance(n, IRAwait) for n in node.walk()):
            yield node


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root", nargs="?", default=sysconfig.get_paths()["stdlib"])
    args = parser.parse_args(argv)
    sys.setrecursionlimit(100_000)
    declarations = PassManager([BindcheckPass])
    count = 0
    for path in sorted(Path(args.root).rglob("*.py")):
        if "site-packages" in path.parts:
            continue
        try:
            source = path.read_bytes()
            if b"async" not in source:
                continue
            module = parse(source, str(path))
        except (SyntaxError, ValueError, UnicodeDecodeError, RecursionError):
            continue
        # The declaration marks that the analysis reads.
        module = declarations.run(module)
        for func in async_functions(module):
            info = PausemapAnalyzer().analyze(func)
            print(f"{path.relative_to(args.root)}:{func.source_line}:{func.name} {dump_info(info)}")
            count += 1
    print(f"{count} async functions", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
