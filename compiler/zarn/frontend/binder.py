"""Registering symbols in the scopes of an IR tree and finding captured names.

One walk records every binding and every name reference together with the
scope it belongs to, and every ``global`` and ``nonlocal`` declaration.
Bindings are then applied in source order (the first binding of a name
of each kind gives the name's symbol of that kind and its declaring node),
and last each reference is resolved
to find the names functions and lambdas take from enclosing function
scopes.
"""

from __future__ import annotations

from zarn.ir.declarations import (
    IRClassNode,
    IRFunctionNode,
    IRImportAlias,
    IRParameter,
)
from zarn.ir.expressions import IRLambda, IRName
from zarn.ir.generic import IRGenericNode
from zarn.ir.statements import IRAssign, IRExceptHandler, IRGlobal, IRNonlocal, IRWithItem
from zarn.types.symbol_meta import Signature, Symbol, SymbolKind, TypeInfo
from zarn.types.type_expr import ANY, type_from_expr

# Scopes whose variables closures capture; module and class variables are looked up instead.
_FUNCTION_SCOPES = ("function", "lambda", "comprehension")

# Capture patterns of ``match`` bind the name held in this field.
_PATTERN_NAME_FIELDS = {"match_as": "name", "match_star": "name", "match_mapping": "rest"}

_UNKNOWN = object()


def bind(module):
    _Binder(module).run()


class _Binder:
    def __init__(self, module):
        self.module = module
        # Each scope node -> the scope it stands in.
        self.standing = {module: None}
        self.bindings = []
        self.references = []
        self._recorders = {}

    def run(self):
        self._collect()
        self._apply_bindings()
        self._find_captured_names()

    def _collect(self):
        # Entries: node, the scope it is evaluated in, and the scope node it
        # is a direct child of (whose rule decides the scope of its children).
        stack = [(self.module, self.module, None)]
        recorders = self._recorders
        while stack:
            node, scope, owner = stack.pop()
            cls = type(node)
            record = recorders.get(cls, _UNKNOWN)
            if record is _UNKNOWN:
                record = recorders[cls] = self._recorder(cls)
            if record is not None:
                record(node, scope)
            node._scope = node if node.scope_kind is not None else scope
            children = node.get_child_nodes()
            if not children:
                continue
            children.reverse()
            if node.scope_kind is not None:
                if node is not self.module:
                    self.standing[node] = scope
                    node.symbol_table.parent = scope.symbol_table
                stack += [(child, node if node._encloses(child, None) else scope, node)
                          for child in children]
            elif owner is not None:
                outside = self.standing[owner]
                stack += [(child, owner if owner._encloses(node, child) else outside, None)
                          for child in children]
            else:
                stack += [(child, scope, None) for child in children]

    def _recorder(self, cls):
        """The method that records what nodes of class ``cls`` bind or declare, or None."""
        for base, method in ((IRName, self._record_name),
                             (IRFunctionNode, self._record_function),
                             (IRClassNode, self._record_class),
                             (IRParameter, self._record_parameter),
                             (IRImportAlias, self._record_import),
                             (IRExceptHandler, self._record_handler),
                             (IRWithItem, self._record_with_item),
                             (IRGlobal, self._record_global),
                             (IRNonlocal, self._record_nonlocal),
                             (IRGenericNode, self._record_pattern)):
            if issubclass(cls, base):
                return method
        return None

    def _record_name(self, node, scope):
        self.references.append((scope, node.id))
        if node.ctx != "load":
            self._bind(self._binding_scope(node, scope), node.id, SymbolKind.VARIABLE, node)

    def _record_function(self, node, scope):
        self._bind(scope, node.name, SymbolKind.FUNCTION, node)
        _leave_return_type(node)

    def _record_class(self, node, scope):
        self._bind(scope, node.name, SymbolKind.CLASS, node)

    def _record_parameter(self, node, scope):
        self._bind(scope, node.name, SymbolKind.PARAMETER, node)

    def _record_import(self, node, scope):
        if node.bound_name != "*":
            self._bind(scope, node.bound_name, SymbolKind.IMPORT, node)

    def _record_handler(self, node, scope):
        if node.name:
            self._bind(scope, node.name, SymbolKind.VARIABLE, node)

    def _record_with_item(self, node, scope):
        if node.optional_var:
            self._bind(scope, node.optional_var, SymbolKind.VARIABLE, node)

    def _record_global(self, node, scope):
        for name in node.names:
            scope.symbol_table.declare_global(name)

    def _record_nonlocal(self, node, scope):
        for name in node.names:
            scope.symbol_table.declare_nonlocal(name)
            self.references.append((scope, name))

    def _record_pattern(self, node, scope):
        field = _PATTERN_NAME_FIELDS.get(node.node_type)
        name = field and getattr(node, field)
        if name:
            self._bind(scope, name, SymbolKind.VARIABLE, node)

    def _binding_scope(self, name_node, scope):
        """An assignment expression binds in the nearest scope that is no comprehension."""
        parent = name_node.parent
        if parent is not None and parent.node_type == "named_expr" and parent.target is name_node:
            while scope.scope_kind == "comprehension":
                scope = self.standing[scope]
        return scope

    def _bind(self, scope, name, kind, node):
        self.bindings.append((scope, name, kind, node))

    def _apply_bindings(self):
        module_table = self.module.symbol_table
        for scope, name, kind, node in self.bindings:
            table = scope.symbol_table
            if name in table.nonlocal_names:
                continue
            if name in table.global_names:
                table = module_table
            symbol = table.lookup_local(name)
            if (symbol is not None and symbol.kind is not kind
                    and symbol.kind is not SymbolKind.PARAMETER):
                symbol = table.lookup_local(name, kind)
            if symbol is None:
                symbol = table.define(Symbol(name, kind, node, _declared_type(node)))
            if kind is SymbolKind.FUNCTION and symbol.kind is SymbolKind.FUNCTION:
                symbol.signatures.append(_signature(node))

    def _find_captured_names(self):
        captured = {}
        for scope, name in self.references:
            symbol, table = scope.symbol_table.find(name)
            if (symbol is None or table.scope_kind not in _FUNCTION_SCOPES
                    or table is scope.symbol_table):
                continue
            # Every function and lambda between the reference and the binding scope captures it.
            while scope is not None and scope is not table.owner:
                if isinstance(scope, (IRFunctionNode, IRLambda)):
                    captured.setdefault(scope, {})[name] = None
                scope = self.standing[scope]
        for scope, names in captured.items():
            scope.captured_vars = list(names)


def _declared_type(node):
    if isinstance(node, IRParameter):
        return type_from_expr(node.type_annotation)
    parent = node.parent
    if isinstance(parent, IRAssign) and parent.annotation is not None:
        return type_from_expr(parent.annotation)
    return None


def _leave_return_type(func):
    """Stores what calling ``func`` returns as "inferred_return_type".

    That is the annotation as written, and for an async function the
    awaitable of it: calling ``async def f() -> int`` gives ``Awaitable[int]``.
    A function without a return annotation gets nothing.
    """
    returned = type_from_expr(func.return_type)
    if returned is None:
        return
    if func.is_async:
        returned = TypeInfo("Awaitable", (returned,))
    func.set_extension_param("inferred_return_type", returned)


def _signature(func):
    return Signature([type_from_expr(param.type_annotation) or ANY for param in func.params],
                     type_from_expr(func.return_type))
