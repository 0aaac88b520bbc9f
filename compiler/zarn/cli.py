"""Command line: run the built passes over source files and report what they found."""

from __future__ import annotations

import argparse
import sys
from enum import Enum
from pathlib import Path

from zarn.analysis.dataflow import DataFlowInfo
from zarn.frontend import parse
from zarn.ir.base import IRNode
from zarn.ir.declarations import IRClassNode, IRFunctionNode
from zarn.ir.expressions import IRAwait
from zarn.declaration_marks import mark_declarations
from zarn.manager import PAUSEMAP_MODULE, PASS_MODULES, PassManager, import_if_built
from zarn.types.symbol_meta import TypeInfo

DATAFLOW_PASS = "zarn.passes.usetrace"
BINDCHECK_PASS = "zarn.passes.bindcheck"
_MAX_ITEMS = 8
_SEGMENT_FLAGS = ("has_await", "has_return", "has_break", "has_continue", "in_loop")

EPILOG = """\
Every pass module that is built runs over each file in stage order:
  {passes}
Modules not built yet are skipped.  For every function and method the report
lists the extension parameters the passes left on it, and for an async
function with a "pausemap" its segment tree and each variable's promotion.

When the data-flow pass ({dataflow}) is not built but the coroutine
state analysis ({pausemap}) is, the analysis is run directly on
every async function that contains an await, and reported the same way;
while the declaration analysis pass ({bindcheck}) is not built either, the
declaration marks it would leave are put in first (zarn.declaration_marks).

A file that cannot be read or parsed, or on which a pass fails, is reported
on stderr and the others are still processed; the exit status is then 1.""".format(
    passes="\n  ".join(path for path, _ in PASS_MODULES), dataflow=DATAFLOW_PASS,
    pausemap=PAUSEMAP_MODULE, bindcheck=BINDCHECK_PASS)


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="zarn", description="Run the zarn passes over Python source files and "
        "report the annotations they leave on the IR.", epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("files", nargs="+", metavar="FILE", help="Python source file")
    args = parser.parse_args(argv)

    try:
        manager = PassManager()
        analyzer_class = _direct_pausemap_analyzer(manager)
    except ImportError as exc:
        print(f"zarn: error: cannot load the passes: {exc}", file=sys.stderr)
        return 1

    out = sys.stdout
    names = [getattr(p, "name", None) or type(p).__name__ for p in manager.passes]
    out.write(f"passes: {', '.join(names) or 'none built'}\n")
    if analyzer_class is not None:
        out.write("coroutine state analysis: run directly\n")

    status = 0
    for filename in args.files:
        try:
            module = _process(filename, manager, analyzer_class)
        except Exception as exc:  # one failing file must not stop the others
            print(f"zarn: error: {filename}: {_describe(exc)}", file=sys.stderr)
            status = 1
            continue
        out.write("\n")
        _report_module(module, out)
    return status


def _direct_pausemap_analyzer(manager):
    if any(type(p).__module__ == DATAFLOW_PASS for p in manager.passes):
        return None
    module = import_if_built(PAUSEMAP_MODULE)
    return None if module is None else module.PausemapAnalyzer


def _process(filename, manager, analyzer_class):
    source = Path(filename).read_bytes()
    module = parse(source, filename, module_name_for(filename))
    module = manager.run(module)
    if analyzer_class is not None:
        marks_missing = not any(type(p).__module__ == BINDCHECK_PASS for p in manager.passes)
        for node in module.walk():
            if (isinstance(node, IRFunctionNode) and node.is_async
                    and any(isinstance(n, IRAwait) for n in node.walk())):
                if marks_missing:
                    mark_declarations(node)
                node.set_extension_param("pausemap", analyzer_class().analyze(node))
    return module


def _describe(exc):
    if isinstance(exc, SyntaxError):
        return f"line {exc.lineno}: {exc.msg}"
    if isinstance(exc, OSError):
        return exc.strerror or str(exc)
    return f"{type(exc).__name__}: {exc}" if str(exc) else type(exc).__name__


def module_name_for(filename):
    """The dotted module name of a file, counting the package directories above it."""
    path = Path(filename).resolve()
    parts = [] if path.stem == "__init__" else [path.stem]
    directory = path.parent
    while (directory / "__init__.py").is_file():
        parts.append(directory.name)
        directory = directory.parent
    return ".".join(reversed(parts)) or path.stem


# The report.

def _report_module(module, out):
    out.write(f"{module.filename} (module {module.module_full_name})\n")
    for node in module.walk():
        if isinstance(node, IRFunctionNode):
            _report_function(node, out)


def _report_function(func, out):
    prefix = "async " if func.is_async else ""
    out.write(f"  {prefix}{func.node_type} {qualified_name(func)}, line {func.source_line}\n")
    for key, value in func.extension_params.items():
        if key == "pausemap":
            out.write("    pausemap:\n")
            _report_pausemap(value, out)
        elif key == "dataflow" and isinstance(value, DataFlowInfo):
            out.write(f"    dataflow: {_dataflow_summary(value)}\n")
        elif key == "await_chain_info" and isinstance(value, list):
            out.write(f"    await_chain_info: {_items([_await_summary(a) for a in value]) or '[]'}\n")
        else:
            out.write(f"    {key}: {compact(value)}\n")
    if func.is_async and func.captured_vars:
        out.write(f"    captured_vars: {compact(func.captured_vars)}\n")


def _await_summary(info):
    """"line 7 loop try -> int": where an await stands and the type it yields."""
    words = [f"line {info.line}"]
    words += [flag for flag in ("in_loop", "in_try") if getattr(info, flag, False)]
    awaited = info.node.get_extension_param("inferred_type")
    if awaited is not None:
        words.append(f"-> {compact(awaited)}")
    return " ".join(words)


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


def _dataflow_summary(info):
    escaping = [name for name, escape in info.escape_info.items() if escape.escapes]
    return (f"defined {_names(info.definitions)}; used {_names(info.uses)}; "
            f"escaping {_names(escaping)}")


def _report_pausemap(info, out):
    out.write("      segments:\n")
    for segment in getattr(info, "segments", ()):
        _report_segment(segment, out, 8)
    promotions = getattr(info, "variable_promotions", {})
    if promotions:
        out.write("      variables:\n")
    for name, promotion in promotions.items():
        paths = " ".join(f"[{', '.join(str(s.segment_id) for s in path.segments)}]"
                         for path in promotion.paths)
        out.write(f"        {name}: {promotion.promotion_type or '(unclassified)'}, "
                  f"paths {paths or '(none)'}\n")


def _report_segment(segment, out, indent):
    words = [flag for flag in _SEGMENT_FLAGS if getattr(segment, flag, False)]
    if segment.loop_type is not None:
        words.append(f"loop_type={segment.loop_type}")
    if segment.try_block_id is not None:
        words.append(f"try_block_id={segment.try_block_id}")
    out.write(f"{' ' * indent}#{segment.segment_id} "
              f"[{segment.start_stmt_index}, {segment.end_stmt_index})"
              f"{' ' + ' '.join(words) if words else ''}"
              f"  defined {_names(segment.variables_defined)}"
              f"  used {_names(segment.variables_used)}\n")
    for sub in segment.sub_segments:
        _report_segment(sub, out, indent + 2)


def _names(names):
    return "{" + ", ".join(names) + "}"


def compact(value, depth=0):
    """A one-line rendering of an extension parameter's value."""
    if isinstance(value, Enum):
        return value.name
    if value is None or isinstance(value, (bool, int, float, str)):
        return repr(value)
    if isinstance(value, IRNode):
        label = f" {value.name}" if value.name else ""
        return f"<{value.node_type}{label} @{value.source_line}>"
    if isinstance(value, TypeInfo):
        return str(value)
    if isinstance(value, (set, frozenset)):
        return "{" + _items(sorted(compact(v, depth) for v in value)) + "}" if value else "set()"
    if isinstance(value, (list, tuple)):
        return "[" + _items([compact(v, depth) for v in value]) + "]"
    if isinstance(value, dict):
        return "{" + _items([f"{compact(k, depth)}: {compact(v, depth)}"
                             for k, v in value.items()]) + "}"
    if depth > 0:
        return type(value).__name__
    fields = ", ".join(f"{name}={compact(field, depth + 1)}"
                       for name, field in _public_fields(value))
    return f"{type(value).__name__}({fields})"


def _items(rendered):
    if len(rendered) > _MAX_ITEMS:
        rendered = rendered[:_MAX_ITEMS] + [f"... {len(rendered) - _MAX_ITEMS} more"]
    return ", ".join(rendered)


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
