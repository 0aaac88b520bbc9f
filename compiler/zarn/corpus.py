"""Every Python file of a source tree through the front end and the pass set, in one process.

``./dev stdlib [DIR]`` (``python -m zarn.corpus``): by default the standard
library of the running Python, its site-packages left out.  Files are taken
in sorted order, one after another, through the same pass objects, as the
compiler would run them (the coroutine state analysis through the data-flow
pass that calls it).  Each module is dropped once its file is done, so its
imports resolve against itself alone: keeping them all for imports between
files would hold the whole library in memory.  The summary gives the files, functions, async functions
analysed and group merges, every failure grouped by module and error, the
files that do not parse (the standard library keeps some on purpose, as test
data) apart, and the time of every step with the cyclic collector's share.
The exit status is 1 when any module failed on a file that parses.
"""

from __future__ import annotations

import argparse
import ast
import gc
import os
import re
import sys
import sysconfig
import time
from collections import Counter, defaultdict
from pathlib import Path

from zarn.cli import (
    DEFAULT_MAX_SIZE,
    FRONT_END,
    Progress,
    UnreadableSource,
    bad_source_line,
    module_name_for,
    parse_arguments,
    read_source,
    run_command,
    steps_ran,
)
from zarn.frontend import parse
from zarn.ir.declarations import IRFunctionNode
from zarn.ir.group import IRGroupNode
from zarn.manager import PassManager
from zarn.passes.base import PassContext

AST_PARSE = "ast.parse (for comparison)"
_EXAMPLES = 3


def python_files(root):
    """The ``.py`` files below ``root`` in sorted order, site-packages and caches left out."""
    for directory, subdirs, files in os.walk(root):
        subdirs[:] = sorted(d for d in subdirs if d not in ("site-packages", "__pycache__"))
        for name in sorted(files):
            if name.endswith(".py"):
                yield Path(directory, name)


class _Clock:
    """Time per step, and the cyclic collector's time within each step."""

    def __init__(self):
        self.total = Counter()
        self.collector = Counter()
        self.step = None
        self._started = 0.0

    def on_collection(self, phase, info):
        if phase == "start":
            self._started = time.perf_counter()
        elif self.step is not None:
            self.collector[self.step] += time.perf_counter() - self._started

    def timed(self, step, fn, *args):
        self.step = step
        start = time.perf_counter()
        try:
            return fn(*args)
        finally:
            self.total[step] += time.perf_counter() - start
            self.step = None


def error_kind(exc):
    """An error with the names and numbers of its message blanked, to group alike failures."""
    message = str(exc).splitlines()[0] if str(exc) else ""
    message = re.sub(r"'[^']*'", "'…'", message)
    message = re.sub(r"\d+", "N", message)
    return f"{type(exc).__name__}: {message}" if message else type(exc).__name__


def _where(exc):
    message = str(exc).splitlines()[0] if str(exc) else ""
    return f"{type(exc).__name__}: {message}" if message else type(exc).__name__


class CorpusRun:
    def __init__(self, manager=None):
        self.manager = PassManager() if manager is None else manager
        self.clock = _Clock()
        self.files = self.parsed = self.functions = self.async_analysed = 0
        self.merges = self.files_with_merges = 0
        self.unparsed = []
        self.failures = defaultdict(list)  # (step, error kind) -> [(file, error)]

    def run_file(self, path):
        self.files += 1
        clock = self.clock
        try:
            source = read_source(path, DEFAULT_MAX_SIZE)
        except (OSError, UnreadableSource) as exc:
            self.failures[("reading", error_kind(exc))].append((path, _where(exc)))
            return
        try:
            clock.timed(AST_PARSE, _plain_parse, source, os.fspath(path))
        except (SyntaxError, ValueError) as exc:
            if isinstance(exc, SyntaxError) and not exc.lineno:
                exc.lineno = bad_source_line(source)
            self.unparsed.append((path, exc))
            return
        step = FRONT_END
        try:
            module = clock.timed(step, parse_file, source, path)
            self.parsed += 1
            groups_before = _top_level_groups(module)
            context = PassContext(compiler=self.manager)
            for compiler_pass in self.manager.passes:
                step = type(compiler_pass).__module__
                module = clock.timed(step, compiler_pass.run, module, context)
        except Exception as exc:  # one failing file must not stop the others
            self.failures[(step, error_kind(exc))].append((path, _where(exc)))
            return
        merged = groups_before - _top_level_groups(module)
        self.merges += merged
        self.files_with_merges += merged > 0
        for node in module.walk():
            if isinstance(node, IRFunctionNode):
                self.functions += 1
                if node.has_extension_param("pausemap"):
                    self.async_analysed += 1

    def failed_files(self):
        return len({path for cases in self.failures.values() for path, _ in cases})

    def report(self, root, out):
        for step in steps_ran(self.manager):
            out.write(f"ran: {step}\n")
        out.write(f"tree: {root}\n\n")
        out.write(f"files                     {self.files:>7}\n")
        out.write(f"  through the front end   {self.parsed:>7}\n")
        out.write(f"  not parsing under {sys.version_info[0]}.{sys.version_info[1]}"
                  f"   {len(self.unparsed):>7}\n")
        out.write(f"functions and methods     {self.functions:>7}\n")
        out.write(f"async functions analysed  {self.async_analysed:>7}\n")
        out.write(f"group merges              {self.merges:>7}  in {self.files_with_merges} files\n")
        out.write(f"files with a failure      {self.failed_files():>7}\n")
        for (step, kind), cases in sorted(self.failures.items(), key=lambda item: -len(item[1])):
            out.write(f"\n  {step}: {kind}  ({len(cases)} files)\n")
            for path, error in cases[:_EXAMPLES]:
                out.write(f"    {_relative(path, root)}: {error}\n")
            if len(cases) > _EXAMPLES:
                out.write(f"    ... {len(cases) - _EXAMPLES} more\n")
        if self.unparsed:
            out.write("\nnot parsing (kept out of the counts above):\n")
            for path, exc in self.unparsed:
                line = f":{exc.lineno}" if getattr(exc, "lineno", None) else ""
                message = exc.msg if isinstance(exc, SyntaxError) else _where(exc)
                out.write(f"  {_relative(path, root)}{line}: {message}\n")
        clock = self.clock
        out.write(f"\n{'time':<40} {'seconds':>8} {'collector':>10}\n")
        for step, seconds in clock.total.items():
            out.write(f"  {step:<38} {seconds:>8.2f} {clock.collector[step]:>10.2f}\n")
        out.write(f"  {'cyclic collector, all steps':<38} {sum(clock.collector.values()):>8.2f}\n")
        if clock.total[AST_PARSE]:
            ratio = clock.total[FRONT_END] / clock.total[AST_PARSE]
            share = clock.collector[FRONT_END] / clock.total[FRONT_END]
            out.write(f"front end: {ratio:.2f} times ast.parse, {share:.0%} of it the collector\n")


def _plain_parse(source, filename):
    """``ast.parse`` alone: its objects die by reference counting, so the
    collector is paused, lest it traverse what the rest of the run keeps."""
    collecting = gc.isenabled()
    gc.disable()
    try:
        ast.parse(source, filename)
    finally:
        if collecting:
            gc.enable()


def parse_file(source, path):
    """The front end, with the young collection that falls due once it lets the
    collector run again: else it would fall on whatever allocates next."""
    module = parse(source, os.fspath(path), module_name_for(path))
    if gc.isenabled() and gc.get_count()[0] > gc.get_threshold()[0]:
        gc.collect(0)
    return module


def _relative(path, root):
    try:
        return os.fspath(Path(path).relative_to(root))
    except ValueError:
        return os.fspath(path)


def _top_level_groups(module):
    return sum(1 for node in module.nodes if isinstance(node, IRGroupNode))


def main(argv=None):
    return run_command("zarn.corpus", _corpus, argv)


def _corpus(argv):
    parser = argparse.ArgumentParser(prog="zarn.corpus", description=__doc__.splitlines()[0],
                                     epilog='"--" ends the options: a folder after it may '
                                     'start with "-".')
    parser.add_argument("root", nargs="?", metavar="DIR",
                        help="folder of Python files (default: the standard library)")
    args, rest = parse_arguments(parser, argv)
    if rest and args.root is None:
        args.root, rest = rest[0], rest[1:]
    if rest:
        parser.error(f"unrecognized arguments: {' '.join(rest)}")
    root = sysconfig.get_paths()["stdlib"] if args.root is None else args.root
    if not os.path.isdir(root):
        problem = "not a folder" if os.path.exists(root) else "no such folder"
        print(f"{root}: error: {problem}", file=sys.stderr)
        return 2
    # Listed first, to show how many files are to come.
    paths = list(python_files(root))
    if not paths:
        print(f"{root}: error: no Python file in it", file=sys.stderr)
        return 2
    try:
        run = CorpusRun()
    except ImportError as exc:
        print(f"zarn.corpus: error: cannot load the passes: {exc}", file=sys.stderr)
        return 1
    progress = Progress(len(paths))
    gc.callbacks.append(run.clock.on_collection)
    try:
        for done, path in enumerate(paths):
            progress.show(done, "analysing", _relative(path, root))
            run.run_file(path)
    finally:
        gc.callbacks.remove(run.clock.on_collection)
        progress.clear()
    run.report(root, sys.stdout)
    return 1 if run.failures else 0


if __name__ == "__main__":
    sys.exit(main())
