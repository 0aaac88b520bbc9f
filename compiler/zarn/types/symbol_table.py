"""Scoped symbol tables and Python's name-resolution rules.

A table holds the names bound in one scope, the names that scope declares
``global`` or ``nonlocal``, and a link to the table of the enclosing scope.
Resolution walks outward from the innermost table:

* the first table is always searched; class tables further out are
  skipped, since a class body's names are not visible to the functions,
  lambdas and comprehensions nested in it;
* a name declared ``global`` in a table resolves in the outermost
  (module) table; one declared ``nonlocal`` skips that table;
* the nearest binding wins.  A kind filter is applied to the symbols of
  that table only, so a binding of another kind shadows an outer one of the
  wanted kind.

A name bound in one scope with several kinds (a function, then a variable
assigned to it) has one symbol per kind, each from its first binding of that
kind: the first binding of all is the name's symbol, the others answer a
lookup that asks for their kind.  A parameter's name has the parameter alone,
since assigning to a parameter rebinds it.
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
        # Symbols of later kinds of a name, in binding order (the first is in ``symbols``).
        self.other_kinds: dict[str, list[Symbol]] = {}
        self.global_names: set[str] = set()
        self.nonlocal_names: set[str] = set()

    def define(self, symbol):
        """Bind ``symbol`` unless its name has a symbol of its kind here already
        (or is a parameter); return the symbol the name is bound to."""
        first = self.symbols.setdefault(symbol.name, symbol)
        if first is symbol or first.kind is SymbolKind.PARAMETER:
            return first
        found = self.lookup_local(symbol.name, symbol.kind)
        if found is None:
            self.other_kinds.setdefault(symbol.name, []).append(symbol)
            found = symbol
        return found

    def lookup_local(self, name, kind=None):
        """The name's symbol here; with ``kind``, its symbol of that kind.  None when absent."""
        first = self.symbols.get(name)
        if kind is None or first is None or first.kind is kind:
            return first
        for symbol in self.other_kinds.get(name, ()):
            if symbol.kind is kind:
                return symbol
        return None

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
        return _filtered(name, *self.find(name), symbol_kinds)

    def find(self, name):
        """Like ``resolve_with_table`` through ``chain()``, following the links directly."""
        table = self
        while True:
            if name in table.global_names:
                while table.parent is not None:
                    table = table.parent
                return table.symbols.get(name), table
            if name not in table.nonlocal_names:
                symbol = table.symbols.get(name)
                if symbol is not None:
                    return symbol, table
            table = table.parent
            while table is not None and table.scope_kind == "class":
                table = table.parent
            if table is None:
                return None, None


def resolve(name, tables, symbol_kinds=None):
    """The symbol ``name`` denotes, looked up through ``tables`` (innermost first)."""
    return _filtered(name, *resolve_with_table(name, tables), symbol_kinds)


def _filtered(name, symbol, table, symbol_kinds):
    if symbol is None or symbol_kinds is None or symbol.kind in symbol_kinds:
        return symbol
    return other_kind(table, name, symbol_kinds)


def other_kind(table, name, symbol_kinds):
    """The name's symbol in ``table`` of a later kind among ``symbol_kinds``, or None."""
    for other in table.other_kinds.get(name, ()):
        if other.kind in symbol_kinds:
            return other
    return None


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
