"""The type-inference engine.

``infer_type(node, context)`` gives the type of one IR node from the node,
the few nodes right below it and the symbols its names reach:

* constants their Python type, f-strings ``str``, comparisons ``bool``;
* displays and comprehensions their container with the joined element type
  (``[1, 2]`` is ``list[int]``, ``[1, "a"]`` ``list[Union[int, str]]``);
* names the type of their symbol; a name being assigned the type of what is
  stored into it (an assignment's value, a loop's elements, its place in a
  tuple target); names of builtins their builtin;
* functions ``Callable[list[P...], R]`` (``R`` wrapped in ``Awaitable[R]``
  when async, as the front end's "inferred_return_type" has it), classes
  ``type[C]``, modules and imported modules ``module[name]``;
* calls what the callee's type returns (calling ``type[C]`` gives ``C``),
  awaits what the awaited type yields, operators what they give on numbers,
  strings and containers, subscripts the element, attributes of modules the
  module-level symbol;
* assignments and parameters their annotation, else (assignments) the value.

Anything else is None: unknown.  The engine stores nothing; of the
"inferred_type" marks it reads only whether a name's first binding has one
yet.  It looks at most ``MAX_DEPTH`` nodes down, so its cost per node stays
bounded however deep the expressions nest.
"""

from __future__ import annotations

import builtins
from dataclasses import dataclass, field
from enum import Enum
from typing import Any

from zarn.ir.base import IRNode
from zarn.ir.declarations import IRClassNode, IRFunctionNode, IRImportAlias, IRMethodNode, IRParameter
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
from zarn.ir.generic import IRGenericNode
from zarn.ir.module import IRModule
from zarn.ir.statements import IRAssign, IRAugAssign, IRExceptHandler, IRForEach, IRForRange
from zarn.types.symbol_meta import SymbolKind, TypeInfo
from zarn.types.type_expr import ANY, type_from_expr

__all__ = ["InferenceContext", "InferenceMode", "infer_type", "symbol_type", "function_type",
           "module_type", "MAX_DEPTH"]

MAX_DEPTH = 12

NONE = TypeInfo("None")
BOOL = TypeInfo("bool")
INT = TypeInfo("int")
FLOAT = TypeInfo("float")
COMPLEX = TypeInfo("complex")
STR = TypeInfo("str")
BYTES = TypeInfo("bytes")

_CONSTANT_TYPES = {type(None): NONE, bool: BOOL, int: INT, float: FLOAT, complex: COMPLEX,
                   str: STR, bytes: BYTES, type(...): TypeInfo("EllipsisType")}
_NUMBER_RANK = {"bool": 0, "int": 1, "float": 2, "complex": 3}
_RANKED = (INT, INT, FLOAT, COMPLEX)
_ARITHMETIC = frozenset(("+", "-", "*", "//", "%", "**"))
_BITWISE = frozenset(("&", "|", "^", "<<", ">>"))
# Types whose one argument is what iterating over them gives.
_ITERABLES = frozenset(("list", "set", "frozenset", "deque", "Iterable", "Iterator",
                        "Sequence", "MutableSequence", "AbstractSet", "MutableSet",
                        "Collection", "Generator", "AsyncIterable", "AsyncIterator",
                        "AsyncGenerator", "KeysView", "ValuesView"))
_MAPPINGS = frozenset(("dict", "Mapping", "MutableMapping", "defaultdict", "OrderedDict",
                       "Counter", "ChainMap"))
# Awaitable types: what an await yields is their last argument.
_AWAITABLES = frozenset(("Coroutine", "Awaitable", "Future", "Task", "asyncio.Future",
                         "asyncio.Task", "typing.Coroutine", "typing.Awaitable"))
_RETURNS = {"len": INT, "hash": INT, "id": INT, "ord": INT, "repr": STR, "ascii": STR,
            "chr": STR, "format": STR, "bin": STR, "hex": STR, "oct": STR, "input": STR,
            "isinstance": BOOL, "issubclass": BOOL, "callable": BOOL, "hasattr": BOOL,
            "print": NONE, "setattr": NONE, "delattr": NONE, "sorted": TypeInfo("list")}


class InferenceMode(Enum):
    """How far the engine looks; it knows only the node and its surroundings."""

    LOCAL = "local"


@dataclass(kw_only=True, eq=False)
class InferenceContext:
    """Where the engine is inferring: the function being walked, the error list
    of the run and the compiler, which finds the modules imports name."""

    mode: InferenceMode = InferenceMode.LOCAL
    error_messages: list[str] = field(default_factory=list)
    current_class_type: Any = None
    infer_stack: list = field(default_factory=list)
    compiler: Any = None
    expected_type: Any = None
    current_function: Any = None


def _callable(params, result):
    return TypeInfo("Callable", (TypeInfo("list", params), result))


def _builtin_types():
    types = {}
    for name, value in vars(builtins).items():
        if isinstance(value, type):
            types[name] = TypeInfo("type", (TypeInfo(name),))
        elif callable(value) and not name.startswith("_"):
            types[name] = TypeInfo("Callable", (ANY, _RETURNS.get(name, ANY)))
    types["None"] = NONE
    return types


_BUILTINS = _builtin_types()


def infer_type(node, context, depth=0):
    """The type of ``node``, a ``TypeInfo``, or None when the engine cannot tell.

    ``depth`` is the engine's own: how many nodes up the inference that asks is.
    """
    if depth > MAX_DEPTH or node is None:
        return None
    cls = type(node)
    rule = _RULES.get(cls)
    if rule is None:
        rule = _GENERIC_RULES.get(node.node_type, _unknown) if cls is IRGenericNode else _rule_for(node)
    return rule(node, context, depth + 1)


_infer = infer_type


def symbol_type(symbol):
    """The type a symbol gives its name: its recorded type, else what its kind says."""
    if symbol.type_info is not None:
        return symbol.type_info
    kind = symbol.kind
    if kind is SymbolKind.FUNCTION:
        if isinstance(symbol.ir_node, IRFunctionNode):
            return function_type(symbol.ir_node)
        if symbol.signatures:
            signature = symbol.signatures[0]
            return _callable(signature.param_types, signature.return_type or ANY)
    elif kind is SymbolKind.CLASS:
        return TypeInfo("type", (TypeInfo(symbol.name),))
    return None


def function_type(func):
    params = [type_from_expr(param.type_annotation) or ANY for param in func.params]
    result = type_from_expr(func.return_type) or ANY
    if func.is_async:
        result = TypeInfo("Awaitable", (result,))
    return _callable(params, result)


def module_type(full_name):
    return TypeInfo("module", (TypeInfo(full_name),))


def _rule_for(node):
    if type(node) is IRGenericNode or isinstance(node, IRGenericNode):
        return _GENERIC_RULES.get(node.node_type, _unknown)
    for cls in type(node).__mro__:
        rule = _RULES.get(cls)
        if rule is not None:
            _RULES[type(node)] = rule
            return rule
    _RULES[type(node)] = _unknown
    return _unknown


def _unknown(node, context, depth):
    return None


# Joining and taking types apart.

def _join(types):
    """One type for several: the type itself when all agree, a Union of the
    distinct ones, None when one is unknown or there are none."""
    distinct = []
    for t in types:
        if t is None:
            return None
        if t not in distinct:
            distinct.append(t)
    if not distinct:
        return None
    return distinct[0] if len(distinct) == 1 else TypeInfo("Union", distinct)


def _container(name, element_types):
    joined = _join(element_types)
    return TypeInfo(name) if joined is None else TypeInfo(name, (joined,))


def _element_type(t):
    """What iterating over a value of type ``t`` gives."""
    if t is None:
        return None
    name, args = t.name, t.args
    if name in ("str", "bytes"):
        return STR if name == "str" else INT
    if name == "range":
        return INT
    if not args:
        return None
    if name in _ITERABLES or name in _MAPPINGS:
        return args[0]
    if name == "tuple":
        if len(args) == 2 and args[1] == ANY:  # tuple[T, ...]
            return args[0]
        return _join(args)
    return None


def _instance_of(t):
    """The type of a value of class ``t`` (``type[C]`` gives ``C``)."""
    if t is not None and t.name == "type" and len(t.args) == 1:
        return t.args[0]
    return None


def _call_result(t):
    if t is None:
        return None
    if t.name == "Callable" and len(t.args) == 2:
        return t.args[1]
    return _instance_of(t)


# Rules, one per node class or generic kind.

def _constant(node, context, depth):
    return _CONSTANT_TYPES.get(type(node.value))


def _name(node, context, depth):
    if node.ctx == "store":
        stored = _stored_type(node, context, depth)
        if stored is not _NOT_A_TARGET:
            return stored
    symbol = node.lookup_symbol(node.id)
    if not symbol:
        return _BUILTINS.get(node.id)
    found = symbol.type_info
    if found is not None:
        return found
    found = symbol_type(symbol)
    declared = symbol.ir_node
    if (found is None and declared is not node and isinstance(declared, IRName)
            and not declared.has_extension_param("inferred_type")
            and symbol not in context.infer_stack):
        # The walk has not reached the first binding yet (a comprehension's
        # element comes before its loop): what that binding stores.  The
        # stack stops a binding that reads its own name.
        context.infer_stack.append(symbol)
        try:
            found = _stored_type(declared, context, depth)
        finally:
            context.infer_stack.pop()
        if found is _NOT_A_TARGET:
            found = None
    return found


_NOT_A_TARGET = object()


def _stored_type(target, context, depth):
    """The type of the value stored into ``target``, or ``_NOT_A_TARGET`` where
    the engine does not know the statement that stores it."""
    parent = target.parent
    if isinstance(parent, IRAssign):
        return _assign(parent, context, depth + 1)
    if isinstance(parent, IRForRange) and parent.var is target:
        return INT
    if isinstance(parent, IRForEach) and parent.var is target:
        return _element_type(_infer(parent.iter_expr, context, depth + 1))
    if not isinstance(parent, IRGenericNode) or depth > MAX_DEPTH:
        return _NOT_A_TARGET
    kind = parent.node_type
    if kind == "comprehension" and parent.target is target:
        return _element_type(_infer(parent.iter, context, depth + 1))
    if kind == "named_expr":
        return _infer(parent.value, context, depth + 1)
    if kind == "tuple" or kind == "list":
        whole = _stored_type(parent, context, depth + 1)
        if whole is _NOT_A_TARGET or whole is None:
            return whole
        elts = parent.elts
        if (whole.name == "tuple" and len(whole.args) == len(elts)
                and not any(elt.node_type == "starred" for elt in elts)):
            return whole.args[next(i for i, elt in enumerate(elts) if elt is target)]
        return _element_type(whole)
    if kind == "starred":
        return TypeInfo("list")
    return _NOT_A_TARGET


def _assign(node, context, depth):
    if node.annotation is not None:
        return type_from_expr(node.annotation)
    return _infer(node.value, context, depth)


def _aug_assign(node, context, depth):
    return _operation(node.op, _infer(node.target, context, depth),
                      _infer(node.value, context, depth))


def _annotation(node, context, depth):
    return type_from_expr(node)


def _parameter(node, context, depth):
    if node.type_annotation is not None:
        return type_from_expr(node.type_annotation)
    func = node.parent
    if isinstance(func, IRMethodNode) and func.params and func.params[0] is node:
        owner = func.parent.parent if func.parent is not None else None
        if isinstance(owner, IRClassNode) and not _decorated(func, "staticmethod"):
            own = TypeInfo(owner.name)
            return TypeInfo("type", (own,)) if _decorated(func, "classmethod") else own
    return None


def _decorated(func, name):
    return any(isinstance(d, IRName) and d.id == name for d in func.decorators)


def _function(node, context, depth):
    return function_type(node)


def _lambda(node, context, depth):
    return _callable([ANY] * len(node.params), _infer(node.body, context, depth) or ANY)


def _class(node, context, depth):
    return TypeInfo("type", (TypeInfo(node.name),))


def _module(node, context, depth):
    return module_type(node.module_full_name) if node.module_full_name else TypeInfo("module")


def _import_alias(node, context, depth):
    # The type of what the alias's name denotes once the import is resolved.
    symbol = node.lookup_symbol(node.name)
    return symbol_type(symbol) if symbol else None


def _except_handler(node, context, depth):
    caught = _infer(node.type, context, depth)
    if caught is not None and caught.name == "tuple":
        return _join([_instance_of(t) for t in caught.args])
    return _instance_of(caught)


def _call(node, context, depth):
    return _call_result(_infer(node.func, context, depth))


def _await(node, context, depth):
    awaited = _infer(node.value, context, depth)
    if awaited is not None and awaited.name in _AWAITABLES and awaited.args:
        return awaited.args[-1]
    return None


def _attribute(node, context, depth):
    owner = _infer(node.value, context, depth)
    if owner is None or owner.name != "module" or not owner.args:
        return None
    find_module = getattr(context.compiler, "find_module", None)
    if find_module is None:
        return None
    module = find_module(owner.args[0].name)
    symbol = module.symbol_table.lookup_local(node.attr) if module is not None else None
    if symbol is not None:
        return symbol_type(symbol)
    submodule = f"{owner.args[0].name}.{node.attr}"
    return module_type(submodule) if find_module(submodule) is not None else None


def _subscript(node, context, depth):
    owner = _infer(node.value, context, depth)
    if owner is None:
        return None
    name, args = owner.name, owner.args
    if name in ("str", "bytes", "list", "tuple") and node.slice.node_type == "slice":
        return TypeInfo(name, args) if name != "tuple" else TypeInfo("tuple")
    if name == "str":
        return STR
    if name == "bytes":
        return INT
    if not args:
        return None
    if name in ("list", "Sequence", "MutableSequence", "deque"):
        return args[0]
    if name in _MAPPINGS:
        return args[1] if len(args) == 2 else None
    if name == "tuple":
        index = node.slice
        if isinstance(index, IRConstant) and type(index.value) is int and -len(args) <= index.value < len(args):
            return args[index.value]
        return _element_type(owner)
    return None


def _list(node, context, depth):
    return _container("list", [_infer(elt, context, depth) for elt in node.elts])


def _set(node, context, depth):
    return _container("set", [_infer(elt, context, depth) for elt in node.elts])


def _dict(node, context, depth):
    if any(key is None for key in node.keys):  # a ** entry
        return TypeInfo("dict")
    keys = _join([_infer(key, context, depth) for key in node.keys])
    values = _join([_infer(value, context, depth) for value in node.values])
    if keys is None or values is None:
        return TypeInfo("dict")
    return TypeInfo("dict", (keys, values))


def _tuple(node, context, depth):
    if any(elt.node_type == "starred" for elt in node.elts):
        return TypeInfo("tuple")
    return TypeInfo("tuple", [_infer(elt, context, depth) or ANY for elt in node.elts])


def _bin_op(node, context, depth):
    return _operation(node.op, _infer(node.left, context, depth),
                      _infer(node.right, context, depth))


def _operation(op, left, right):
    if left is None or right is None:
        return None
    lrank, rrank = _NUMBER_RANK.get(left.name), _NUMBER_RANK.get(right.name)
    if lrank is not None and rrank is not None:
        if op == "/":
            return COMPLEX if max(lrank, rrank) == 3 else FLOAT
        if op in _ARITHMETIC:
            return _RANKED[max(lrank, rrank)]
        if op in _BITWISE and max(lrank, rrank) <= 1:
            return BOOL if lrank == rrank == 0 and op in ("&", "|", "^") else INT
        return None
    if left.name in ("str", "bytes"):
        if op == "%" or (op == "+" and right == left) or (op == "*" and rrank in (0, 1)):
            return left
        return None
    if op == "*" and lrank in (0, 1) and right.name in ("str", "bytes", "list", "tuple"):
        return right
    if left.name in ("list", "tuple"):
        if op == "+" and right.name == left.name:
            return left if right == left else TypeInfo(left.name)
        if op == "*" and rrank in (0, 1):
            return left
    if left.name in ("set", "frozenset") and op in ("|", "&", "-", "^") and right == left:
        return left
    if left.name == "dict" and op == "|" and right == left:
        return left
    return None


def _unary_op(node, context, depth):
    if node.op == "not":
        return BOOL
    operand = _infer(node.operand, context, depth)
    rank = _NUMBER_RANK.get(operand.name) if operand is not None else None
    if rank is None or (node.op == "~" and rank > 1):
        return None
    return _RANKED[rank]


def _compare(node, context, depth):
    return BOOL


def _bool_op(node, context, depth):
    return _join([_infer(value, context, depth) for value in node.values])


def _if_exp(node, context, depth):
    return _join([_infer(node.body, context, depth), _infer(node.orelse, context, depth)])


def _joined_str(node, context, depth):
    return STR


def _named_expr(node, context, depth):
    return _infer(node.value, context, depth)


def _comprehension(name):
    def rule(node, context, depth):
        return _container(name, [_infer(node.elt, context, depth)])
    return rule


def _dict_comp(node, context, depth):
    key, value = _infer(node.key, context, depth), _infer(node.value, context, depth)
    return TypeInfo("dict") if key is None or value is None else TypeInfo("dict", (key, value))


def _generator_exp(node, context, depth):
    element = _infer(node.elt, context, depth)
    return TypeInfo("Generator", (element or ANY, NONE, NONE))


def _slice(node, context, depth):
    return TypeInfo("slice")


def _type_alias(node, context, depth):
    return TypeInfo("TypeAliasType")


_RULES = {
    IRConstant: _constant, IRName: _name, IRAssign: _assign, IRAugAssign: _aug_assign,
    IRAnnotation: _annotation, IRParameter: _parameter, IRFunctionNode: _function,
    IRMethodNode: _function, IRLambda: _lambda, IRClassNode: _class, IRModule: _module,
    IRImportAlias: _import_alias, IRExceptHandler: _except_handler, IRCall: _call,
    IRAwait: _await, IRAttribute: _attribute, IRSubscript: _subscript, IRList: _list,
    IRSet: _set, IRDict: _dict, IRBinOp: _bin_op, IRNode: _unknown,
}

_GENERIC_RULES = {
    "tuple": _tuple, "unary_op": _unary_op, "compare": _compare, "bool_op": _bool_op,
    "if_exp": _if_exp, "joined_str": _joined_str, "named_expr": _named_expr,
    "list_comp": _comprehension("list"), "set_comp": _comprehension("set"),
    "dict_comp": _dict_comp, "generator_exp": _generator_exp, "slice": _slice,
    "type_alias": _type_alias,
}
