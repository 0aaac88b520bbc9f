"""Fingerprints of everything the pass set leaves on the IR, file by file.

Run before and after a change that must not change any result, and compare:

    python benchmarks/fingerprint.py > before.txt
    ... change, rebuild ...
    python benchmarks/fingerprint.py > after.txt
    cmp before.txt after.txt

Every ``.py`` file of the tree (default: the standard library) goes through
the front end and the whole pass set, the module known to the compiler
object under its own name.  One line per file gives a hash of, for every
node in walk order: its class, kind and name, its extension parameters in
store order, its ``captured_vars``, and for a scope node every symbol of its
table (kind, declaring node, type, signatures); records stored on nodes are
described by their contents, nodes inside them by their walk position.  A
failing pass gives its error instead of the rest.  ``--show FILE`` prints
the description of one file in full, to find where two runs part.  String
hashing is fixed, since the order of a list made from a set of names is
part of the result.
"""

from __future__ import annotations

import argparse
import enum
import hashlib
import multiprocessing
import os
import sys
import sysconfig
from pathlib import Path

from zarn.cli import module_name_for
from zarn.corpus import python_files
from zarn.frontend import parse
from zarn.ir.base import IRNode
from zarn.manager import PassManager
from zarn.passes.base import PassContext
from zarn.types.symbol_meta import TypeInfo

_PLAIN = (type(None), bool, int, float, complex, str, bytes, TypeInfo)


class Describer:
    def __init__(self, module):
        self.position = {id(node): index for index, node in enumerate(module.walk())}
        self.records = {}
        self.module = module

    def value(self, value):
        if isinstance(value, _PLAIN):
            return repr(value)
        if isinstance(value, IRNode):
            return f"#{self.position.get(id(value), '?')}"
        if isinstance(value, enum.Enum):
            return str(value)
        if isinstance(value, (list, tuple)):
            return "[" + ", ".join(map(self.value, value)) + "]"
        if isinstance(value, (set, frozenset)):
            return "{" + ", ".join(sorted(map(self.value, value))) + "}"
        if isinstance(value, dict):
            return "{" + ", ".join(f"{self.value(k)}: {self.value(v)}" for k, v in value.items()) + "}"
        return self.record(value)

    def record(self, value):
        """A record by its public data attributes; a record met before by its number."""
        seen = self.records.get(id(value))
        if seen is not None:
            return f"@{seen[0]}"
        number = len(self.records)
        self.records[id(value)] = (number, value)  # keeps it alive, so its id stays its own
        fields = []
        for attr in dir(value):
            if attr.startswith("_"):
                continue
            item = getattr(value, attr)
            if not callable(item) or isinstance(item, (IRNode, enum.Enum)):
                fields.append(f"{attr}={self.value(item)}")
        return f"@{number}:{type(value).__name__}(" + ", ".join(fields) + ")"

    def symbol(self, symbol):
        return (f"{symbol.name} {symbol.kind} {self.value(symbol.ir_node)} "
                f"{self.value(symbol.type_info)} "
                + self.value([(s.param_types, s.return_type) for s in symbol.signatures]))

    def lines(self):
        for node in self.module.walk():
            yield f"{self.value(node)} {type(node).__name__} {node.node_type} {node.name!r}"
            for key, stored in node.extension_params.items():
                yield f"  {key} = {self.value(stored)}"
            if hasattr(node, "captured_vars"):
                yield f"  captured_vars = {self.value(node.captured_vars)}"
            table = getattr(node, "symbol_table", None)
            if table is not None:
                yield f"  globals {sorted(table.global_names)} nonlocals {sorted(table.nonlocal_names)}"
                for symbol in table.symbols.values():
                    yield "  symbol " + self.symbol(symbol)
                for others in table.other_kinds.values():
                    for symbol in others:
                        yield "  other " + self.symbol(symbol)


_manager = None


def describe(path):
    """The description of one file, as lines; None for a file that does not parse."""
    global _manager
    if _manager is None:
        _manager = PassManager()
    try:
        source = path.read_bytes()
        module = parse(source, os.fspath(path), module_name_for(path))
    except (SyntaxError, ValueError, UnicodeDecodeError, RecursionError):
        return None
    _manager.modules = {}
    _manager.add_module(module)
    context = PassContext(compiler=_manager)
    error = None
    for compiler_pass in _manager.passes:
        try:
            module = compiler_pass.run(module, context)
        except Exception as exc:  # the failure is part of the result
            error = f"{type(compiler_pass).__name__}: {type(exc).__name__}: {exc}"
            break
    lines = [] if error is None else [error]
    lines += Describer(module).lines()
    return lines


def fingerprint(path):
    lines = describe(path)
    if lines is None:
        return path, "does not parse"
    digest = hashlib.sha256()
    for line in lines:
        digest.update(line.encode("utf-8", "backslashreplace"))
        digest.update(b"\n")
    return path, f"{len(lines)} {digest.hexdigest()}"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root", nargs="?", default=sysconfig.get_paths()["stdlib"])
    parser.add_argument("--show", metavar="FILE", help="print one file's description in full")
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    args = parser.parse_args(argv)
    if os.environ.get("PYTHONHASHSEED") != "0":
        os.environ["PYTHONHASHSEED"] = "0"
        os.execv(sys.executable, [sys.executable, *sys.argv])
    sys.setrecursionlimit(100_000)
    if args.show:
        for line in describe(Path(args.show)) or ["does not parse"]:
            print(line)
        return 0
    root = Path(args.root)
    files = list(python_files(root))
    with multiprocessing.Pool(args.jobs, maxtasksperchild=50) as pool:
        for path, result in pool.imap(fingerprint, files, chunksize=4):
            print(f"{path.relative_to(root)} {result}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
