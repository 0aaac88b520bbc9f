import concurrent.futures
import copy
import inspect
import multiprocessing
import pickle
import textwrap

import pytest

import zarn.passes.hintfill as hintfill
from zarn.frontend import parse
from zarn.ir import (
    IRAssign,
    IRConstant,
    IRExprStmt,
    IRFunctionNode,
    IRImportNode,
    IRModule,
    IRName,
    IRParameter,
)
from zarn.passes.base import BasePass, PassContext, PassStage
from zarn.passes.hintfill import HintfillPass, StrictTypingError
from zarn.types.hintfill import InferenceContext, InferenceMode
from zarn.types.symbol_meta import TypeInfo

STRICT = {"strict_typing": True}


def module_of(source):
    return parse(textwrap.dedent(source), "m.py", "m")


def messages_of(ir_module):
    """The strict messages of one run over the module (empty when it passes)."""
    try:
        HintfillPass(STRICT).run(ir_module, PassContext())
    except StrictTypingError as error:
        return error.errors
    return []


class Recorder:
    """An engine that answers from a table and remembers each call's node and context."""

    def __init__(self, answers=None):
        self.calls = []
        self.answers = answers or {}

    def __call__(self, node, context):
        self.calls.append((node, context))
        return self.answers.get(type(node).__name__)

    def nodes(self):
        return [node for node, _ in self.calls]


@pytest.fixture
def engine(monkeypatch):
    recorder = Recorder()
    monkeypatch.setattr(hintfill, "infer_type", recorder)
    return recorder


# The module and its class.

def test_module_surface():
    bound = [name for name in vars(hintfill) if not name.startswith("__")]
    assert bound == ["IRModule", "IRNode", "IRFunctionNode", "IRMethodNode", "IRImportNode", "IRName",
                     "IRConstant", "IRAssign", "IRExprStmt", "InferenceContext", "InferenceMode",
                     "infer_type", "BasePass", "PassContext", "PassStage", "StrictTypingError",
                     "SUPPORTED_NODE_TYPES", "TEMP_VAR_NAMES", "HintfillPass"]
    assert hintfill.SUPPORTED_NODE_TYPES == {
        "assign", "expr_stmt", "call_expr", "name_expr", "constant", "bin_op", "unary_op", "compare",
        "attribute", "subscript", "property", "function", "class"}
    assert hintfill.TEMP_VAR_NAMES == {"_", "i", "j", "temp", "tmp", "result"}
    assert issubclass(HintfillPass, BasePass) and issubclass(StrictTypingError, Exception)
    assert HintfillPass.name == "hintfill" and HintfillPass.stage is PassStage.TYPE_ANALYSIS


@pytest.mark.parametrize("method, params", [
    ("run", "(ir_module, context)"),
    ("_resolve_all_imports", "(ir_module, compiler)"),
    ("_infer_types", "(node)"),
    ("_should_infer_type", "(node)"),
    ("_infer_node_type", "(node)"),
    ("_check_type_annotations", "(node)"),
    ("_is_module_level_assignment", "(node)"),
    ("_check_variable_annotation", "(node)"),
    ("_check_function_annotations", "(node)"),
    ("_is_temp_variable", "(name)"),
    ("_is_empty_function", "(node)"),
])
def test_methods_have_text_signatures(method, params):
    assert str(inspect.signature(getattr(HintfillPass(), method))) == params


def test_constructor_attributes_in_order():
    config = {"strict_typing": "yes", "other": 1}
    compiler_pass = HintfillPass(config)
    assert list(vars(compiler_pass)) == ["config", "processed_nodes", "inference_context",
                                         "strict_typing", "type_errors"]
    assert compiler_pass.config is config
    assert compiler_pass.strict_typing == "yes"  # kept as given, not made a bool
    assert (compiler_pass.processed_nodes, compiler_pass.inference_context,
            compiler_pass.type_errors) == (set(), None, [])
    empty = {}
    assert HintfillPass(empty).config is not empty and HintfillPass().config == {}


class DictSubclass(dict):
    pass


@pytest.mark.parametrize("config", [DictSubclass(strict_typing=True), [], "strict_typing", 0])
def test_constructor_refuses_what_is_not_a_dict(config):
    with pytest.raises(TypeError):
        HintfillPass(config)


@pytest.mark.parametrize("config, strict", [
    (None, False), ({}, False), ({"strict_typing": False}, False), ({"strict_typing": 0}, False),
    ({"strict_typing": ""}, False), ({"strict_typing": None}, False), ({"other": True}, False),
    ({"strict_typing": True}, True), ({"strict_typing": 1}, True), ({"strict_typing": "no"}, True),
    ({"strict_typing": [0]}, True),
])
def test_strict_typing_counts_by_its_truth(config, strict):
    ir_module = module_of("x = 1\n")
    compiler_pass = HintfillPass(config)
    if strict:
        with pytest.raises(StrictTypingError):
            compiler_pass.run(ir_module, PassContext())
        assert compiler_pass.type_errors == ["变量 'x' 缺少类型注解（位于第 1 行）"]
    else:
        assert compiler_pass.run(ir_module, PassContext()) is ir_module
        assert compiler_pass.type_errors == []


def test_strict_run_without_messages_returns_the_module():
    ir_module = module_of("x: int = 1\ndef f(a: int) -> int:\n    return a\n")
    assert HintfillPass(STRICT).run(ir_module, PassContext()) is ir_module


# The strict typing error.

def test_error_holds_the_very_list_and_counts_it():
    errors = ["a", "b", "c"]
    error = StrictTypingError(errors)
    assert error.errors is errors
    assert str(error) == "严格类型检查失败，共 3 个错误"
    assert str(StrictTypingError([])) == "严格类型检查失败，共 0 个错误"


class ListSubclass(list):
    pass


@pytest.mark.parametrize("errors", [("a",), ListSubclass(["a"]), None, "a"])
def test_error_refuses_what_is_not_a_list(errors):
    with pytest.raises(TypeError):
        StrictTypingError(errors)


def test_a_raised_error_keeps_its_messages_through_later_runs():
    compiler_pass = HintfillPass(STRICT)
    with pytest.raises(StrictTypingError) as info:
        compiler_pass.run(module_of("a = 1\nb = 2\n"), PassContext())
    assert info.value.errors is compiler_pass.type_errors and len(info.value.errors) == 2
    compiler_pass.run(module_of("c: int = 1\n"), PassContext())
    with pytest.raises(StrictTypingError):
        compiler_pass.run(module_of("d = 1\n"), PassContext())
    assert info.value.errors == [var("a", 1), var("b", 2)]
    assert compiler_pass.type_errors == [var("d", 1)]


def raise_strict_typing_error():
    HintfillPass(STRICT).run(module_of("a = 1\n"), PassContext())


def error_with_a_note():
    errors = ["a", "b"]
    error = StrictTypingError(errors)
    errors.append("c")  # the text keeps the count it was made with
    error.add_note("note")
    return error


@pytest.mark.parametrize("copied", [
    copy.copy,
    copy.deepcopy,
    lambda error: pickle.loads(pickle.dumps(error)),
])
def test_copies_keep_the_messages_and_the_text(copied):
    original = error_with_a_note()
    error = copied(original)
    assert type(error) is StrictTypingError
    assert error.errors == ["a", "b", "c"] and error.__notes__ == ["note"]
    assert str(error) == "严格类型检查失败，共 2 个错误"
    assert (error.errors is original.errors) == (copied is copy.copy)


def test_an_error_raised_in_a_worker_process_reaches_the_parent():
    with (concurrent.futures.ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("fork")) as pool,
          pytest.raises(StrictTypingError) as info):
        pool.submit(raise_strict_typing_error).result()
    assert info.value.errors == [var("a", 1)] and str(info.value) == "严格类型检查失败，共 1 个错误"


# The strict checks, over whole modules.

def line(n):
    return f"（位于第 {n} 行）"


def var(name, n):
    return f"变量 '{name}' 缺少类型注解{line(n)}"


def param(function, name, n):
    return f"函数 '{function}' 的参数 '{name}' 缺少类型注解{line(n)}"


def ret(function, n):
    return f"函数 '{function}' 缺少返回类型注解{line(n)}"


STRICT_CASES = [
    ("two targets", "a = b = 1\n", [var("a", 1), var("b", 1)]),
    ("annotated", "a: int = 1\nb: str\n", []),
    ("temp names", "_ = i = j = 1\ntemp = tmp = result = 2\n", []),
    ("look-alikes of temp names", "I = 1\nresults = 2\nTmp = 3\n",
     [var("I", 1), var("results", 2), var("Tmp", 3)]),
    ("targets that are not names", "x.y = 1\nx[0] = 2\na, b = 1, 2\n", []),
    ("augmented assignment", "x += 1\n", []),
    ("module-level statements", "if c:\n    a = 1\nfor k in y:\n    b = 2\ntry:\n    d = 3\nexcept E:\n    pass\n",
     [var("a", 2), var("b", 4), var("d", 6)]),
    ("class body against function body",
     "class C:\n    x = 1\n    def m(self) -> None:\n        y = 2\n", [var("x", 2)]),
    ("class inside a function", "def f() -> None:\n    class C:\n        z = 1\n", []),
    ("self first in a method", "class C:\n    def m(self, a) -> None:\n        pass\n",
     [param("m", "a", 2)]),
    ("self on a plain function", "def f(self) -> None:\n    pass\n", [param("f", "self", 1)]),
    ("self second in a method", "class C:\n    def m(a: int, self) -> None:\n        pass\n",
     [param("m", "self", 2)]),
    ("cls", "class C:\n    @classmethod\n    def m(cls) -> None:\n        pass\n", [param("m", "cls", 3)]),
    ("__init__ and main", "class C:\n    def __init__(self, x):\n        self.x = x\n"
     "def main(argv):\n    return 0\n", [param("__init__", "x", 2), param("main", "argv", 4)]),
    ("two parameters, no return", "def f(a, b):\n    return a\n",
     [param("f", "a", 1), param("f", "b", 1), ret("f", 1)]),
    ("every parameter kind", "def f(a, /, *args, k, **kw) -> None:\n    pass\n",
     [param("f", "a", 1), param("f", "args", 1), param("f", "k", 1), param("f", "kw", 1)]),
    ("only the constant None", "def f():\n    None\n", []),
    ("docstring only", 'def f():\n    """Doc."""\n', [ret("f", 1)]),
    ("pass", "def f():\n    pass\n", [ret("f", 1)]),
    ("async function", "async def f(a):\n    return await a\n", [param("f", "a", 1), ret("f", 1)]),
    ("walk order", "def f():\n    def g(x) -> int:\n        return x\n    return g\ny = 1\n",
     [ret("f", 1), param("g", "x", 2), var("y", 5)]),
    ("lambda", "f: object = lambda a: a\n", []),
]


@pytest.mark.parametrize("source, expected", [case[1:] for case in STRICT_CASES],
                         ids=[case[0] for case in STRICT_CASES])
def test_strict_messages(source, expected):
    assert messages_of(module_of(source)) == expected


@pytest.mark.parametrize("source_line, suffix", [(0, ""), (None, ""), (7, line(7))])
def test_line_suffix_only_for_a_true_line(source_line, suffix):
    func = IRFunctionNode("f", [IRParameter("a")], [IRExprStmt(IRName("a"))])
    assign = IRAssign([IRName("x", "store")], IRConstant(1))
    func.source_line = assign.source_line = source_line
    assert messages_of(IRModule([func, assign], name="m")) == [
        f"函数 'f' 的参数 'a' 缺少类型注解{suffix}", f"函数 'f' 缺少返回类型注解{suffix}",
        f"变量 'x' 缺少类型注解{suffix}"]


def test_checks_need_the_classes_not_only_the_kinds():
    look_alike = IRExprStmt(IRConstant(1))
    look_alike.node_type, look_alike.annotation = "assign", None
    not_a_function = IRExprStmt(IRConstant(2))
    not_a_function.node_type = "function"
    not_a_function.name = "g"
    assert messages_of(IRModule([look_alike, not_a_function], name="m")) == []


def test_a_target_id_that_is_no_string_fails_the_run():
    assign = IRAssign([IRName("x", "store")], IRConstant(1))
    assign.target_exprs[0].id = 3
    with pytest.raises(TypeError):
        HintfillPass(STRICT).run(IRModule([assign], name="m"), PassContext())


@pytest.mark.parametrize("name, expected", [("i", True), ("result", True), ("I", False), ("", False)])
def test_is_temp_variable(name, expected):
    assert HintfillPass()._is_temp_variable(name) is expected


@pytest.mark.parametrize("name", [None, 1, b"i"])
def test_is_temp_variable_refuses_what_is_not_a_string(name):
    with pytest.raises(TypeError):
        HintfillPass()._is_temp_variable(name)


def emptied(func, how):
    if how == "no statements":
        func.body.statements = []
    elif how == "statements None":
        func.body.statements = None
    elif how == "no statements attribute":
        del func.body.statements
    elif how == "no body":
        del func.body
    return func


@pytest.mark.parametrize("how, expected", [
    ("no statements", True), ("statements None", True), ("no statements attribute", True),
    ("no body", True), ("as written", False),
])
def test_is_empty_function(how, expected):
    func = module_of("def f():\n    return 1\n").nodes[0]
    assert HintfillPass()._is_empty_function(emptied(func, how)) is expected
    assert HintfillPass()._is_empty_function(IRExprStmt(IRConstant(None))) is False


def test_empty_function_gets_no_return_message():
    func = emptied(IRFunctionNode("f", [], source_line=1), "no statements")
    assert messages_of(IRModule([func], name="m")) == []


# The walk.

def test_walk_is_pre_order_from_the_module_and_reads_names(engine):
    ir_module = module_of("x = 1\n")
    engine.answers = {"IRAssign": TypeInfo("int")}
    HintfillPass().run(ir_module, PassContext())
    assert [type(node).__name__ for node in engine.nodes()] == [
        "IRModule", "IRAssign", "IRName", "IRConstant"]
    assign = ir_module.nodes[0]
    assert assign.get_extension_param("inferred_type") == TypeInfo("int")
    # The symbol got the assignment's type, then the target name's (None here).
    assert assign.lookup_symbol("x").type_info is None
    assert all(node.has_extension_param("inferred_type") for node in ir_module.walk())


def test_a_shared_node_is_visited_once_under_its_first_context(engine):
    shared = IRExprStmt(IRName("v"))
    func = IRFunctionNode("f", [], [shared], source_line=1)
    ir_module = IRModule([func, shared, IRExprStmt(IRConstant(1))], name="m")
    compiler_pass = HintfillPass()
    compiler_pass.run(ir_module, PassContext())
    nodes = engine.nodes()
    assert nodes.count(shared) == 1 and nodes.count(shared.expr) == 1
    context = engine.calls[nodes.index(shared)][1]
    assert context.current_function is func
    assert compiler_pass.processed_nodes == {id(node) for node in nodes}


def test_a_shared_function_is_checked_once():
    func = IRFunctionNode("f", [IRParameter("a")], [IRExprStmt(IRName("a"))], source_line=1)
    assert messages_of(IRModule([func, func], name="m")) == [param("f", "a", 1), ret("f", 1)]


def test_equal_distinct_nodes_are_two_entries(engine):
    from zarn.ir import IRGroupNode
    first, second = IRGroupNode("g"), IRGroupNode("g")
    assert first == second
    HintfillPass().run(IRModule([first, second], name="m"), PassContext())
    assert [id(node) for node in engine.nodes()[1:]] == [id(first), id(second)]


class RecordingContext(InferenceContext):
    """Keeps the keywords each context was made with, in their order."""

    made = []

    def __init__(self, **keywords):
        super().__init__(**keywords)
        self.keywords = list(keywords)
        RecordingContext.made.append(self)


@pytest.fixture
def contexts(monkeypatch, engine):
    RecordingContext.made = []
    monkeypatch.setattr(hintfill, "InferenceContext", RecordingContext)
    return RecordingContext.made


NESTED = """\
class C:
    def m(self):
        def inner():
            return 1
        return inner
def f():
    pass
"""


def test_root_and_derived_contexts(contexts, engine):
    compiler = object()
    ir_module = module_of(NESTED)
    compiler_pass = HintfillPass()
    compiler_pass.run(ir_module, PassContext(compiler))
    root, method, inner, function = contexts
    assert root.keywords == ["mode", "compiler"]
    assert (root.mode, root.compiler, root.current_function) == (InferenceMode.LOCAL, compiler, None)
    seven = ["mode", "error_messages", "current_class_type", "infer_stack", "compiler",
             "expected_type", "current_function"]
    assert [c.keywords for c in (method, inner, function)] == [seven] * 3
    m, g, f = (node for node in ir_module.walk() if isinstance(node, IRFunctionNode))
    assert (method.current_function, inner.current_function, function.current_function) == (m, g, f)
    for derived in (method, inner, function):
        assert derived.error_messages is root.error_messages
        assert derived.compiler is compiler and derived.mode is InferenceMode.LOCAL
        assert derived.expected_type is None and derived.current_class_type is None
    assert inner.infer_stack is not method.infer_stack and method.infer_stack is not root.infer_stack
    by_node = {id(node): context for node, context in engine.calls}
    assert by_node[id(m)] is method and by_node[id(m.body.statements[1])] is method
    assert by_node[id(g.body)] is inner and by_node[id(ir_module.nodes[0])] is root
    assert compiler_pass.inference_context is root


def test_derived_context_copies_the_stack_and_keeps_the_class_type(contexts, engine):
    compiler_pass = HintfillPass()
    outer = InferenceContext(mode=InferenceMode.LOCAL, compiler="c", current_class_type="K",
                             infer_stack=["frame"])
    compiler_pass.inference_context = outer
    func = module_of("def f():\n    return 1\n").nodes[0]
    compiler_pass._infer_types(func)
    (derived,) = contexts
    assert derived.infer_stack == ["frame"] and derived.infer_stack is not outer.infer_stack
    assert (derived.current_class_type, derived.compiler, derived.error_messages) == (
        "K", "c", outer.error_messages)
    assert compiler_pass.inference_context is outer


def test_derived_context_without_an_outer_one(contexts, engine):
    compiler_pass = HintfillPass()
    func = module_of("def f():\n    return 1\n").nodes[0]
    compiler_pass._infer_types(func)
    (derived,) = contexts
    assert (derived.mode, derived.error_messages, derived.current_class_type, derived.infer_stack,
            derived.compiler, derived.expected_type, derived.current_function) == (
        InferenceMode.LOCAL, [], None, [], None, None, func)
    assert engine.nodes() == list(func.walk())
    assert compiler_pass.inference_context is None


def test_no_context_no_inference(engine):
    compiler_pass = HintfillPass()
    node = IRConstant(1)
    compiler_pass._infer_node_type(node)
    assert engine.calls == [] and not node.has_extension_param("inferred_type")


class Boom(Exception):
    pass


def test_state_after_a_failing_run(monkeypatch):
    ir_module = module_of("def f():\n    def g():\n        return boom\n    return 1\ny = 2\n")

    def exploding(node, context):
        if isinstance(node, IRName) and node.id == "boom":
            raise Boom
        return None

    monkeypatch.setattr(hintfill, "infer_type", exploding)
    compiler_pass = HintfillPass(STRICT)
    with pytest.raises(Boom):
        compiler_pass.run(ir_module, PassContext())
    g = next(node for node in ir_module.walk() if isinstance(node, IRFunctionNode) and node.name == "g")
    assert compiler_pass.inference_context.current_function is g
    assert compiler_pass.type_errors == [ret("f", 1), ret("g", 2)]
    visited = len(compiler_pass.processed_nodes)
    assert id(g) in compiler_pass.processed_nodes and id(ir_module.nodes[1]) not in compiler_pass.processed_nodes
    assert not ir_module.nodes[1].has_extension_param("inferred_type")
    # The next run starts afresh.
    monkeypatch.setattr(hintfill, "infer_type", lambda node, context: None)
    with pytest.raises(StrictTypingError):
        compiler_pass.run(ir_module, PassContext())
    assert compiler_pass.inference_context.current_function is None
    assert len(compiler_pass.processed_nodes) > visited


@pytest.mark.parametrize("strict, messages", [
    (False, [ret("f", 2), var("b", 4)]),
    (True, [var("a", 1)]),
])
def test_strict_typing_is_read_at_every_node(monkeypatch, strict, messages):
    # Turned over while the function node is inferred: its own check already
    # follows the new value.
    compiler_pass = HintfillPass({"strict_typing": strict})

    def turning(node, context):
        if isinstance(node, IRFunctionNode):
            compiler_pass.strict_typing = not strict

    monkeypatch.setattr(hintfill, "infer_type", turning)
    try:
        compiler_pass.run(module_of("a = 1\ndef f():\n    return 1\nb = 2\n"), PassContext())
    except StrictTypingError:
        pass
    assert compiler_pass.type_errors == messages


def test_second_run_infers_only_annotated_assignments_again(engine):
    ir_module = module_of("x: int = 1\ny = 2\n")
    compiler_pass = HintfillPass()
    compiler_pass.run(ir_module, PassContext())
    first = len(engine.calls)
    engine.calls.clear()
    compiler_pass.run(ir_module, PassContext())
    assert engine.nodes() == [ir_module.nodes[0]] and first == len(list(ir_module.walk()))


def test_an_earlier_value_stays(engine):
    ir_module = module_of("x: int = 1\ny = 2\n")
    annotated, plain = ir_module.nodes
    earlier = TypeInfo("earlier")
    annotated.set_extension_param("inferred_type", earlier)
    plain.set_extension_param("inferred_type", earlier)
    engine.answers = {"IRAssign": TypeInfo("new")}
    HintfillPass().run(ir_module, PassContext())
    assert annotated in engine.nodes() and plain not in engine.nodes()
    assert annotated.get_extension_param("inferred_type") is earlier
    assert plain.get_extension_param("inferred_type") is earlier


def test_annotated_assignment_hands_its_new_type_to_the_symbol(engine):
    assign = IRAssign([IRConstant(0)], IRConstant(1), annotation=IRName("int"))
    assign.name = "x"
    ir_module = IRModule([assign], name="m")
    from zarn.types.symbol_meta import Symbol, SymbolKind
    symbol = ir_module.symbol_table.define(Symbol("x", SymbolKind.VARIABLE))
    assign.set_extension_param("inferred_type", "earlier")
    engine.answers = {"IRAssign": TypeInfo("int")}
    HintfillPass().run(ir_module, PassContext())
    assert assign.get_extension_param("inferred_type") == "earlier"
    assert symbol.type_info == TypeInfo("int")


def test_a_stored_none_counts_as_inferred(engine):
    ir_module = module_of("y = 2\n")
    for node in ir_module.walk():
        node.set_extension_param("inferred_type", None)
    HintfillPass().run(ir_module, PassContext())
    assert engine.calls == []


class Looked(IRExprStmt):
    """An expression statement that remembers the names it was asked to look up."""

    def lookup_symbol(self, name, *args, **kwargs):
        self.looked.append(name)
        return super().lookup_symbol(name, *args, **kwargs)


@pytest.mark.parametrize("name, looked", [(None, []), ("", []), ("unbound", ["unbound"])])
def test_a_name_is_looked_up_only_when_true(engine, name, looked):
    node = Looked(IRConstant(1))
    node.name, node.looked = name, []
    engine.answers = {"Looked": TypeInfo("int")}
    HintfillPass().run(IRModule([node], name="m"), PassContext())
    assert node.get_extension_param("inferred_type") == TypeInfo("int")
    assert node.looked == looked


@pytest.mark.parametrize("source, stored, expected", [
    ("x: int = 1", True, True), ("x = 1", True, False), ("x = 1", False, True),
    ("f()", True, False), ("f()", False, True),
])
def test_should_infer_type(source, stored, expected):
    node = module_of(source).nodes[0]
    if stored:
        node.set_extension_param("inferred_type", None)
    assert HintfillPass()._should_infer_type(node) is expected


# Import resolution.

class Compiler:
    def __init__(self, engine=None):
        self.resolved = []
        self.engine = engine

    def resolve_import(self, import_node):
        # With how many nodes the engine had seen when this import was resolved.
        self.resolved.append((import_node, len(self.engine.calls) if self.engine else None))
        return "ignored"


def test_only_top_level_imports_are_resolved_before_the_walk(engine):
    ir_module = module_of("import a\nif c:\n    import b\ndef f():\n    import d\nfrom e import g\n")
    compiler = Compiler(engine)
    HintfillPass().run(ir_module, PassContext(compiler))
    top = [node for node in ir_module.nodes if isinstance(node, IRImportNode)]
    assert compiler.resolved == [(top[0], 0), (top[1], 0)]
    assert engine.calls[0][1].compiler is compiler


def test_empty_module_is_inferred_and_resolves_nothing(engine):
    ir_module = IRModule(name="m")
    compiler = Compiler()
    assert HintfillPass().run(ir_module, PassContext(compiler)) is ir_module
    assert engine.nodes() == [ir_module] and compiler.resolved == []


def test_errors_of_the_outside_services_propagate(engine):
    class Failing:
        def resolve_import(self, import_node):
            raise Boom

    with pytest.raises(Boom):
        HintfillPass().run(module_of("import a\n"), PassContext(Failing()))
    assert engine.calls == []


# The pass with the real engine.

def test_types_reach_nodes_symbols_and_the_coroutine_segments():
    from zarn.analysis.pausemap import PausemapAnalyzer
    from zarn.manager import PassManager
    from zarn.passes.bindcheck import BindcheckPass

    ir_module = module_of("""\
        async def fetch(n: int) -> bytes:
            return b""
        async def work(n):
            data = await fetch(n)
            size = len(data) * 2
            return size
    """)
    PassManager([HintfillPass, BindcheckPass]).run(ir_module)
    fetch, work = ir_module.nodes
    data, size = work.body.statements[:2]
    assert data.value.get_extension_param("inferred_type") == TypeInfo("bytes")
    assert size.get_extension_param("inferred_type") == TypeInfo("int")
    assert size.lookup_symbol("size").type_info == TypeInfo("int")
    assert str(fetch.get_extension_param("inferred_type")) == "Callable[list[int], Awaitable[bytes]]"
    first = PausemapAnalyzer().analyze(work).segments[0]
    assert (first.await_result_var, first.await_result_type) == ("data", TypeInfo("bytes"))


def test_repeated_runs_leave_nothing_behind(monkeypatch):
    import gc
    import tracemalloc

    ir_module = module_of("import os\nx = 1\nclass C:\n    def m(self, a):\n        return [a, boom]\n")
    real = hintfill.infer_type

    def sometimes_failing(node, context):
        if failing and isinstance(node, IRName) and node.id == "boom":
            raise Boom
        return real(node, context)

    monkeypatch.setattr(hintfill, "infer_type", sometimes_failing)
    compiler_pass = HintfillPass(STRICT)

    def runs(count):
        nonlocal failing
        for i in range(count):
            failing = i % 2 == 0
            for node in ir_module.walk():
                node.extension_params.pop("inferred_type", None)
            with pytest.raises((StrictTypingError, Boom)):
                compiler_pass.run(ir_module, PassContext())

    failing = False
    runs(100)
    gc.collect()
    tracemalloc.start()
    try:
        objects, memory = len(gc.get_objects()), tracemalloc.get_traced_memory()[0]
        runs(2000)
        gc.collect()
        assert len(gc.get_objects()) <= objects
        assert tracemalloc.get_traced_memory()[0] - memory < 64 * 1024
    finally:
        tracemalloc.stop()
