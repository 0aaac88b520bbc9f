import ast
import gc
import os
from collections import Counter
from pathlib import Path

import pytest

from zarn.frontend import parse
from zarn.manager import PassManager
from zarn.ir import (
    IRAnnotation,
    IRAssign,
    IRAsyncWith,
    IRAttribute,
    IRAugAssign,
    IRAwait,
    IRBinOp,
    IRBreak,
    IRCall,
    IRClassNode,
    IRComprehension,
    IRContinue,
    IRDict,
    IRExceptHandler,
    IRExprStmt,
    IRForEach,
    IRForRange,
    IRFunctionNode,
    IRGenericNode,
    IRGlobal,
    IRGroupNode,
    IRIf,
    IRImportAlias,
    IRImportNode,
    IRLambda,
    IRList,
    IRMethodNode,
    IRName,
    IRNonlocal,
    IRParameter,
    IRReturn,
    IRSet,
    IRStmtBlock,
    IRSubscript,
    IRTryExcept,
    IRWhile,
    IRWith,
    IRWithItem,
)
from zarn.types.symbol_meta import SymbolKind, TypeInfo

ASYNCIO_DIR = Path(ast.__file__).parent / "asyncio"


def at(node, path):
    for part in path.split("."):
        node = node[int(part)] if part.isdigit() else getattr(node, part)
    return node


# Each row: source, the class of the node looked at (its first occurrence),
# and attribute paths with the value expected there (a class: an instance of it).
SHAPES = [
    ("async def f():\n    x = await g()",
     IRAssign, {"target_exprs.0.id": "x", "value": IRAwait, "value.value.func.id": "g"}),
    ("async def f():\n    await g()",
     IRExprStmt, {"expr": IRAwait, "expr.value": IRCall}),
    ("a = b = 1",
     IRAssign, {"target_exprs.0.id": "a", "target_exprs.1.id": "b", "value.value": 1}),
    ("a, *b = f()",
     IRAssign, {"target_exprs.0.node_type": "tuple", "target_exprs.0.elts.0.id": "a",
                "target_exprs.0.elts.1.value.id": "b"}),
    ("x: int = 1",
     IRAssign, {"annotation": IRAnnotation, "annotation.expr.id": "int", "value.value": 1}),
    ("x: int",
     IRAssign, {"target_exprs.0.id": "x", "value": None}),
    ("x.y += 1",
     IRAugAssign, {"target": IRAttribute, "target.attr": "y", "op": "+", "value.value": 1}),
    ("if a:\n    pass\nelif b:\n    pass",
     IRIf, {"then_body": IRStmtBlock, "else_body.statements.0": IRIf,
            "else_body.statements.0.test.id": "b", "else_body.statements.0.else_body": None}),
    ("while a:\n    break\nelse:\n    pass",
     IRWhile, {"test.id": "a", "body.statements.0": IRBreak, "orelse": IRStmtBlock}),
    ("for i in range(n):\n    continue",
     IRForRange, {"var.id": "i", "start.value": 0, "end.id": "n", "step.value": 1,
                  "body.statements.0": IRContinue, "orelse": None}),
    ("for i in range(1, n, 2):\n    pass",
     IRForRange, {"start.value": 1, "end.id": "n", "step.value": 2}),
    ("for i in items:\n    pass\nelse:\n    pass",
     IRForEach, {"var.id": "i", "iter_expr.id": "items", "is_async": False,
                 "orelse": IRStmtBlock}),
    ("for i, j in range(3):\n    pass",
     IRForEach, {"var.node_type": "tuple", "iter_expr": IRCall}),
    ("for i in range(*bounds):\n    pass",
     IRForEach, {"iter_expr.func.id": "range"}),
    ("async def f():\n    async for x in y:\n        pass",
     IRForEach, {"is_async": True, "var.id": "x"}),
    ("try:\n    a\nexcept E as e:\n    b\nexcept:\n    c\nelse:\n    d\nfinally:\n    f",
     IRTryExcept, {"body.statements.0.expr.id": "a", "handlers.0": IRExceptHandler,
                   "handlers.0.type.id": "E", "handlers.0.name": "e",
                   "handlers.0.body.statements.0.expr.id": "b", "handlers.1.type": None,
                   "handlers.1.name": None, "orelse.statements.0.expr.id": "d",
                   "finalbody.statements.0.expr.id": "f", "is_star": False}),
    ("try:\n    pass\nexcept* E:\n    pass",
     IRTryExcept, {"is_star": True, "orelse": None, "finalbody": None}),
    ("def f():\n    return",
     IRReturn, {"value": None}),
    ("def f():\n    global a, b",
     IRGlobal, {"names": ["a", "b"]}),
    ("def f():\n    x = 1\n    def g():\n        nonlocal x",
     IRNonlocal, {"names": ["x"]}),
    ("with a() as b, c():\n    pass",
     IRWith, {"items.0.context_expr": IRCall, "items.0.optional_var": "b",
              "items.1.optional_var": None, "items.1.target": None, "body": IRStmtBlock}),
    ("async def f():\n    async with a as (x, y):\n        pass",
     IRAsyncWith, {"items.0.optional_var": None, "items.0.target.node_type": "tuple"}),
    ("import a.b as c, d",
     IRImportNode, {"names.0.name": "a.b", "names.0.bound_name": "c",
                    "names.1.bound_name": "d", "module": None}),
    ("from ..m import x",
     IRImportNode, {"module": "m", "level": 2, "names.0.bound_name": "x"}),
    ("class C(B):\n    def m(self):\n        def inner():\n            pass",
     IRMethodNode, {"name": "m", "node_type": "method", "params.0.name": "self",
                    "body.statements.0.node_type": "function"}),
    ("async def f(a: int, /, b, *c, d=1, **e) -> str:\n    pass",
     IRFunctionNode, {"is_async": True, "node_type": "function",
                      "params.0.type_annotation.expr.id": "int",
                      "params.0.kind": "positional_only", "params.1.kind": "positional",
                      "params.1.type_annotation": None, "params.2.kind": "var_positional",
                      "params.3.kind": "keyword_only", "params.3.default.value": 1,
                      "params.4.kind": "var_keyword", "return_type.expr.id": "str"}),
    ("def f(a, b=1, c=2):\n    pass",
     IRFunctionNode, {"params.0.default": None, "params.1.default.value": 1,
                      "params.2.default.value": 2, "return_type": None}),
    ("class C(B, metaclass=M):\n    x = 1",
     IRClassNode, {"bases.0.id": "B", "keywords.0.arg": "metaclass",
                   "keywords.0.value.id": "M", "body.statements.0": IRAssign}),
    ("f(a, *b, k=c)",
     IRCall, {"func.id": "f", "args.0.id": "a", "args.1.node_type": "starred",
              "keywords.0.value.id": "c"}),
    ("a.b[c]",
     IRSubscript, {"value": IRAttribute, "value.attr": "b", "value.value.id": "a",
                   "slice.id": "c"}),
    ("{c: d, **e}",
     IRDict, {"keys.0.id": "c", "values.0.id": "d", "keys.1": None, "values.1.id": "e"}),
    ("[a, b]", IRList, {"elts.1.id": "b"}),
    ("{a, b}", IRSet, {"elts.0.id": "a"}),
    ("lambda a, b=1: a + b",
     IRLambda, {"params.1.default.value": 1, "body": IRBinOp, "body.op": "+"}),
    ("type Alias[T] = list[T]",
     IRGenericNode, {"node_type": "type_alias", "name": "Alias", "target": IRName,
                     "target.id": "Alias", "type_params.0.name": "T", "value": IRSubscript}),
    ("x = [y for y in z if y]",
     IRComprehension, {"node_type": "list_comp", "generators.0.iter.id": "z",
                       "generators.0.ifs.0.id": "y"}),
    ("{y for y in z}", IRComprehension, {"node_type": "set_comp"}),
    ("{y: 1 for y in z}", IRComprehension, {"node_type": "dict_comp"}),
    ("f(y for y in z)", IRComprehension, {"node_type": "generator_exp"}),
]


@pytest.mark.parametrize("source, cls, expected", SHAPES, ids=[row[0] for row in SHAPES])
def test_constructs_become_their_nodes(build, find, source, cls, expected):
    node = find(build(source), cls)[0]
    for path, value in expected.items():
        found = at(node, path)
        if isinstance(value, type):
            assert isinstance(found, value), path
        else:
            assert found == value, path


def check_structure(module):
    """Every child knows its parent, bodies are blocks, statements have lines,
    names are text."""
    for node in module.walk():
        assert node.name is None or isinstance(node.name, str), node
        for child in node.get_child_nodes():
            assert child.parent is node, (node, child)
        has_statement_body = not isinstance(node, IRLambda) and node.node_type != "if_exp"
        for part in ("body", "then_body", "else_body", "orelse", "finalbody"):
            value = getattr(node, part, None)
            if value is not None and has_statement_body:
                assert isinstance(value, IRStmtBlock), (node, part)
        if isinstance(node, IRStmtBlock):
            assert all(stmt.source_line > 0 for stmt in node.statements), node
    assert all(node.parent is module for node in module.nodes)


def name_ids(tree):
    return Counter(node.id for node in ast.walk(tree) if isinstance(node, ast.Name))


def check_names_kept(source, module):
    """Every name of the source is an IRName, but for the ``as`` names of with
    items (kept as strings) and the ``range`` of a for-range loop."""
    found = Counter(node.id for node in module.walk() if isinstance(node, IRName))
    for node in module.walk():
        if isinstance(node, IRWithItem) and node.optional_var:
            found[node.optional_var] += 1
        elif isinstance(node, IRForRange):
            found["range"] += 1
    assert found == name_ids(ast.parse(source))


EVERYTHING = """\
@decorator(arg)
async def f(a, *args, k: K = default, **kw) -> R:
    x = [b for b in a if b > c or not d]
    y = {e: g async for e, g in pairs}
    z = (h for h in (i, j))
    s = {m for m in n}
    t = f"{p!r:>{q}} {r}"
    u = w if cond else -v
    lst[lo:hi:step], *rest = await call(*spread, **kws)
    assert check, message
    del gone
    yield ylded
    with open(path) as fh, lock:
        (walrus := fh)
    for idx in range(limit):
        pass
    match subject:
        case Point(x=px) | [first, *others] if guard:
            pass
        case {"key": val, **more}:
            raise Error(val) from cause
    type Alias = list[Elem]
    return lambda la: la + outer_name
"""


def test_every_name_is_reachable_and_every_node_placed(build):
    module = build(EVERYTHING)
    check_structure(module)
    check_names_kept(EVERYTHING, module)


def test_deep_expression_needs_no_recursion(build):
    # Far deeper than the interpreter's recursion limit, within what ``ast`` builds.
    source = "x = " + " + ".join(["a"] * 9_000)
    module = build(source)
    assert sum(isinstance(node, IRName) for node in module.walk()) == 9_001


@pytest.mark.skipif(not ASYNCIO_DIR.is_dir(), reason="no asyncio sources")
def test_whole_asyncio_package():
    files = sorted(ASYNCIO_DIR.glob("*.py"))
    assert len(files) > 20
    for path in files:
        source = path.read_bytes()
        module = parse(source, os.fspath(path))
        check_structure(module)
        check_names_kept(source, module)


# Symbols.

SYMBOLS = """\
import os.path as p
from m import *
class C:
    pass
def f(a: int, b: "Callable", c) -> list[int]:
    pass
async def g(n):
    x = 1
    x = 2
    for i in range(n):
        pass
    for k, v in items:
        pass
    with open() as fh:
        pass
    try:
        pass
    except E as err:
        pass
    [(w := y) for y in ()]
    match n:
        case [first, *rest]:
            pass
        case {"k": val, **others}:
            pass
    def h():
        global gl
        gl = 1
    del dd
"""


@pytest.fixture
def symbols(build):
    return build(SYMBOLS)


def table_of(module, scope_name):
    if scope_name is None:
        return module.symbol_table
    scope = next(node for node in module.walk()
                 if node.creates_scope() and node.node_type != "module"
                 and (node.name or node.node_type) == scope_name)
    return scope.symbol_table


@pytest.mark.parametrize("scope, name, kind, declared_by, line", [
    (None, "p", SymbolKind.IMPORT, IRImportAlias, 1),
    (None, "C", SymbolKind.CLASS, IRClassNode, 3),
    (None, "f", SymbolKind.FUNCTION, IRFunctionNode, 5),
    (None, "gl", SymbolKind.VARIABLE, IRName, 28),
    ("f", "a", SymbolKind.PARAMETER, IRParameter, 5),
    ("g", "x", SymbolKind.VARIABLE, IRName, 8),
    ("g", "k", SymbolKind.VARIABLE, IRName, 12),
    ("g", "v", SymbolKind.VARIABLE, IRName, 12),
    ("g", "fh", SymbolKind.VARIABLE, IRWithItem, 14),
    ("g", "err", SymbolKind.VARIABLE, IRExceptHandler, 18),
    ("g", "w", SymbolKind.VARIABLE, IRName, 20),
    ("list_comp", "y", SymbolKind.VARIABLE, IRName, 20),
    ("g", "first", SymbolKind.VARIABLE, None, 22),
    ("g", "rest", SymbolKind.VARIABLE, None, 22),
    ("g", "val", SymbolKind.VARIABLE, None, 24),
    ("g", "others", SymbolKind.VARIABLE, None, 24),
    ("g", "h", SymbolKind.FUNCTION, IRFunctionNode, 26),
    ("g", "dd", SymbolKind.VARIABLE, IRName, 29),
])
def test_bindings_are_registered_where_they_bind(symbols, scope, name, kind, declared_by, line):
    symbol = table_of(symbols, scope).lookup_local(name)
    assert symbol.kind is kind
    if declared_by is not None:
        assert isinstance(symbol.ir_node, declared_by)
    assert symbol.ir_node.source_line == line


@pytest.mark.parametrize("scope, name", [
    (None, "*"), (None, "os"), ("g", "y"), ("list_comp", "w"), ("h", "gl"), ("g", "gl"),
])
def test_names_not_bound_in_a_scope(symbols, scope, name):
    assert table_of(symbols, scope).lookup_local(name) is None


REBOUND = """\
def wrapped():
    pass
wrapped = cache(wrapped)
class Model:
    pass
Model = register(Model)
import os
os = patched
def f(p):
    p = 1
    def local():
        pass
    return wrapped, local
"""


@pytest.mark.parametrize("line, name, kinds, expected", [
    # a name bound with two kinds has a symbol of each; the first binding answers alone
    (13, "wrapped", None, (SymbolKind.FUNCTION, 1)),
    (13, "wrapped", [SymbolKind.VARIABLE], (SymbolKind.VARIABLE, 3)),
    (6, "Model", [SymbolKind.CLASS], (SymbolKind.CLASS, 4)),
    (6, "Model", [SymbolKind.VARIABLE, SymbolKind.CLASS], (SymbolKind.CLASS, 4)),
    (6, "Model", [SymbolKind.VARIABLE], (SymbolKind.VARIABLE, 6)),
    (8, "os", None, (SymbolKind.IMPORT, 7)),
    (8, "os", [SymbolKind.VARIABLE], (SymbolKind.VARIABLE, 8)),
    # assigning to a parameter rebinds it
    (10, "p", None, (SymbolKind.PARAMETER, 9)),
    (10, "p", [SymbolKind.VARIABLE], None),
    # the nearest scope that binds the name decides, whatever kinds it has
    (13, "local", [SymbolKind.VARIABLE], None),
])
def test_names_bound_with_several_kinds(build, find, line, name, kinds, expected):
    module = build(REBOUND)
    node = next(node for node in find(module, IRName, source_line=line))
    symbol = node.lookup_symbol(name, None, kinds)
    found = symbol and (symbol.kind, symbol.ir_node.source_line)
    assert found == expected


def test_declaring_assignment_after_a_def_has_its_variable_symbol(build, find):
    # The declaration pass marks ``g = wrap(g)`` as declaring g, since a def
    # declares no variable; the coroutine analysis then needs g's variable symbol.
    module = PassManager().run(build("""\
        async def f():
            def g():
                pass
            g = wrap(g)
            await g()
    """))
    func = find(module, IRFunctionNode, name="f")[0]
    assert find(func, IRAssign)[0].get_extension_param("is_variable_declaration") is True
    info = func.get_extension_param("pausemap")
    assert info.variable_promotions["g"].promotion_type == "local"


def test_declaring_nodes_and_declared_types(symbols, find):
    loop = find(symbols, IRForRange)[0]
    assert loop.lookup_symbol("i", None, [SymbolKind.VARIABLE]).ir_node is loop.var
    import_alias = symbols.lookup_symbol("p").ir_node
    assert import_alias.parent.node_type == "import"
    signature, = symbols.lookup_symbol("f").signatures
    assert signature.param_types == [TypeInfo("int"), TypeInfo("Callable"), TypeInfo("Any")]
    assert signature.return_type == TypeInfo("list", [TypeInfo("int")])
    assert table_of(symbols, "f").lookup_local("a").type_info == TypeInfo("int")


@pytest.mark.parametrize("source, expected", [
    ("def f(a):\n    def g():\n        return a",
     {"f": [], "g": ["a"]}),
    # a name used further in passes through every function in between
    ("def f(a, b):\n    def g():\n        def h():\n            return b, a\n        return h",
     {"g": ["b", "a"], "h": ["b", "a"]}),
    # module and class names, globals, builtins and own names are looked up, not captured
    ("x = 1\ndef f(y):\n    class C:\n        z = 3\n        def m(self):\n"
     "            global x\n            return x, z, y, len, self",
     {"f": [], "m": ["y"]}),
    # defaults are evaluated outside the function
    ("def f(a, b):\n    g = lambda: a\n    def h(c=b):\n        return c",
     {"<lambda>": ["a"], "h": []}),
    ("def f():\n    n = 0\n    def inc():\n        nonlocal n\n        n += 1",
     {"inc": ["n"]}),
    ("def f(a):\n    def g(a):\n        return a\n    return [lambda: i for i in a]",
     {"g": [], "<lambda>": ["i"]}),
])
def test_captured_vars(build, source, expected):
    module = build(source)
    captured = {(node.name or "<lambda>"): node.captured_vars for node in module.walk()
                if isinstance(node, (IRFunctionNode, IRLambda))}
    assert {name: captured[name] for name in expected} == expected


@pytest.mark.parametrize("source, line", [
    ("def f(:\n    pass\n", 1),
    ("def f():\n    x = 1\n      y = 2\n", 3),
])
def test_bad_source_names_file_and_line(source, line):
    with pytest.raises(SyntaxError) as info:
        parse(source, "bad.py")
    assert (info.value.filename, info.value.lineno) == ("bad.py", line)


# Class families as group nodes.

@pytest.mark.parametrize("source, expected", [
    # each class with a base list is the one member of a group named by that list
    ("class A(Error):\n    pass\nclass B(Error):\n    pass\nclass C:\n    pass\nx = 1",
     [("Error", "A"), ("Error", "B"), "class", "assign"]),
    ("class A(pkg.Base, Mixin, metaclass=Meta):\n    pass",
     [("pkg.Base, Mixin, metaclass=Meta", "A")]),
    ("@dataclass\nclass P(Generic[T]):\n    pass\nclass Q():\n    pass",
     [("Generic[T]", "P"), "class"]),
    # only module level: classes in bodies stay as they are
    ("if x:\n    class A(E):\n        pass\ndef f():\n    class B(E):\n        pass",
     ["if", "function"]),
])
def test_module_level_classes_with_bases_stand_in_groups(build, source, expected):
    module = build(source)
    shapes = []
    for node in module.nodes:
        assert node.parent is module
        if isinstance(node, IRGroupNode):
            member, = node.nodes
            assert member.parent is node and isinstance(member, IRClassNode)
            assert node.source_line == member.source_line
            shapes.append((node.name, member.name))
        else:
            shapes.append(node.node_type)
    assert shapes == expected
    assert not [node for node in module.walk() if isinstance(node, IRGroupNode)
                and node.parent is not module]


def test_class_in_a_group_binds_at_module_level(build):
    module = build("class A(E):\n    def m(self):\n        return A\n")
    cls = module.nodes[0].nodes[0]
    assert module.lookup_symbol("A").ir_node is cls
    method = cls.body.statements[0]
    assert method.lookup_symbol("A") is module.lookup_symbol("A")


@pytest.mark.parametrize("enabled", [True, False])
@pytest.mark.parametrize("source", ["x = 1\n", "def f(:\n"])
def test_parse_leaves_the_cyclic_collector_as_it_found_it(enabled, source):
    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        try:
            parse(source)
        except SyntaxError:
            pass
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()
