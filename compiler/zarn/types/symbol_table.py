"""Scoped symbol tables and Python's name-resolution rules.

A table holds the names bound in one scope, the names that scope declares
``global`` or ``nonlocal``, and a link to the table of the enclosing scope.
Resolution walks outward from the innermost table:

* the first table is always searched; class tables further out are
  skipped, since a class body's names are not visible to the functions,
  lambdas and comprehensions nested in it;
* a name declared ``global`` in a table resolves in the outermost
  (module) table; one declared ``nonlocal`` skips that table;
* the nearest binding wins.  A kind filter is applied to that binding
  only, so a binding of another kind shadows an outer one of the wanted kind.
"""

from __future__ import annotations

from zarn.types.symbol_meta import Symbol, SymbolKind

__all__ = ["SymbolKind", "SymbolTable", "resolve"]


class SymbolTable:
    """The names of one scope.

    ``scope_kind`` is one of "module", "class", "function", "lambda",
    "comprehension"; ``owner`` is the IR node of the scope, if any.
    """

    def __init__(self, scope_kind="module", parent=None, owner=None):
        self.scope_kind = scope_kind
        self.parent = parent
        self.owner = owner
        self.symbols: dict[str, Symbol] = {}
        self.global_names: set[str] = set()
        self.nonlocal_names: set[str] = set()

    def define(self, symbol):
        """Bind ``symbol`` unless its name is bound here already; return the bound one."""
        return self.symbols.setdefault(symbol.name, symbol)

    def lookup_local(self, name):
        return self.symbols.get(name)

    def declare_global(self, name):
        self.global_names.add(name)

    def declare_nonlocal(self, name):
        self.nonlocal_names.add(name)

    def chain(self):
        """This table and the enclosing ones, innermost first."""
        table = self
        while table is not None:
            yield table
            table = table.parent

    def lookup(self, name, symbol_kinds=None):
        return resolve(name, self.chain(), symbol_kinds)


def resolve(name, tables, symbol_kinds=None):
    """The symbol ``name`` denotes, looked up through ``tables`` (innermost first)."""
    symbol, _ = resolve_with_table(name, tables)
    if symbol is not None and symbol_kinds is not None and symbol.kind not in symbol_kinds:
        return None
    return symbol


def resolve_with_table(name, tables):
    """Like ``resolve`` without a filter, also giving the table that binds the name."""
    tables = iter(tables)
    first = True
    for table in tables:
        if not first and table.scope_kind == "class":
            continue
        first = False
        if name in table.global_names:
            outermost = [table, *tables][-1]
            return outermost.symbols.get(name), outermost
        if name in table.nonlocal_names:
            continue
        symbol = table.symbols.get(name)
        if symbol is not None:
            return symbol, table
    return None, None
