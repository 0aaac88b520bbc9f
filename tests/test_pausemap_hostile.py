"""The coroutine state analysis under hostile records and extreme input.

Whatever Python code the records meet, and however large or deep the
function, the analysis ends in a Python exception or a correct result: it
never takes the interpreter down, never hangs and never walks a function
quadratically.  Reproducers that could crash or hang run in a child
interpreter (with the debug allocator, which turns a use after free into a
crash, and with a timeout).
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
import textwrap

import pytest

from pausemap_fixtures import analyze, async_func, ids, pm, seg, var_def
from zarn.ir import (
    IRAwait,
    IRCall,
    IRConstant,
    IRExprStmt,
    IRName,
    IRStmtBlock,
    IRTryExcept,
)

# ----------------------------------------------------------------------------
# Helpers

CHILD_PRELUDE = """
import zarn.analysis.pausemap as pm
from zarn.ir import IRName, IRStmtBlock
from zarn.types.symbol_meta import Symbol, SymbolKind

def segment(i):
    return pm.Segment.create(i, IRStmtBlock(), 0, 0, None)

def var(name, decl=False):
    node = IRName("n", "store")
    return pm.VarDefinition(var_name=name, segment=None, node=node, is_declaration=decl,
                            symbo=Symbol("n", SymbolKind.VARIABLE, ir_node=node))
"""


def run_child(code, *, timeout=60, prelude=True):
    """Runs code (after the helpers of CHILD_PRELUDE) in a child interpreter
    with the debug allocator, unless the allocator is chosen already; its stdout."""
    code = (CHILD_PRELUDE if prelude else "") + textwrap.dedent(code)
    env = dict(os.environ)
    env.setdefault("PYTHONMALLOC", "debug")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True,
                            text=True, timeout=timeout, env=env)
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stderr[-3000:]}"
    return result.stdout.strip()


def summary(info):
    """Everything an analysis leaves, by segment id, as plain data."""
    segments = []

    def visit(s):
        segments.append((
            s.segment_id, s.start_stmt_index, s.end_stmt_index, s.has_await,
            None if s.parent is None else s.parent.segment_id,
            None if s.prev_segment is None else s.prev_segment.segment_id,
            ids(s.sub_segments), s.in_loop, s.loop_type, s.try_block_id,
            s.finally_try_block_id,
            [(n, v.segment.segment_id) for n, v in s.variables_defined.items()],
            [(n, v.segment.segment_id) for n, v in s.sub_variables_defined.items()],
            [(n, v.segment.segment_id) for n, v in s.variables_used.items()],
        ))

    for top in info.segments:
        pm.walk_segment(top, visit)
    promotions = [(name, r.promotion_type, [ids(p.segments) for p in r.paths])
                  for name, r in info.variable_promotions.items()]
    return segments, promotions, [t.try_block_id for t in info.try_blocks]


def analyze_phase_by_phase(func):
    """The analysis of func with each promotion phase run through its own method."""
    az = pm.PausemapAnalyzer()
    info = pm.PausemapInfo(global_vars=set(func.get_extension_param("global_vars") or ()))
    az.info = info
    info.segments, _ = az._analyze_segments(func.body, pm.AnalysisContext(info=info))
    az._propagate_variable_definitions(info.segments)
    for s in info.segments:
        az._adjust_variable_definitions(s, info)
    for s in info.segments:
        az._make_variable_promotions(s, info)
    for record in info.variable_promotions.values():
        az._update_promotion_type(record)
    return info


# ----------------------------------------------------------------------------
# References: Python code run by a comparison, a truth test or a dict lookup
# may drop the object being compared or the dict being searched.

REFERENCE_CASES = {
    "promotion-path-cleared-by-a-truth-test": ("""
        p = pm.VariablePath()
        class B:
            def __bool__(self):
                p.segments.clear()
                return False
        s = [segment(i) for i in range(3)]
        s[1].has_await = B()
        p.segments = s
        print(pm.PausemapAnalyzer()._determine_promotion_type(p))
        """, "header"),
    "promotion-type-replaced-by-its-comparison": ("""
        info = pm.PausemapInfo()
        rec = pm.VariablePromotionInfo(variable_name="v", promotion_type="")
        class P:
            def __eq__(self, other):
                rec.promotion_type = ""
                return NotImplemented
        rec.promotion_type = P()
        info.variable_promotions = {"v": rec}
        print(info.get_member_variables(), info.get_header_variables())
        """, "[] []"),
    "frame-type-replaced-by-its-comparison": ("""
        ctx = pm.AnalysisContext()
        frame = pm.ControlFlowFrame(frame_type="loop", node=IRName("n"))
        class P:
            def __eq__(self, other):
                frame.frame_type = "loop"
                return NotImplemented
        frame.frame_type = P()
        ctx.control_flow_stack = [frame]
        print(ctx.current_loop_frame(), ctx.current_try_frame() is None)
        """, "None True"),
    # The dict replaced by the hook is freed and its memory taken by a new
    # dict (the bystander): a lookup that went on in it would hit the bystander.
    "use-map-replaced-while-a-definition-displaces-a-use": ("""
        s = segment(0)
        bystander = []
        class K:
            def __hash__(self):
                return hash("v")
            def __eq__(self, other):
                if not bystander:
                    s.variables_used = {}
                    bystander.append({"v": "bystander"})
                return True
        s.variables_used = {"v": var("v")}
        d = var(K(), decl=True)
        s.add_variable_defined(d)
        print(list(s.variables_defined.values()) == [d], s.variables_used, bystander)
        """, "True {} [{'v': 'bystander'}]"),
    "parameter-store-replaced-while-a-key-is-removed": ("""
        s = segment(0)
        bystander = []
        class K(str):
            def __hash__(self):
                return hash("k")
            def __eq__(self, other):
                if not bystander:
                    s.extension_params = {}
                    bystander.append({"k": "bystander"})
                return True
        s.extension_params = {"k": 1}
        print(s.remove_extension_param(K("z")), bystander)
        """, "1 [{'k': 'bystander'}]"),
    "parameter-store-replaced-while-a-key-is-looked-up": ("""
        s = segment(0)
        bystander = []
        class K(str):
            def __hash__(self):
                return hash("k")
            def __eq__(self, other):
                if not bystander:
                    s.extension_params = {}
                    bystander.append({"q": "bystander"})
                return True
        s.extension_params = {"k": 1}
        print(s.has_extension_param(K("z")))
        """, "True"),
    "definition-map-replaced-during-a-path-search": ("""
        s = segment(0)
        bystander = []
        class K(str):
            def __hash__(self):
                return hash("k")
            def __eq__(self, other):
                if not bystander:
                    s.variables_defined = {}
                    bystander.append({"q": "bystander"})
                return True
        s.variables_defined = {"k": var("k", decl=True)}
        path = pm.PausemapAnalyzer()._find_variable_path(K("z"), s)
        print([p.segment_id for p in path.segments])
        """, "[0]"),
    "definition-map-replaced-during-hoisting": ("""
        s, holder = segment(1), segment(0)
        s.parent = holder
        bystander = []
        class K(str):
            def __hash__(self):
                return hash("k")
            def __eq__(self, other):
                if not bystander:
                    s.variables_defined = {}
                    bystander.append({"q": "bystander"})
                return True
        inner = segment(2)
        holder.sub_variables_defined = {"k": var("k", decl=True)}
        holder.sub_variables_defined["k"].segment = inner
        inner.variables_defined = {"k": holder.sub_variables_defined["k"]}
        s.variables_defined = {"k": var("k", decl=True)}
        pm.PausemapAnalyzer()._adjust_variable_definition(K("z"), s)
        print(list(holder.variables_defined), list(inner.variables_defined))
        """, "[] ['k']"),
}


@pytest.mark.parametrize("code, expected", REFERENCE_CASES.values(), ids=REFERENCE_CASES.keys())
def test_python_code_run_by_the_analysis_cannot_free_what_it_reads(code, expected):
    assert run_child(code) == expected


# ----------------------------------------------------------------------------
# Arithmetic: Python integers have no bound, and neither have the numbers
# that the analysis reads from its records.

HUGE = [2**63 - 1, 2**63, -2**63, 2**64 + 5]


@pytest.mark.parametrize("start", HUGE)
@pytest.mark.parametrize("counter, method", [
    ("segment_id_counter", "_new_segment_id"),
    ("try_block_id_counter", "_new_try_block_id"),
])
def test_id_counters_count_exactly(counter, method, start):
    az = pm.PausemapAnalyzer()
    setattr(az, counter, start)
    assert [getattr(az, method)() for _ in range(2)] == [start, start + 1]
    assert getattr(az, counter) == start + 2


@pytest.mark.parametrize("end", [-2**63, -2**63 + 1, 2**63, 2**64])
def test_last_statement_far_outside_the_block(end):
    s = seg(0, IRStmtBlock([IRExprStmt(IRConstant(1))]), 0, end)
    with pytest.raises(IndexError):
        s.get_last_statement()


MIXED = """
    async def f(xs):
        total = 0
        if total:
            await g()
        else:
            total = 1
        for x in xs:
            try:
                item = await g(x)
            except ValueError:
                item = 0
            finally:
                total = total + 1
        await g(total)
        return item
"""


@pytest.mark.parametrize("start", [2**63 - 3, -2**63, 2**65])
def test_analysis_numbers_from_any_counter(start):
    base = pm.PausemapAnalyzer()
    shifted = pm.PausemapAnalyzer()
    shifted.segment_id_counter = shifted.try_block_id_counter = start
    info, _ = analyze(MIXED, analyzer=base)
    moved, _ = analyze(MIXED, analyzer=shifted)
    plus = lambda i: None if i is None else i + start  # noqa: E731
    expected = [
        (plus(i), a, b, aw, plus(par), plus(prev), [plus(k) for k in subs], lp, lt, plus(t),
         plus(ft), [(n, plus(k)) for n, k in d], [(n, plus(k)) for n, k in sd],
         [(n, plus(k)) for n, k in u])
        for i, a, b, aw, par, prev, subs, lp, lt, t, ft, d, sd, u in summary(info)[0]]
    assert summary(moved)[0] == expected
    assert [r.promotion_type for r in moved.variable_promotions.values()] == \
        [r.promotion_type for r in info.variable_promotions.values()]


@pytest.mark.parametrize("base", [0, 2**64, -2**64])
def test_hoisting_compares_any_segment_ids(base):
    holder, inner, after = seg(base, has_await=True), seg(base + 1), seg(base + 2)
    holder.add_sub_segment(inner)
    inner.add_variable_defined(var_def("x", decl=True))
    after.set_prev_segment(holder)
    after.add_variable_use(var_def("x"))
    info = pm.PausemapInfo(segments=[holder, after])
    pm.PausemapAnalyzer()._analyze_variable_promotions(None, info)
    assert list(holder.variables_defined) == ["x"]
    assert list(inner.variables_used) == ["x"]
    assert [ids(p.segments) for p in info.variable_promotions["x"].paths] == \
        [[base], [base, base + 1], [base, base + 2]]


def test_try_segment_after_the_last_representable_index():
    body = IRStmtBlock([IRExprStmt(IRAwait(IRCall(IRName("g"), [])))])
    stmt = IRTryExcept(body, finalbody=IRStmtBlock([IRExprStmt(IRConstant(1))]))
    block = IRStmtBlock([stmt])
    current = seg(0, block, 0, 2**63 - 1)
    info = pm.PausemapInfo()
    ctx = pm.AnalysisContext(info=info, statement_block=block, current_stmt=stmt,
                             current_segment=current)
    az = pm.PausemapAnalyzer()
    az.segment_id_counter = 1
    az._handle_try(ctx)
    try_segment = current.sub_segments[0]
    assert (try_segment.start_stmt_index, try_segment.end_stmt_index) == (2**63 - 1, 2**63)


# ----------------------------------------------------------------------------
# Depth: every nesting that the host's own compiler accepts is analysed in
# the main thread; in a thread whose stack is too small for the input, the
# analysis raises RecursionError.


def elif_chain(n, await_in="every"):
    """An if with n branches; an await in every branch, or in the last only."""
    def body(i):
        return "await g()" if await_in == "every" or i == n - 1 else f"g({i})"
    lines = [f"    if x == 0:\n        {body(0)}\n"]
    lines += [f"    elif x == {i}:\n        {body(i)}\n" for i in range(1, n)]
    return "async def f(x):\n" + "".join(lines) + "    return x\n"


def binop_chain(n):
    return f"async def f(a):\n    if a:\n        await g({' + '.join(['a'] * n)})\n    return a\n"


def unary_chain(n):
    return f"async def f(a):\n    b = 1\n    await g({'-' * n}b)\n    return b\n"


def nested_ifs(n):
    lines = ["    " * (i + 1) + f"if a{i % 3}:\n" for i in range(n)]
    return ("async def f(a0, a1, a2):\n" + "".join(lines) + "    " * (n + 1) + "await g()\n"
            "    return a0\n")


def nested_loops(n):
    lines = ["    " * (i + 1) + f"for i{i} in range(a):\n" for i in range(n)]
    return ("async def f(a):\n" + "".join(lines) + "    " * (n + 1) + "await g(i0)\n"
            "    return a\n")


def nested_tries(n):
    lines = ["    " * (i + 1) + "try:\n" for i in range(n)]
    lines.append("    " * (n + 1) + "await g()\n")
    lines += ["    " * (i + 1) + "finally:\n" + "    " * (i + 2) + f"v{i} = {i}\n"
              for i in reversed(range(n))]
    return "async def f():\n" + "".join(lines) + "    return 0\n"


# (maker, a size close to the largest that compile() accepts); the sizes are
# checked against compile() itself.
DEEP = {
    "elif-chain": (elif_chain, 5900),
    "elif-chain-await-in-the-last-branch": (lambda n: elif_chain(n, "last"), 5900),
    "binary-operator-chain": (binop_chain, 9900),
    "unary-operator-chain": (unary_chain, 5900),
    "nested-ifs": (nested_ifs, 98),
    "nested-loops": (nested_loops, 20),
    "nested-tries": (nested_tries, 19),
}


def outline(info):
    """Counts that grow linearly along a chain of nested statements."""
    segments, promotions, tries = summary(info)
    kinds = sorted(kind for _, kind, _ in promotions)
    return len(segments), sum(len(s[6]) for s in segments), len(promotions), kinds.count("member"), \
        kinds.count("header"), len(tries)


@pytest.mark.parametrize("maker, size", DEEP.values(), ids=DEEP.keys())
def test_deepest_source_that_compiles_is_analysed_in_the_main_thread(maker, size):
    compile(maker(size), "<deep>", "exec")
    small = [outline(analyze(maker(n), mark=True)[0]) for n in (5, 6)]
    info, _ = analyze(maker(size))
    step = [b - a for a, b in zip(*small)]
    assert outline(info) == tuple(a + (size - 5) * d for a, d in zip(small[0], step))


def test_nested_statements_are_scanned_for_awaits_once(monkeypatch):
    """Every branch of an elif chain is scanned by the handler of each
    statement around it; the scan of a block is not repeated."""
    from zarn.ir import IRGenericNode, IRNode

    calls = 0
    for cls in (IRNode, IRGenericNode):
        def counting(self, _original=cls.get_child_nodes):
            nonlocal calls
            calls += 1
            return _original(self)
        monkeypatch.setattr(cls, "get_child_nodes", counting)

    def scans(n):
        nonlocal calls
        func = async_func(elif_chain(n, "last"))
        calls = 0
        pm.PausemapAnalyzer().analyze(func)
        return calls

    small, large = scans(100), scans(800)
    assert large < 10 * small, (small, large)


# The source is parsed in the main thread: the host's own parser needs a
# large stack for it.
_THREAD_SCRIPT = """
import sys, threading
sys.path.insert(0, {here!r})
from pausemap_fixtures import async_func, pm
from test_pausemap_hostile import DEEP
maker, size = DEEP[{shape!r}]
func = async_func(maker(size))
outcome = []
def run():
    try:
        pm.PausemapAnalyzer().analyze(func)
        outcome.append("ok")
    except RecursionError:
        outcome.append("RecursionError")
threading.stack_size({stack})
t = threading.Thread(target=run)
t.start()
t.join()
print(outcome[0])
"""


@pytest.mark.parametrize("stack", [256 << 10, 1 << 20, 4 << 20], ids=["256KiB", "1MiB", "4MiB"])
@pytest.mark.parametrize("shape", ["elif-chain", "binary-operator-chain"])
def test_small_thread_stack_ends_in_recursion_error(shape, stack):
    code = _THREAD_SCRIPT.format(here=os.path.dirname(__file__), shape=shape, stack=stack)
    assert run_child(code, timeout=120, prelude=False) in ("ok", "RecursionError")


def test_deep_hand_made_segment_tree_never_crashes():
    out = run_child("""
        import threading
        top = node = segment(0)
        for i in range(1, 300_000):
            child = segment(i)
            node.sub_segments = [child]
            child.parent = node
            node = child
        def run(results):
            for call in (lambda: pm.walk_segment(top, lambda s: None),
                         lambda: pm.PausemapAnalyzer()._propagate_in_loop(top, "for"),
                         lambda: pm.PausemapAnalyzer()._analyze_variable_promotions(
                             None, pm.PausemapInfo(segments=[top]))):
                try:
                    call()
                    results.append("ok")
                except RecursionError:
                    results.append("RecursionError")
        main = []
        run(main)
        threading.stack_size(256 << 10)
        small = []
        t = threading.Thread(target=run, args=(small,))
        t.start()
        t.join()
        print(set(main + small) <= {"ok", "RecursionError"}, len(main + small))
        """)
    assert out == "True 6"


# ----------------------------------------------------------------------------
# Cycles: a walk that meets a segment twice stops with ValueError.

CYCLE_CASES = {
    "prev-is-itself-path": ("""
        s = segment(7)
        s.prev_segment = s
        az._find_variable_path("x", s)
        """, 7),
    "prev-is-itself-hoisting": ("""
        s = segment(7)
        s.prev_segment = s
        az._adjust_variable_definition("x", s)
        """, 7),
    "prev-ring-of-two": ("""
        a, b = segment(3), segment(4)
        a.prev_segment, b.prev_segment = b, a
        az._find_variable_path("x", a)
        """, 3),
    "parent-ring-in-propagation": ("""
        a, b = segment(5), segment(6)
        a.parent, b.parent = b, a
        a.add_variable_defined(var("x", decl=True))
        az._propagate_variable_definitions([a])
        """, 5),
    "own-sub-segment-walk": ("""
        a = segment(2)
        a.sub_segments = [a]
        pm.walk_segment(a, lambda s: None)
        """, 2),
    "own-sub-segment-loop-state": ("""
        a = segment(2)
        a.sub_segments = [a]
        az._propagate_in_loop(a, "for")
        """, 2),
    "own-sub-segment-try-state": ("""
        a = segment(2)
        a.sub_segments = [a]
        az._propagate_try_info(a, 0, False)
        """, 2),
    "shared-sub-segment-in-the-driver": ("""
        a, b = segment(1), segment(2)
        a.sub_segments = [b, b]
        az._analyze_variable_promotions(None, pm.PausemapInfo(segments=[a]))
        """, 2),
    "doubling-tree-of-a-hundred-levels": ("""
        nodes = [segment(i) for i in range(100)]
        for upper, lower in zip(nodes, nodes[1:]):
            upper.sub_segments = [lower, lower]
        pm.walk_segment(nodes[0], lambda s: None)
        """, 99),
    "cycle-in-the-driver": ("""
        a, b = segment(8), segment(9)
        b.prev_segment, a.prev_segment = a, b
        b.add_variable_use(var("y"))
        az._analyze_variable_promotions(None, pm.PausemapInfo(segments=[a, b]))
        """, None),
}


@pytest.mark.parametrize("code, named", CYCLE_CASES.values(), ids=CYCLE_CASES.keys())
def test_walk_meeting_a_segment_twice_raises_value_error(code, named):
    out = run_child("az = pm.PausemapAnalyzer()\ntry:\n" +
                    textwrap.indent(textwrap.dedent(code), "    ") +
                    "    print('no error')\nexcept ValueError as e:\n    print('ValueError', e)\n",
                    timeout=30)
    assert out.startswith("ValueError"), out
    if named is not None:
        assert f"segment {named} " in out, out


# ----------------------------------------------------------------------------
# Linear walks: names that no segment defines, or that their uses cannot
# reach, cost no walk back to the start of the function per use.


class CountingName(str):
    """A name that counts the dict and set lookups made with it."""

    lookups = 0

    def __hash__(self):
        CountingName.lookups += 1
        return str.__hash__(self)

    __eq__ = str.__eq__


# Workloads of the benchmark, one repeating unit each: a module global read
# after each await, a for-each variable read after each await before its loop
# comes, and a mix of for-each, while, try and if around awaits.
LINEAR_SHAPES = {
    "global-after-each-await": ("LIMIT = 10\n", "    await tick()\n    a{i} = LIMIT + {i}\n", r"LIMIT"),
    "for-each-variable-after-each-await": (
        "", "    await tick()\n    a{i} = item + {i}\n", r"item"),
    "mix": ("LIMIT = 10\n", """\
    for k{i} in items:
        await tick()
        a{i} = k{i} + LIMIT
    while a{i} > LIMIT:
        a{i} = a{i} - k{i}
        await tick()
    try:
        b{i} = await fetch(k{i})
    except ValueError:
        b{i} = LIMIT
    if b{i} > k{i}:
        await tick()
        b{i} = k{i}
""", r"k\d+"),
}


def linear_shape(shape, units):
    prelude, unit, _ = LINEAR_SHAPES[shape]
    body = "".join(unit.format(i=i) for i in range(units))
    return (f"{prelude}async def f(fetch, tick, items):\n"
            f"{body}    for item in items:\n        pass\n    return 0\n")


@pytest.mark.parametrize("shape", LINEAR_SHAPES)
def test_walks_for_an_unreachable_name_are_linear(shape):
    counted = LINEAR_SHAPES[shape][2]

    def lookups(units):
        func = async_func(linear_shape(shape, units))
        for node in func.walk():
            if isinstance(node, IRName) and re.fullmatch(counted, node.id):
                node.id = CountingName(node.id)
        CountingName.lookups = 0
        pm.PausemapAnalyzer().analyze(func)
        return CountingName.lookups

    small, large = lookups(50), lookups(400)
    assert large < 10 * small, (small, large)


@pytest.mark.parametrize("shape", LINEAR_SHAPES)
def test_fast_walks_give_the_results_of_the_plain_phases(shape):
    src = linear_shape(shape, 12)
    assert summary(analyze(src)[0]) == summary(analyze_phase_by_phase(async_func(src)))


@pytest.mark.parametrize("src", [MIXED, elif_chain(30, "last"), nested_loops(4), nested_tries(3)],
                         ids=["mixed", "elif-chain", "nested-loops", "nested-tries"])
def test_fast_walks_give_the_results_of_the_plain_phases_on_nested_code(src):
    assert summary(analyze(src)[0]) == summary(analyze_phase_by_phase(async_func(src)))
