"""The type-inference engine and import resolution, as the type inference pass uses them."""

import textwrap
import time

import pytest

from zarn.frontend import parse
from zarn.ir import IRAssign
from zarn.manager import PassManager
from zarn.passes.hintfill import HintfillPass

PRELUDE = """\
def f(a: int) -> str:
    return ""
async def g() -> int:
    return 1
class K:
    pass
"""


def inferred(source, *others, name="r"):
    """The "inferred_type" of the last assignment to ``name`` after the pass ran over
    the module ``m`` given by ``source``; ``others`` are (module name, source) pairs
    run before it."""
    manager = PassManager([HintfillPass])
    for full_name, text in others:
        filename = full_name.replace(".", "/") + ("/__init__.py" if full_name == "pkg" else ".py")
        manager.run(parse(textwrap.dedent(text), filename, full_name))
    module = manager.run(parse(PRELUDE + textwrap.dedent(source), "pkg/m.py", "pkg.m"))
    assigns = [node for node in module.walk() if isinstance(node, IRAssign) and node.name == name]
    found = assigns[-1].get_extension_param("inferred_type")
    return None if found is None else str(found)


ENGINE_CASES = [
    # constants
    ("r = 1", "int"), ("r = 1.5", "float"), ("r = 1j", "complex"), ("r = 'a'", "str"),
    ("r = b''", "bytes"), ("r = None", "None"), ("r = True", "bool"), ("r = ...", "EllipsisType"),
    # displays and comprehensions
    ("r = [1, 2]", "list[int]"), ("r = [1, 'a', 2]", "list[Union[int, str]]"), ("r = []", "list"),
    ("r = [unknown]", "list"), ("r = {1}", "set[int]"), ("r = {'a': 1}", "dict[str, int]"),
    ("r = {**d}", "dict"), ("r = (1, 'a')", "tuple[int, str]"), ("r = (*a,)", "tuple"),
    ("r = [n * 2 for n in [1, 2]]", "list[int]"), ("r = {k: 1 for k in 'ab'}", "dict[str, int]"),
    ("r = (n for n in range(3))", "Generator[int, None, None]"),
    # operators
    ("r = 1 + 2", "int"), ("r = 1 / 2", "float"), ("r = 1 + 2.5", "float"), ("r = True + True", "int"),
    ("r = True & False", "bool"), ("r = 'a' * 3", "str"), ("r = '%d' % 3", "str"),
    ("r = [1] + [2]", "list[int]"), ("r = 1 < 2 < 3", "bool"), ("r = not unknown", "bool"),
    ("r = -1", "int"), ("r = ~1.5", None), ("r = 'a' - 1", None), ("r = f'{unknown}'", "str"),
    ("r = 1 if c else 2", "int"), ("r = 1 if c else unknown", None), ("r = 1 or 'a'", "Union[int, str]"),
    # calls, names and awaits
    ("r = f(1)", "str"), ("r = K()", "K"), ("r = f", "Callable[list[int], str]"), ("r = K", "type[K]"),
    ("r = g", "Callable[list, Awaitable[int]]"), ("r = len([])", "int"), ("r = int('3')", "int"),
    ("r = print()", "None"), ("r = unknown()", None), ("r = f(1)()", None),
    ("async def h():\n    r = await g()", "int"), ("async def h():\n    r = await h()", "Any"),
    ("x = 1\nr = x", "int"), ("x = 1\nx = 'a'\nr = x", "str"),
    # what is stored into a target
    ("a, b = 1, 'x'\nr = b", "str"), ("for e in [1.5]:\n    pass\nr = e", "float"),
    ("for i in range(3):\n    pass\nr = i", "int"), ("for ch in 'ab':\n    pass\nr = ch", "str"),
    ("for k in {'a': 1}:\n    pass\nr = k", "str"), ("[*rest] = [1]\nr = rest", "list"),
    ("r = (w := 3)", "int"),
    # subscripts
    ("xs = [1]\nr = xs[0]", "int"), ("xs = [1]\nr = xs[1:]", "list[int]"),
    ("d = {'a': 1.5}\nr = d['a']", "float"), ("t = (1, 'a')\nr = t[1]", "str"),
    ("t = (1, 'a')\nr = t[5]", "Union[int, str]"), ("s = 'ab'\nr = s[0]", "str"),
    # annotations, handlers, parameters, lambdas
    ("r: list[int] = []", "list[int]"), ("r: 'K' = make()", "K"), ("r: int", "int"),
    ("try:\n    pass\nexcept ValueError as e:\n    r = e", "ValueError"),
    ("try:\n    pass\nexcept (KeyError, OSError) as e:\n    r = e", "Union[KeyError, OSError]"),
    ("class C:\n    def m(self):\n        r = self", "C"),
    ("class C:\n    @classmethod\n    def m(cls):\n        r = cls", "type[C]"),
    ("class C:\n    @staticmethod\n    def m(x):\n        r = x", None),
    ("def h(p: float):\n    r = p", "float"), ("r = lambda a: 1", "Callable[list[Any], int]"),
    ("type Alias = int\nr = Alias", "TypeAliasType"),
    # a binding that reads its own name, and one not yet typed where the walk reads it
    ("x = x + x\nr = x", None), ("def h():\n    r = later\nlater = 1", "int"),
]


@pytest.mark.parametrize("source, expected", ENGINE_CASES, ids=[case[0] for case in ENGINE_CASES])
def test_engine(source, expected):
    assert inferred(source) == expected


def test_functions_and_classes_have_their_types():
    module = PassManager([HintfillPass]).run(parse(PRELUDE, "m.py"))
    f, g, k = module.nodes
    assert [str(node.get_extension_param("inferred_type")) for node in (f, g, k)] == [
        "Callable[list[int], str]", "Callable[list, Awaitable[int]]", "type[K]"]
    assert str(module.get_extension_param("inferred_type")) == "module[m]"


def test_deep_expressions_cost_a_bounded_look_down():
    # Far deeper than the interpreter's recursion limit; every node is still inferred.
    source = "x = " + " + ".join(["1"] * 9_000) + "\ny = " + "[" * 40 + "1" + "]" * 40 + "\n"
    module = parse(source, "deep.py")
    start = time.perf_counter()
    PassManager([HintfillPass]).run(module)
    assert time.perf_counter() - start < 10
    assert all(node.has_extension_param("inferred_type") for node in module.walk())
    deepest_list = [node for node in module.walk() if node.node_type == "list"][-1]
    assert str(deepest_list.get_extension_param("inferred_type")) == "list[int]"


PACKAGE = ("pkg", "X = 1\n")
MODULE_A = ("pkg.a", """\
    def f(x: int) -> str:
        return ""
    class K:
        pass
    V: float = 1.0
    _hidden = 1
    __all__ = ["f", "K"]
""")
MODULE_B = ("pkg.b", "from .a import *\nW = 2.5\n_private = 1\n")

IMPORT_CASES = [
    ("from .a import f\nr = f(1)", "str"),
    ("from pkg.a import K as Kay\nr = Kay()", "K"),
    ("from . import a\nr = a.f(1)", "str"),
    ("import pkg.a\nr = pkg.a.K()", "K"),
    ("import pkg.a as pa\nr = pa.V", "float"),
    ("import pkg\nr = pkg.X", "int"),
    ("from .a import *\nr = K()", "K"),
    ("from .a import *\nr = V", None),  # not in __all__
    ("from .b import *\nr = f(1)", "str"),  # re-exported
    ("from .b import *\nr = W", "float"),
    ("from .b import *\nr = _private", None),
    ("from .missing import z\nr = z", None),
    ("import os\nr = os", "module[os]"),
    ("import os.path\nr = os", "module[os]"),
    ("import os.path as osp\nr = osp", "module[os.path]"),
    ("def h():\n    from .a import f\n    r = f", None),  # not resolved by the pass
]


@pytest.mark.parametrize("source, expected", IMPORT_CASES, ids=[case[0] for case in IMPORT_CASES])
def test_imports_of_known_modules(source, expected):
    assert inferred(source, PACKAGE, MODULE_A, MODULE_B) == expected


def test_star_import_binds_names_for_lookups_after_the_run():
    manager = PassManager([HintfillPass])
    manager.run(parse(textwrap.dedent(MODULE_A[1]), "pkg/a.py", "pkg.a"))
    module = manager.run(parse("from pkg.a import *\n", "pkg/c.py", "pkg.c"))
    symbol = module.lookup_symbol("f")
    assert symbol and str(symbol.type_info) == "Callable[list[int], str]"
    assert not module.lookup_symbol("_hidden")


def test_engine_is_cheaper_than_the_front_end():
    """The engine must not become the pipeline's bottleneck: inferring every node
    of a real module costs less than parsing it."""
    import asyncio
    from pathlib import Path

    from zarn.types.hintfill import InferenceContext, infer_type

    source = (Path(asyncio.__file__).parent / "base_events.py").read_bytes()
    start = time.perf_counter()
    module = parse(source, "base_events.py")
    parse_s = time.perf_counter() - start
    context = InferenceContext(compiler=PassManager([]))
    nodes = list(module.walk())
    start = time.perf_counter()
    for node in nodes:
        infer_type(node, context)
    assert time.perf_counter() - start < parse_s
