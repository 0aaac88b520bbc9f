"""The IR node base class: tree links, symbol lookup and extension parameters."""

from __future__ import annotations

from zarn.types.symbol_table import SymbolTable, other_kind, resolve


class IRNode:
    """Base of every IR node.

    Subclasses name their child attributes, in source order, in
    ``_child_fields``; each such attribute holds a node, a list of nodes or
    None.  Scope nodes set ``scope_kind`` and own a ``symbol_table``.
    ``node_type`` is a class attribute that an instance may override.
    Nodes define neither ``__bool__`` nor ``__len__``: every node tests true
    without a call into Python.
    """

    node_type = "node"
    scope_kind = None
    # The scope node whose namespace the node is evaluated in, recorded by the
    # binder so that a lookup need not climb (a node moved later keeps it);
    # until then, and for nodes made later, lookups climb the parent chain.
    _scope = None
    _child_fields: tuple[str, ...] = ()

    def __init__(self, *, name=None, source_line=0):
        self.parent = None
        self.name = name
        self.source_line = source_line or 0
        self.extension_params = {}
        if self.scope_kind is not None:
            self.symbol_table = SymbolTable(self.scope_kind, owner=self)

    def _adopt_children(self):
        for child in self.get_child_nodes():
            child.parent = self

    # Tree structure.

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        if "_child_fields" in cls.__dict__ and "get_child_nodes" not in cls.__dict__:
            cls.get_child_nodes = _child_lister(cls._child_fields)

    def get_child_nodes(self):
        """The direct children in source order; absent (None) parts are left out."""
        return []

    def walk_children(self):
        return self.get_child_nodes()

    def walk(self):
        """Yield this node and every node below it, depth-first, a node before its children."""
        stack = [self]
        while stack:
            node = stack.pop()
            yield node
            stack.extend(reversed(node.get_child_nodes()))

    def set_parent(self, node):
        self.parent = node

    def creates_scope(self):
        return self.scope_kind is not None

    def __repr__(self):
        label = self.name or getattr(self, "id", None)
        label = f" {label!r}" if label else ""
        return f"<{type(self).__name__}{label} @{self.source_line}>"

    # Scopes and symbols.

    def _encloses(self, child, grandchild):
        """Whether ``grandchild`` (below ``child``, a child of this scope node)
        is evaluated in this scope; ``grandchild`` None asks about ``child`` itself."""
        return True

    def lookup_symbol(self, name, scope=None, symbol_kinds=None):
        """The symbol ``name`` denotes at this node, or None.

        ``scope`` (a node or a ``SymbolTable``) starts the lookup there instead;
        ``symbol_kinds`` restricts the answer to bindings of those kinds.
        """
        if not isinstance(name, str):
            raise TypeError(f"symbol name must be a string, not {type(name).__name__}")
        if scope is None:
            scope = self
        elif isinstance(scope, SymbolTable):
            return scope.lookup(name, symbol_kinds)
        scope_node = scope._scope
        if scope_node is None:
            return resolve(name, _scope_tables(scope_at(scope)), symbol_kinds)
        symbol, table = scope_node.symbol_table.find(name)
        if symbol is None or symbol_kinds is None or symbol.kind in symbol_kinds:
            return symbol
        return other_kind(table, name, symbol_kinds)

    # Extension parameters.  Every pass calls these on nearly every node, so
    # the key test is inline.

    def set_extension_param(self, key, value, replace_existing=True):
        if not isinstance(key, str):
            _refuse_key(key)
        if replace_existing or key not in self.extension_params:
            self.extension_params[key] = value

    def get_extension_param(self, key, default=None):
        if not isinstance(key, str):
            _refuse_key(key)
        return self.extension_params.get(key, default)

    def has_extension_param(self, key):
        if not isinstance(key, str):
            _refuse_key(key)
        return key in self.extension_params


def _child_lister(fields):
    """``get_child_nodes`` for a class with these child fields, one read per field.

    It is called for every node by every walk, so the fields are unrolled
    rather than looped over by name; each call builds a new list.
    """
    lines = ["def get_child_nodes(self):",
             '    """The direct children in source order; absent (None) parts are left out."""']
    for index, field in enumerate(fields):
        if not field.isidentifier():
            raise ValueError(f"bad child field name {field!r}")
        lines.append(f"    value = self.{field}")
        if index == 0:  # the list starts with the first field's children
            lines += ["    if value is None:",
                      "        children = []",
                      "    elif isinstance(value, list):",
                      "        children = [item for item in value if item is not None]",
                      "    else:",
                      "        children = [value]"]
        else:
            lines += ["    if value is not None:",
                      "        if isinstance(value, list):",
                      "            children += [item for item in value if item is not None]",
                      "        else:",
                      "            children.append(value)"]
    lines.append("    return children" if fields else "    return []")
    namespace = {}
    exec("\n".join(lines), namespace)
    return namespace["get_child_nodes"]


def _refuse_key(key):
    raise TypeError(f"extension parameter key must be a string, not {type(key).__name__}")


def scope_at(node, child=None, grandchild=None):
    """The scope node in whose namespace ``node`` is evaluated.

    A scope node is its own scope.  Parts of a scope node that Python
    evaluates outside it (decorators, parameter defaults and annotations, a
    class's bases, a comprehension's first iterable) belong to the scope
    around it.  None for a node outside any scope.
    """
    while node is not None:
        if node.scope_kind is not None and (child is None or node._encloses(child, grandchild)):
            return node
        node, child, grandchild = node.parent, node, child
    return None


def enclosing_scope(scope_node):
    """The scope in which the scope node itself stands, or None for the outermost."""
    return scope_at(scope_node.parent, scope_node)


def _scope_tables(scope_node):
    while scope_node is not None:
        yield scope_node.symbol_table
        scope_node = enclosing_scope(scope_node)


def get_default_ir_node():
    """A new empty statement block, for records that need a block before they have one."""
    from zarn.ir.statements.control import IRStmtBlock

    return IRStmtBlock()
