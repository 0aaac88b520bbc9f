"""Command line: run the built passes over source files and report what they found."""

from __future__ import annotations

import argparse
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
from zarn.manager import PASS_MODULES, PassManager, import_if_built
from zarn.types.symbol_meta import TypeInfo

HINTFILL_PASS = "zarn.passes.hintfill"
_MAX_ITEMS = 8
_SEGMENT_FLAGS = ("has_await", "has_return", "has_break", "has_continue", "in_loop")
_CLOSURE_USAGE = "closure_usage_"

EPILOG = """\
Every pass module that is built runs over each file in stage order:
  {passes}
Modules not built yet are skipped.  For every function and method the report
lists the extension parameters the passes left on it and on the lambdas
directly in it: definitions, uses and escaping variables, closure usages,
lambda storage modes and, for an async function the data-flow pass handed
to the coroutine state analysis, its "pausemap": the segment tree and each
variable's promotion.  Under "types" it lists the assignments and awaits of
the function's own body (and, for the module, those outside every function)
with the type the type inference pass ({hintfill}) left on them.  The files
are all read before the passes run, so that an import of one of them is
resolved against it.  A group of module-level classes that the group merge
fused (classes with one base list, side by side) is listed with its members.

--strict-typing turns on the pass's "strict_typing": a file with a missing
annotation then fails with one line per missing annotation.

A file that cannot be read or parsed, or on which a pass fails, is reported
on stderr and the others are still processed; the exit status is then 1.""".format(
    passes="\n  ".join(path for path, _ in PASS_MODULES), hintfill=HINTFILL_PASS)


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="zarn", description="Run the zarn passes over Python source files and "
        "report the annotations they leave on the IR.", epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("files", nargs="+", metavar="FILE", help="Python source file")
    parser.add_argument("--strict-typing", action="store_true",
                        help="require type annotations (the type inference pass's \"strict_typing\")")
    args = parser.parse_args(argv)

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

    status = 0
    parsed = []
    for filename in args.files:
        try:
            parsed.append((filename, _parse(filename)))
        except Exception as exc:  # one failing file must not stop the others
            print(f"zarn: error: {filename}: {_describe(exc)}", file=sys.stderr)
            status = 1
    for _, module in parsed:
        manager.add_module(module)
    for filename, module in parsed:
        try:
            module = manager.run(module)
        except Exception as exc:
            print(f"zarn: error: {filename}: {_describe(exc)}", file=sys.stderr)
            if strict_error is not None and isinstance(exc, strict_error):
                for message in exc.errors:
                    print(f"{filename}: {message}", file=sys.stderr)
            status = 1
            continue
        out.write("\n")
        _report_module(module, out)
    return status


def steps_ran(manager):
    """What runs over every file, in order, one line each."""
    steps = ["front end (zarn.frontend)"]
    for compiler_pass in manager.passes:
        name = getattr(compiler_pass, "name", None) or type(compiler_pass).__name__
        steps.append(f"pass {name} ({type(compiler_pass).__module__})")
    return steps


def _parse(filename):
    return parse(Path(filename).read_bytes(), filename, module_name_for(filename))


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
    _report_types(module, out, "  ")
    for node in module.walk():
        if isinstance(node, IRFunctionNode):
            _report_function(node, out)
        elif isinstance(node, IRGroupNode) and len(node.nodes) > 1:
            members = ", ".join(str(member.name or member.node_type) for member in node.nodes)
            out.write(f"  group ({node.name}) of {len(node.nodes)}: {members}, "
                      f"line {node.source_line}\n")


def _report_function(func, out):
    prefix = "async " if func.is_async else ""
    out.write(f"  {prefix}{func.node_type} {qualified_name(func)}, line {func.source_line}\n")
    _report_params(func, out, "    ")
    if func.is_async and func.captured_vars:
        out.write(f"    captured_vars: {compact(func.captured_vars)}\n")
    for lam in own_lambdas(func):
        if lam.extension_params:
            out.write(f"    lambda, line {lam.source_line}\n")
            _report_params(lam, out, "      ")
    _report_types(func, out, "    ")


def _report_params(node, out, indent):
    """One line per extension parameter; the closure usages share one line."""
    params = node.extension_params
    captured = {key[len(_CLOSURE_USAGE):]: value for key, value in params.items()
                if key.startswith(_CLOSURE_USAGE)}
    for key, value in params.items():
        if key == "pausemap":
            out.write(f"{indent}pausemap:\n")
            _report_pausemap(value, out)
        elif key == "dataflow" and isinstance(value, DataFlowInfo):
            _report_dataflow(value, out, indent)
        elif key == "await_chain_info" and isinstance(value, list):
            out.write(f"{indent}await_chain_info: {_items([_await_summary(a) for a in value]) or '[]'}\n")
        elif key.startswith(_CLOSURE_USAGE):
            if captured:
                out.write(f"{indent}captured: {_closure_usages(captured)}\n")
                captured = None
        else:
            out.write(f"{indent}{key}: {compact(value)}\n")


def _report_types(scope, out, indent):
    """The inferred types of the assignments and awaits that belong to ``scope``."""
    lines = [f"{indent}  line {node.source_line}  {_typed_label(node)}: "
             f"{_type_text(node.get_extension_param('inferred_type'))}\n"
             for node in _own_typed_nodes(scope) if node.has_extension_param("inferred_type")]
    if lines:
        out.write(f"{indent}types:\n")
        out.writelines(lines)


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


def _expr_text(node):
    """A short source-like rendering of a target or callee."""
    if isinstance(node, IRName):
        return node.id
    if isinstance(node, IRAttribute):
        return f"{_expr_text(node.value)}.{node.attr}"
    if node.node_type in ("tuple", "list"):
        return ", ".join(_expr_text(elt) for elt in node.elts)
    if node.node_type == "starred":
        return f"*{_expr_text(node.value)}"
    if node.node_type == "subscript":
        return f"{_expr_text(node.value)}[...]"
    return f"<{node.node_type}>"


def _type_text(inferred):
    return "unknown" if inferred is None else compact(inferred)


def _await_summary(info):
    """"line 7 loop try -> int": where an await stands and the type it yields."""
    words = [f"line {info.line}"]
    words += [flag for flag in ("in_loop", "in_try") if getattr(info, flag, False)]
    awaited = info.node.get_extension_param("inferred_type")
    if awaited is not None:
        words.append(f"-> {compact(awaited)}")
    return " ".join(words)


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


def _report_dataflow(info, out, indent):
    defined = [f"{name} {' '.join(str(d.stmt_index) for d in found)}"
               for name, found in info.definitions.items()]
    used = [f"{name} {' '.join(f'{u.stmt_index}:{_use_type(u)}' for u in found)}"
            for name, found in info.uses.items()]
    escaping = [f"{name} ({escape.reason})" for name, escape in info.escape_info.items()
                if escape.escapes]
    out.write(f"{indent}dataflow:\n")
    out.write(f"{indent}  defined: {_items(defined) or '-'}\n")
    out.write(f"{indent}  used: {_items(used) or '-'}\n")
    out.write(f"{indent}  escaping: {_items(escaping) or '-'}\n")


def _use_type(use):
    use_type = use.use_type
    return use_type.value if isinstance(use_type, Enum) else str(use_type)


def _closure_usages(captured):
    words = {True: "parameter", False: "not a parameter", None: "not found"}
    return _items([f"{name} ({words.get(usage.is_parameter, compact(usage.is_parameter))})"
                   if isinstance(usage, ClosureVariableUsage) else f"{name} ({compact(usage)})"
                   for name, usage in captured.items()])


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
    if getattr(segment, "await_result_var", None):
        words.append(f"await_result={segment.await_result_var}: "
                     f"{_type_text(segment.await_result_type)}")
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
