"""Building the IR tree from Python's syntax tree.

The syntax tree is converted bottom-up without recursion, so that deeply
nested expressions cost no stack: each syntax node is assembled once all
its children are, taking their IR nodes out of a table keyed by the
syntax node's identity.
"""

from __future__ import annotations

import ast
import re

from zarn.ir.declarations import (
    IRClassNode,
    IRFunctionNode,
    IRImportAlias,
    IRImportNode,
    IRMethodNode,
    IRParameter,
)
from zarn.ir.expressions import (
    IRAnnotation,
    IRAttribute,
    IRAwait,
    IRBinOp,
    IRCall,
    IRConstant,
    IRDict,
    IRLambda,
    IRList,
    IRName,
    IRSet,
    IRSubscript,
)
from zarn.ir.generic import IRComprehension, IRGenericNode
from zarn.ir.group import IRGroupNode
from zarn.ir.module import IRModule
from zarn.ir.statements import (
    IRAssign,
    IRAsyncWith,
    IRAugAssign,
    IRBreak,
    IRContinue,
    IRExceptHandler,
    IRExprStmt,
    IRForEach,
    IRForRange,
    IRGlobal,
    IRIf,
    IRNonlocal,
    IRReturn,
    IRStmtBlock,
    IRTryExcept,
    IRWhile,
    IRWith,
    IRWithItem,
)

# Operator and context nodes carry no children; they become text on their owner.
_LEAF_TYPES = (ast.expr_context, ast.operator, ast.boolop, ast.cmpop, ast.unaryop)

OPERATOR_TEXT = {
    ast.Add: "+", ast.Sub: "-", ast.Mult: "*", ast.MatMult: "@", ast.Div: "/",
    ast.Mod: "%", ast.Pow: "**", ast.LShift: "<<", ast.RShift: ">>", ast.BitOr: "|",
    ast.BitXor: "^", ast.BitAnd: "&", ast.FloorDiv: "//",
    ast.And: "and", ast.Or: "or",
    ast.Invert: "~", ast.Not: "not", ast.UAdd: "+", ast.USub: "-",
    ast.Eq: "==", ast.NotEq: "!=", ast.Lt: "<", ast.LtE: "<=", ast.Gt: ">", ast.GtE: ">=",
    ast.Is: "is", ast.IsNot: "is not", ast.In: "in", ast.NotIn: "not in",
    ast.Load: "load", ast.Store: "store", ast.Del: "del",
}

_COMPREHENSIONS = (ast.ListComp, ast.SetComp, ast.DictComp, ast.GeneratorExp)


_GENERIC_KINDS: dict[type, str] = {}


def _kind_of(cls):
    """The node_type of a construct kept generic: its syntax class in snake case."""
    kind = _GENERIC_KINDS.get(cls)
    if kind is None:
        kind = _GENERIC_KINDS[cls] = re.sub(r"(?<=[a-z])(?=[A-Z])", "_", cls.__name__).lower()
    return kind


# Per syntax class, the fields that hold child nodes, in order.
_CHILD_FIELDS: dict[type, tuple[str, ...]] = {}


def _holds_nodes(field_type):
    args = getattr(field_type, "__args__", None)  # list[X], X | None
    if args:
        return any(_holds_nodes(arg) for arg in args)
    return (isinstance(field_type, type) and issubclass(field_type, ast.AST)
            and not issubclass(field_type, _LEAF_TYPES))


def child_fields(cls):
    """The fields of syntax class ``cls`` that hold child nodes, operators and contexts left out."""
    fields = _CHILD_FIELDS.get(cls)
    if fields is None:
        types = cls._field_types
        fields = _CHILD_FIELDS[cls] = tuple(f for f in cls._fields if _holds_nodes(types.get(f)))
    return fields


def _is_range_loop(node):
    """``for NAME in range(a[, b[, c]])`` with plain positional arguments."""
    call = node.iter
    return (isinstance(node, ast.For) and isinstance(node.target, ast.Name)
            and isinstance(call, ast.Call) and isinstance(call.func, ast.Name)
            and call.func.id == "range" and not call.keywords and 1 <= len(call.args) <= 3
            and not any(isinstance(arg, ast.Starred) for arg in call.args))


def class_family(node):
    """The name of a class's family: its base-class list as written, ``ast.unparse``'s spelling."""
    return ", ".join(ast.unparse(item) for item in (*node.bases, *node.keywords))


class Builder:
    """Converts one syntax tree into an IR tree."""

    def __init__(self, **module_attrs):
        self._module_attrs = module_attrs
        self._built = {}
        self._method_ids = set()
        self._assemblers = {}

    def build(self, tree):
        # Pre-order with the children pushed left to right visits them right
        # to left; read backwards, that order is a post-order, children first.
        order = []
        stack = [tree]
        fields_of = _CHILD_FIELDS
        while stack:
            node = stack.pop()
            if node is None:  # a hole in a list field (a dict's ``**`` key, ...)
                continue
            order.append(node)
            cls = type(node)
            fields = fields_of.get(cls)
            if fields is None:
                fields = child_fields(cls)
            if cls is ast.ClassDef:
                self._method_ids.update(
                    id(stmt) for stmt in node.body
                    if isinstance(stmt, (ast.FunctionDef, ast.AsyncFunctionDef)))
            for field in fields:
                value = getattr(node, field)
                if type(value) is list:
                    stack += value
                elif value is not None:
                    stack.append(value)
        built = self._built
        assemblers = self._assemblers
        for node in reversed(order):
            assembler = assemblers.get(type(node))
            if assembler is None:
                assembler = self._assembler(type(node))
            built[id(node)] = assembler(node)
        return built.pop(id(tree))

    def _assembler(self, cls):
        assembler = getattr(self, "_a_" + cls.__name__, self._generic)
        self._assemblers[cls] = assembler
        return assembler

    # Taking assembled children.

    def _take(self, node):
        return None if node is None else self._built.pop(id(node))

    def _take_all(self, nodes):
        return [self._take(node) for node in nodes]

    def _block(self, stmts):
        statements = self._take_all(stmts)
        return IRStmtBlock(statements, source_line=statements[0].source_line if statements else 0)

    def _optional_block(self, stmts):
        return self._block(stmts) if stmts else None

    def _annotation(self, node):
        expr = self._take(node)
        return None if expr is None else IRAnnotation(expr, source_line=expr.source_line)

    # Module, declarations.

    def _a_Module(self, node):
        nodes = []
        for stmt in node.body:
            built = self._take(stmt)
            if isinstance(stmt, ast.ClassDef) and (stmt.bases or stmt.keywords):
                built = IRGroupNode(class_family(stmt), [built], source_line=built.source_line)
            nodes.append(built)
        return IRModule(nodes, **self._module_attrs)

    def _a_FunctionDef(self, node):
        cls = IRMethodNode if id(node) in self._method_ids else IRFunctionNode
        return cls(node.name, self._take(node.args), self._block(node.body),
                   self._annotation(node.returns),
                   is_async=isinstance(node, ast.AsyncFunctionDef),
                   decorators=self._take_all(node.decorator_list),
                   type_params=self._take_all(node.type_params), source_line=node.lineno)

    _a_AsyncFunctionDef = _a_FunctionDef

    def _a_arguments(self, node):
        """The parameters in order, each with its kind and default (a list, not a node)."""
        params = []
        for kind, args in (("positional_only", node.posonlyargs), ("positional", node.args)):
            for arg in args:
                params.append(self._param(arg, kind))
        first_default = len(params) - len(node.defaults)
        for param, default in zip(params[first_default:], node.defaults, strict=True):
            self._set_default(param, default)
        if node.vararg is not None:
            params.append(self._param(node.vararg, "var_positional"))
        for arg, default in zip(node.kwonlyargs, node.kw_defaults, strict=True):
            params.append(self._param(arg, "keyword_only"))
            self._set_default(params[-1], default)
        if node.kwarg is not None:
            params.append(self._param(node.kwarg, "var_keyword"))
        return params

    def _param(self, arg, kind):
        param = self._take(arg)
        param.kind = kind
        return param

    def _set_default(self, param, default):
        if default is not None:
            param.default = self._take(default)
            param.default.set_parent(param)

    def _a_arg(self, node):
        return IRParameter(node.arg, self._annotation(node.annotation), source_line=node.lineno)

    def _a_Lambda(self, node):
        return IRLambda(self._take(node.args), self._take(node.body), source_line=node.lineno)

    def _a_ClassDef(self, node):
        return IRClassNode(node.name, self._take_all(node.bases), self._block(node.body),
                           keywords=self._take_all(node.keywords),
                           decorators=self._take_all(node.decorator_list),
                           type_params=self._take_all(node.type_params),
                           source_line=node.lineno)

    def _a_Import(self, node):
        return IRImportNode(self._take_all(node.names), source_line=node.lineno)

    def _a_ImportFrom(self, node):
        return IRImportNode(self._take_all(node.names), node.module, node.level,
                            source_line=node.lineno)

    def _a_alias(self, node):
        return IRImportAlias(node.name, node.asname, source_line=node.lineno)

    # Statements.

    def _a_TypeAlias(self, node):
        # ``name`` is the alias's name as text, like every node's; its IRName is the target.
        target = self._take(node.name)
        return IRGenericNode("type_alias", ("target", "type_params", "value"), name=target.id,
                             target=target, type_params=self._take_all(node.type_params),
                             value=self._take(node.value), source_line=node.lineno)

    def _a_Assign(self, node):
        return IRAssign(self._take_all(node.targets), self._take(node.value),
                        source_line=node.lineno)

    def _a_AnnAssign(self, node):
        target = self._take(node.target)
        return IRAssign([target], self._take(node.value), self._annotation(node.annotation),
                        source_line=node.lineno)

    def _a_AugAssign(self, node):
        return IRAugAssign(self._take(node.target), OPERATOR_TEXT[type(node.op)],
                           self._take(node.value), source_line=node.lineno)

    def _a_Expr(self, node):
        return IRExprStmt(self._take(node.value), source_line=node.lineno)

    def _a_Return(self, node):
        return IRReturn(self._take(node.value), source_line=node.lineno)

    def _a_Break(self, node):
        return IRBreak(source_line=node.lineno)

    def _a_Continue(self, node):
        return IRContinue(source_line=node.lineno)

    def _a_Global(self, node):
        return IRGlobal(node.names, source_line=node.lineno)

    def _a_Nonlocal(self, node):
        return IRNonlocal(node.names, source_line=node.lineno)

    def _a_If(self, node):
        return IRIf(self._take(node.test), self._block(node.body),
                    self._optional_block(node.orelse), source_line=node.lineno)

    def _a_While(self, node):
        return IRWhile(self._take(node.test), self._block(node.body),
                       self._optional_block(node.orelse), source_line=node.lineno)

    def _a_For(self, node):
        var = self._take(node.target)
        iter_expr = self._take(node.iter)
        body = self._block(node.body)
        orelse = self._optional_block(node.orelse)
        if not _is_range_loop(node):
            return IRForEach(var, iter_expr, body, orelse,
                             is_async=isinstance(node, ast.AsyncFor), source_line=node.lineno)
        args = iter_expr.args
        line = iter_expr.source_line
        if len(args) == 1:
            args = [IRConstant(0, source_line=line), args[0]]
        if len(args) == 2:
            args.append(IRConstant(1, source_line=line))
        start, end, step = args
        return IRForRange(var, start, end, step, body, orelse, source_line=node.lineno)

    _a_AsyncFor = _a_For

    def _a_Try(self, node):
        return IRTryExcept(self._block(node.body), self._take_all(node.handlers),
                           self._optional_block(node.orelse),
                           self._optional_block(node.finalbody),
                           is_star=isinstance(node, ast.TryStar), source_line=node.lineno)

    _a_TryStar = _a_Try

    def _a_ExceptHandler(self, node):
        return IRExceptHandler(self._take(node.type), node.name, self._block(node.body),
                               source_line=node.lineno)

    def _a_With(self, node):
        cls = IRAsyncWith if isinstance(node, ast.AsyncWith) else IRWith
        return cls(self._take_all(node.items), self._block(node.body), source_line=node.lineno)

    _a_AsyncWith = _a_With

    def _a_withitem(self, node):
        context_expr = self._take(node.context_expr)
        target = self._take(node.optional_vars)
        if isinstance(target, IRName):
            return IRWithItem(context_expr, target.id, source_line=context_expr.source_line)
        return IRWithItem(context_expr, None, target, source_line=context_expr.source_line)

    # Expressions.

    def _a_Name(self, node):
        return IRName(node.id, OPERATOR_TEXT[type(node.ctx)], source_line=node.lineno)

    def _a_Constant(self, node):
        return IRConstant(node.value, source_line=node.lineno)

    def _a_BinOp(self, node):
        return IRBinOp(self._take(node.left), OPERATOR_TEXT[type(node.op)],
                       self._take(node.right), source_line=node.lineno)

    def _a_Await(self, node):
        return IRAwait(self._take(node.value), source_line=node.lineno)

    def _a_Call(self, node):
        return IRCall(self._take(node.func), self._take_all(node.args),
                      self._take_all(node.keywords), source_line=node.lineno)

    def _a_Attribute(self, node):
        return IRAttribute(self._take(node.value), node.attr, source_line=node.lineno)

    def _a_Subscript(self, node):
        return IRSubscript(self._take(node.value), self._take(node.slice),
                           source_line=node.lineno)

    def _a_List(self, node):
        return IRList(self._take_all(node.elts), source_line=node.lineno)

    def _a_Set(self, node):
        return IRSet(self._take_all(node.elts), source_line=node.lineno)

    def _a_Dict(self, node):
        return IRDict(self._take_all(node.keys), self._take_all(node.values),
                      source_line=node.lineno)

    def _generic(self, node):
        values = {}
        for field in node._fields:
            value = getattr(node, field, None)
            if isinstance(value, list):
                if value and isinstance(value[0], ast.stmt):
                    value = self._block(value)
                else:
                    value = [self._field_value(item) for item in value]
            else:
                value = self._field_value(value)
            values[field] = value
        cls = IRComprehension if isinstance(node, _COMPREHENSIONS) else IRGenericNode
        result = cls(_kind_of(type(node)), node._fields,
                     source_line=getattr(node, "lineno", 0), **values)
        if not result.source_line:
            children = result.get_child_nodes()
            result.source_line = children[0].source_line if children else 0
        return result

    def _field_value(self, value):
        if isinstance(value, _LEAF_TYPES):
            return OPERATOR_TEXT.get(type(value))
        if isinstance(value, ast.AST):
            return self._take(value)
        return value
