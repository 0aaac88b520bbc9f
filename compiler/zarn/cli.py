"""Command line: run the built passes over source files and report what they found."""

from __future__ import annotations

import argparse
import codecs
import os
import re
import stat
import sys
from enum import Enum
from pathlib import Path

from zarn.analysis.dataflow import ClosureVariableUsage, DataFlowInfo
from zarn.frontend import parse
from zarn.ir.base import IRNode
from zarn.ir.declarations import IRClassNode, IRFunctionNode
from zarn.ir.expressions import IRAttribute, IRAwait, IRCall, IRLambda, IRName
from zarn.ir.group import IRGroupNode
from zarn.ir.statements import IRAssign
from zarn.manager import PASS_MODULES, PAUSEMAP_MODULE, PassManager, import_if_built
from zarn.types.symbol_meta import TypeInfo

HINTFILL_PASS = "zarn.passes.hintfill"
USETRACE_PASS = "zarn.passes.usetrace"
FRONT_END = "zarn.frontend"
DEFAULT_MAX_SIZE = 16 * 1024 * 1024
_MAX_ITEMS = 8
# Nesting past this depth is shown short: a segment by a number in place of
# ever wider indentation, an expression by "...".
_MAX_SHOWN_DEPTH = 16
# Values nested deeper than this are shown as "..."; the report never recurses unbounded.
_MAX_VALUE_DEPTH = 4
_SEGMENT_FLAGS = ("has_await", "has_return", "has_break", "has_continue", "in_loop")
_CLOSURE_USAGE = "closure_usage_"
_USE_WORDS = {"assignment": "assigned", "call": "called", "container": "in a container",
              "parameter": "argument", "return": "returned", "other": "read"}
_CAPTURE_WORDS = {True: "parameter", False: "local", None: "not found"}
# Diagnostics name their line in Chinese ("第 3 行").
_LINE_IN_MESSAGE = re.compile(r"第\s*(\d+)\s*行")
_CODING_COOKIE = re.compile(rb"^[ \t\f]*#.*?coding[:=]")
_SIZE = re.compile(r"(\d+)([KMG]?)(?:i?B)?", re.IGNORECASE)
# A program whose reader went away ends as if stopped by SIGPIPE.
EXIT_CLOSED_PIPE = 141
EXIT_INTERRUPTED = 130

EPILOG = """\
Options may stand anywhere among the files; "--" ends the options, so that
every argument after it is a file (a file named -x.py: zarn -- -x.py).

Every module that is built runs over each file, in this order:
  {passes}
Modules not built yet are skipped.  For every function and method the report
lists what the passes left on it and on the lambdas directly in it, by the
key they stored it under; under "assignments and awaits" it lists those of
the function's own body (and, for the module, those outside every function)
with the type the type inference pass left on them and the names an
assignment declares.  The files are all read before the passes run, so that
an import of one of them is resolved against it.  Lists longer than {items}
items are cut; --full prints them whole.

A file that is not a regular file, is larger than --max-size, cannot be read
or parsed, or on which a pass fails, is reported on stderr with one line that
starts with FILE: or FILE:LINE:, and the others are still processed; so is a
file whose module name (its stem, with the packages above it) is that of a
file given before it, which alone is analysed.  The exit status is then 1;
it is 130 after Ctrl-C.""".format(
    passes="\n  ".join([f"{FRONT_END} (front end)", *(path for path, _ in PASS_MODULES),
                        f"({PAUSEMAP_MODULE} within {USETRACE_PASS})"]),
    items=_MAX_ITEMS)


def main(argv=None):
    return run_command("zarn", _analyse, argv)


def run_command(prog, command, argv):
    """``command(argv)``'s exit status; Ctrl-C ends it with one line, and a
    reader that stops reading ends it quietly."""
    try:
        status = command(argv)
        sys.stdout.flush()
        return status
    except KeyboardInterrupt:
        Progress.clear_all()
        print(f"{prog}: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The interpreter flushes stdout once more at exit: let that go nowhere.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return EXIT_CLOSED_PIPE


def parse_arguments(parser, argv):
    """Options anywhere among the positional arguments; everything after the
    first "--" positional."""
    argv = sys.argv[1:] if argv is None else list(argv)
    rest = []
    if "--" in argv:
        at = argv.index("--")
        argv, rest = argv[:at], argv[at + 1:]
    return parser.parse_intermixed_args(argv), rest


def size_argument(text):
    """A byte count, with an optional K, M or G suffix (powers of 1024)."""
    match = _SIZE.fullmatch(text.strip())
    if not match:
        raise argparse.ArgumentTypeError(f"not a size: {text!r} (say 16M, 500K or 1000000)")
    return int(match[1]) * 1024 ** " KMG".index(match[2].upper() or " ")


def _size_text(size):
    for unit, scale in (("GiB", 1024 ** 3), ("MiB", 1024 ** 2), ("KiB", 1024)):
        if size >= scale and size % scale == 0:
            return f"{size // scale} {unit}"
    return f"{size} bytes"


def _analyse(argv):
    parser = argparse.ArgumentParser(
        prog="zarn", usage="%(prog)s [options] FILE... [-- FILE...]",
        description="Run the zarn passes over Python source files and "
        "report the annotations they leave on the IR.", epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("files", nargs="*", metavar="FILE", help="Python source file")
    parser.add_argument("--strict-typing", action="store_true",
                        help="require type annotations (the type inference pass's \"strict_typing\")")
    parser.add_argument("--full", action="store_true",
                        help=f"print every list whole (else cut after {_MAX_ITEMS} items)")
    parser.add_argument("--max-size", type=size_argument, default=DEFAULT_MAX_SIZE,
                        metavar="SIZE", help="refuse larger files before reading them "
                        f"(default {_size_text(DEFAULT_MAX_SIZE)}; K, M and G suffixes)")
    args, rest = parse_arguments(parser, argv)
    args.files += rest
    if not args.files:
        parser.error("the following arguments are required: FILE")

    try:
        configs = {"hintfill": {"strict_typing": True}} if args.strict_typing else None
        manager = PassManager(configs=configs) if configs else PassManager()
        strict_error = getattr(import_if_built(HINTFILL_PASS), "StrictTypingError", None)
    except ImportError as exc:
        print(f"zarn: error: cannot load the passes: {exc}", file=sys.stderr)
        return 1

    out = sys.stdout
    for step in steps_ran(manager):
        out.write(f"ran: {step}\n")

    progress = Progress(len(args.files))
    status = 0
    parsed = []
    first_of_name = {}
    for done, filename in enumerate(args.files):
        progress.show(done, "reading", filename)
        name = module_name_for(filename)
        if name in first_of_name:
            progress.error(error_line(filename, f"module name {name} is also that of "
                                      f"{first_of_name[name]}, which alone is analysed"))
            status = 1
            continue
        first_of_name[name] = filename
        try:
            parsed.append((filename, _parse(filename, name, args.max_size)))
        except Exception as exc:  # one failing file must not stop the others
            progress.error(error_line(filename, *_describe(exc)))
            status = 1
    for _, module in parsed:
        manager.add_module(module)
    report = Report(full=args.full)
    progress.clear()
    progress = Progress(len(parsed))
    for done, (filename, module) in enumerate(parsed):
        progress.show(done, "analysing", filename)
        try:
            module = manager.run(module)
        except Exception as exc:
            progress.error(error_line(filename, *_describe(exc)))
            if strict_error is not None and isinstance(exc, strict_error):
                for message in exc.errors:
                    progress.error(error_line(filename, message, _line_in(message)))
            status = 1
            continue
        lines = report.module(module)
        progress.clear()
        out.write("\n")
        out.writelines(lines)
    progress.clear()
    return status


def steps_ran(manager):
    """What runs over every file, in order, one line each: each pass by its
    registered name, or by its module path when it declares none."""
    steps = [f"{FRONT_END} (front end)"]
    for compiler_pass in manager.passes:
        module_path = type(compiler_pass).__module__
        name = getattr(compiler_pass, "name", None)
        steps.append(f"{name} ({module_path})" if name else module_path)
        if module_path == USETRACE_PASS:  # which loads it, or fails to load
            steps.append(f"{PAUSEMAP_MODULE} (called by {module_path})")
    return steps


class UnreadableSource(Exception):
    """A file refused before it is read."""


def read_source(filename, max_size):
    """The bytes of a regular file of at most ``max_size`` bytes.  Anything
    else is refused before a byte is read; opening does not wait on a FIFO."""
    if not stat.S_ISREG(os.stat(filename).st_mode):
        raise UnreadableSource("not a regular file")
    fd = os.open(filename, os.O_RDONLY | os.O_NONBLOCK)
    with os.fdopen(fd, "rb") as file:
        info = os.fstat(file.fileno())
        if not stat.S_ISREG(info.st_mode):
            raise UnreadableSource("not a regular file")
        if info.st_size > max_size:
            raise UnreadableSource(f"{info.st_size} bytes, larger than the limit of "
                                   f"{_size_text(max_size)} (--max-size)")
        source = file.read(max_size + 1)
    if len(source) > max_size:
        raise UnreadableSource(f"grew past the limit of {_size_text(max_size)} while read")
    return source


def _parse(filename, name, max_size):
    source = read_source(filename, max_size)
    try:
        return parse(source, filename, name)
    except SyntaxError as exc:
        if not exc.lineno:
            exc.lineno = bad_source_line(source)
        raise


def bad_source_line(source):
    """The line that a syntax error without one stems from: the first null
    byte, or else a coding cookie the tokenizer did not know."""
    null = source.find(b"\0")
    if null >= 0:
        return source.count(b"\n", 0, null) + 1
    for number, line in enumerate(source.removeprefix(codecs.BOM_UTF8).splitlines()[:2], 1):
        if _CODING_COOKIE.match(line):
            return number
    return None


def _describe(exc):
    """The message of a failure and the source line it names, if any."""
    if isinstance(exc, SyntaxError):
        return exc.msg, exc.lineno
    if isinstance(exc, OSError):
        return exc.strerror or str(exc), None
    if isinstance(exc, UnreadableSource):
        return str(exc), None
    message = str(exc).splitlines()[0] if str(exc) else ""
    return (f"{type(exc).__name__}: {message}" if message else type(exc).__name__,
            _line_in(message))


def _line_in(message):
    match = _LINE_IN_MESSAGE.search(message)
    return int(match[1]) if match else None


def error_line(filename, message, line=None):
    """``FILE:LINE: error: ...``, the form editors jump to; ``FILE: error: ...`` without a line."""
    return f"{filename}:{line}: error: {message}" if line else f"{filename}: error: {message}"


def module_name_for(filename):
    """The dotted module name of a file, counting the package directories above it."""
    path = Path(filename).resolve()
    parts = [] if path.stem == "__init__" else [path.stem]
    directory = path.parent
    while (directory / "__init__.py").is_file():
        parts.append(directory.name)
        directory = directory.parent
    return ".".join(reversed(parts)) or path.stem


class Progress:
    """How many files are done of how many and which one runs: one line on
    stderr, rewritten in place, and only while stderr is a terminal."""

    _shown = []

    def __init__(self, total, stream=None):
        self.stream = sys.stderr if stream is None else stream
        self.total = total
        self.live = self.stream.isatty()
        self.drawn = False

    def show(self, done, doing, filename):
        if not self.live:
            return
        text = f"[{done}/{self.total}] {doing} {filename}"
        try:
            width = os.get_terminal_size(self.stream.fileno()).columns
        except OSError:
            width = 0  # unknown
        if 0 < width <= len(text):  # a wrapped line would not be rewritten in place
            text = text[:max(width - 2, 0)] + "…"
        self.stream.write(f"\r\x1b[K{text}")
        self.stream.flush()
        if not self.drawn:
            self.drawn = True
            Progress._shown.append(self)

    def clear(self):
        if self.drawn:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self.drawn = False
            Progress._shown.remove(self)

    def error(self, line):
        self.clear()
        print(line, file=self.stream)

    @classmethod
    def clear_all(cls):
        for progress in list(cls._shown):
            progress.clear()


# The report.

class Report:
    """The text of an analysed module, as a list of lines."""

    def __init__(self, full=False):
        self.limit = None if full else _MAX_ITEMS

    def items(self, rendered, separator=", "):
        """Rendered items joined, cut after the limit."""
        if self.limit is not None and len(rendered) > self.limit:
            rendered = rendered[:self.limit] + [f"... {len(rendered) - self.limit} more"]
        return separator.join(rendered)

    def listed(self, rendered):
        return f"[{self.items(rendered)}]"

    def module(self, module):
        lines = [f"{module.filename} (module {module.module_full_name})\n"]
        self._typed(module, lines, "  ")
        for node in module.walk():
            if isinstance(node, IRFunctionNode):
                self._function(node, lines)
            elif isinstance(node, IRGroupNode) and len(node.nodes) > 1:
                members = [str(member.name or member.node_type) for member in node.nodes]
                lines.append(f"  group ({node.name}) of {len(node.nodes)}, line "
                             f"{node.source_line}: {self.listed(members)}\n")
        return lines

    def _function(self, func, lines):
        prefix = "async " if func.is_async else ""
        lines.append(f"  {prefix}{func.node_type} {qualified_name(func)}, line {func.source_line}\n")
        self._params(func, lines, "    ")
        if func.is_async and func.captured_vars:
            lines.append(f"    captured_vars: {self.value(func.captured_vars)}\n")
        for lam in own_lambdas(func):
            if lam.extension_params:
                lines.append(f"    lambda, line {lam.source_line}\n")
                self._params(lam, lines, "      ")
        self._typed(func, lines, "    ")

    def _params(self, node, lines, indent):
        """One line per extension parameter, empty ones left out; the closure
        usages share one line."""
        params = node.extension_params
        captured = {key[len(_CLOSURE_USAGE):]: value for key, value in params.items()
                    if key.startswith(_CLOSURE_USAGE)}
        for key, value in params.items():
            if _is_empty(value):
                continue
            if key == "pausemap":
                lines.append(f"{indent}pausemap:\n")
                self._pausemap(value, node, lines, indent + "  ")
            elif key == "dataflow" and isinstance(value, DataFlowInfo):
                self._dataflow(value, lines, indent)
            elif key == "await_chain_info" and isinstance(value, list):
                lines.append(f"{indent}await_chain_info: "
                             f"{self.listed([self._await(a) for a in value])}\n")
            elif key.startswith(_CLOSURE_USAGE):
                if captured:
                    lines.append(f"{indent}closure_usage: {self._closure_usages(captured)}\n")
                    captured = None
            else:
                lines.append(f"{indent}{key}: {self.value(value)}\n")

    def _typed(self, scope, lines, indent):
        """The assignments and awaits of ``scope``'s own body that carry an
        inferred type or a declaration mark."""
        found = []
        for node in _own_typed_nodes(scope):
            words = []
            if node.has_extension_param("inferred_type"):
                words.append(_type_text(node.get_extension_param("inferred_type")))
            declared = _declared_names(node)
            if declared:
                words.append(f"declares {', '.join(declared)}")
            if words:
                found.append(f"{indent}  line {node.source_line}  {_typed_label(node)}: "
                             f"{', '.join(words)}\n")
        if found:
            lines.append(f"{indent}assignments and awaits:\n")
            lines.extend(found)

    def _await(self, info):
        """"line 7 in_loop in_try -> int": where an await stands and the type it yields."""
        words = [f"line {info.line}"]
        words += [flag for flag in ("in_loop", "in_try") if getattr(info, flag, False)]
        awaited = info.node.get_extension_param("inferred_type")
        if awaited is not None:
            words.append(f"-> {self.value(awaited)}")
        return " ".join(words)

    def _dataflow(self, info, lines, indent):
        defined = [f"{name} at {', '.join(_where(d) for d in found)}"
                   for name, found in info.definitions.items()]
        used = [f"{name} at {', '.join(f'{_where(u)} ({_use_word(u)})' for u in found)}"
                for name, found in info.uses.items()]
        escaping = [f"{name} ({_escape_text(escape)})"
                    for name, escape in info.escape_info.items() if escape.escapes]
        lines.append(f"{indent}dataflow:\n")
        for label, entries in (("defined", defined), ("used", used), ("escaping", escaping)):
            lines.append(f"{indent}  {label}: {self.items(entries, '; ') if entries else '-'}\n")

    def _closure_usages(self, captured):
        return self.items([
            f"{name} ({_CAPTURE_WORDS.get(usage.is_parameter, self.value(usage.is_parameter))})"
            if isinstance(usage, ClosureVariableUsage) else f"{name} ({self.value(usage)})"
            for name, usage in captured.items()])

    def _pausemap(self, info, func, lines, indent):
        segments = getattr(info, "segments", ())
        if segments:
            lines.append(f"{indent}segments:\n")
            last_lines = _last_lines(func)
            stack = [(segment, 0) for segment in reversed(segments)]
            while stack:
                segment, depth = stack.pop()
                lines.append(self._segment(segment, depth, last_lines, indent + "  "))
                stack.extend((sub, depth + 1) for sub in reversed(segment.sub_segments))
        promotions = getattr(info, "variable_promotions", {})
        if promotions:
            lines.append(f"{indent}variables:\n")
        for name, promotion in promotions.items():
            paths = [self.listed([str(s.segment_id) for s in path.segments])
                     for path in promotion.paths]
            lines.append(f"{indent}  {name}: {promotion.promotion_type or '(unclassified)'}, "
                         f"paths {self.items(paths) if paths else '(none)'}\n")

    def _segment(self, segment, depth, last_lines, indent):
        words = [flag for flag in _SEGMENT_FLAGS if getattr(segment, flag, False)]
        if segment.loop_type is not None:
            words.append(f"loop_type={segment.loop_type}")
        if segment.try_block_id is not None:
            words.append(f"try_block_id={segment.try_block_id}")
        if getattr(segment, "await_result_var", None):
            words.append(f"await_result={segment.await_result_var}: "
                         f"{_type_text(segment.await_result_type)}")
        nesting = f"(depth {depth}) " if depth > _MAX_SHOWN_DEPTH else ""
        return (f"{indent}{'  ' * min(depth, _MAX_SHOWN_DEPTH)}{nesting}#{segment.segment_id} "
                f"{_segment_lines(segment, last_lines)}"
                f"{' ' + ' '.join(words) if words else ''}"
                f"  defined {self.value(set(segment.variables_defined))}"
                f"  used {self.value(set(segment.variables_used))}\n")

    def value(self, value, depth=0):
        """A one-line rendering of an extension parameter's value: sets in
        braces, lists in brackets, names and strings bare."""
        if isinstance(value, Enum):
            return value.name
        if value is None or isinstance(value, bool):
            return str(value).lower()
        if isinstance(value, (int, float, str)):
            return str(value)
        if isinstance(value, IRNode):
            label = f" {value.name}" if value.name else ""
            return f"<{value.node_type}{label}, line {value.source_line}>"
        if isinstance(value, TypeInfo):
            return str(value)
        if depth >= _MAX_VALUE_DEPTH:
            return "..."
        if isinstance(value, (set, frozenset)):
            return "{" + self.items(sorted(self.value(v, depth + 1) for v in value)) + "}"
        if isinstance(value, (list, tuple)):
            return self.listed([self.value(v, depth + 1) for v in value])
        if isinstance(value, dict):
            return "{" + self.items([f"{self.value(k, depth + 1)}: {self.value(v, depth + 1)}"
                                     for k, v in value.items()]) + "}"
        if depth > 0:
            return type(value).__name__
        fields = ", ".join(f"{name}={self.value(field, depth + 1)}"
                           for name, field in _public_fields(value))
        return f"{type(value).__name__}({fields})"


def compact(value):
    """A one-line rendering of a value, lists cut after eight items."""
    return Report().value(value)


def _is_empty(value):
    return isinstance(value, (set, frozenset, list, tuple, dict)) and not value


def _declared_names(node):
    """The names an assignment's declaration marks say it declares."""
    if not isinstance(node, IRAssign):
        return []
    if node.get_extension_param("is_variable_declaration", False) is True:
        target = node.get_target_expr()
        return [] if target is None else [_expr_text(target)]
    marks = node.get_extension_param("target_declarations", None)
    return [name for name, declares in marks.items() if declares] if isinstance(marks, dict) else []


def _where(record):
    """The source line of a definition or use, else its statement's index."""
    node = record.node
    if isinstance(node, IRNode) and node.source_line:
        return str(node.source_line)
    return f"stmt {record.stmt_index}"


def _use_word(use):
    use_type = use.use_type
    value = use_type.value if isinstance(use_type, Enum) else str(use_type)
    return _USE_WORDS.get(value, value)


def _escape_text(escape):
    """How a variable escapes, by the use that decided it."""
    sites = escape.escape_sites
    if sites and getattr(sites[0], "use_type", None) is not None:
        return f"{_use_word(sites[0])} at {_where(sites[0])}"
    return escape.reason


def _segment_lines(segment, last_lines):
    """The source lines of the statements a segment covers."""
    statements = getattr(segment.statement_block_node, "statements", None) or []
    start, end = segment.start_stmt_index, segment.end_stmt_index
    if not 0 <= start < end <= len(statements):
        return "no statements"
    first = statements[start].source_line
    last = last_lines.get(id(statements[end - 1]), statements[end - 1].source_line)
    return f"line {first}" if last <= first else f"lines {first}-{last}"


def _last_lines(root):
    """The last source line of every node below ``root``, by the node's id:
    the largest line in its subtree."""
    last = {}
    stack = [(root, False)]
    while stack:
        node, children_done = stack.pop()
        if children_done:
            line = node.source_line
            for child in node.get_child_nodes():
                line = max(line, last[id(child)])
            last[id(node)] = line
        else:
            stack.append((node, True))
            stack.extend((child, False) for child in node.get_child_nodes())
    return last


def _own_typed_nodes(scope):
    """Assignments and awaits below ``scope`` in source order, nested functions left out."""
    stack = list(reversed(scope.get_child_nodes()))
    while stack:
        node = stack.pop()
        if isinstance(node, IRFunctionNode):
            continue
        if isinstance(node, (IRAssign, IRAwait)):
            yield node
        stack.extend(reversed(node.get_child_nodes()))


def _typed_label(node):
    if isinstance(node, IRAwait):
        value = node.value
        return f"await {_expr_text(value.func)}(...)" if isinstance(value, IRCall) else "await"
    return " = ".join(_expr_text(target) for target in node.get_target_exprs())


def _expr_text(node, depth=0):
    """A short source-like rendering of a target or callee."""
    if isinstance(node, IRName):
        return node.id
    if depth >= _MAX_SHOWN_DEPTH:
        return "..."
    if isinstance(node, IRAttribute):
        return f"{_expr_text(node.value, depth + 1)}.{node.attr}"
    if node.node_type in ("tuple", "list"):
        return ", ".join(_expr_text(elt, depth + 1) for elt in node.elts)
    if node.node_type == "starred":
        return f"*{_expr_text(node.value, depth + 1)}"
    if node.node_type == "subscript":
        return f"{_expr_text(node.value, depth + 1)}[...]"
    return f"<{node.node_type}>"


def _type_text(inferred):
    return "unknown" if inferred is None else compact(inferred)


def own_lambdas(func):
    """The lambdas below a function that no nested function holds, in walk order."""
    found = []
    stack = list(reversed(func.get_child_nodes()))
    while stack:
        node = stack.pop()
        if isinstance(node, IRFunctionNode):
            continue
        if isinstance(node, IRLambda):
            found.append(node)
        stack.extend(reversed(node.get_child_nodes()))
    return found


def qualified_name(func):
    """The function's name qualified like Python's ``__qualname__``."""
    parts = [func.name]
    node = func.parent
    while node is not None:
        if isinstance(node, IRFunctionNode):
            parts += ["<locals>", node.name]
        elif isinstance(node, IRClassNode):
            parts.append(node.name)
        node = node.parent
    return ".".join(reversed(parts))


def _public_fields(value):
    try:
        names = list(vars(value))
    except TypeError:  # extension objects expose their fields as properties
        names = dir(value)
    fields = []
    for name in names:
        if name.startswith("_"):
            continue
        field = getattr(value, name, None)
        if not callable(field):
            fields.append((name, field))
    return fields
