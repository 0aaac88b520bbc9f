"""Values that cross a suspension wherever it stands: awaits inside expressions,
conditions and iterables, in with and match bodies, async for steps, async
with entry and exit and yields, bound by any binding form, or carried to a
loop's next iteration past a binding that may be skipped.

Each source names the variables it is about; a value read after a suspension
that follows its binding must come out "member", and the same source without
the crossing keeps the class it had before (or "local" for a binding form that
used to be left out).
"""

from __future__ import annotations

import ast
import asyncio
import os
import symtable
import textwrap

import pytest

from check_suspensions import Report, _function_tables, check_source, crossing_variables, python_files
from pausemap_fixtures import analyze, async_func, find_function, pm, shapes
from zarn.frontend import parse
from zarn.manager import PassManager

M, H, L, MISSING = "member", "header", "local", "missing"


def classes(src):
    info, _ = analyze(src)
    return {name: rec.promotion_type for name, rec in info.variable_promotions.items()}


def class_of(found, name):
    return found.get(name, MISSING)


CROSSING = {
    # -- awaits inside a statement's expression
    "call-argument": ("""
        async def f(k, g):
            y = 1
            z = k(await g())
            return y + z
        """, {"y": M}),
    "operand": ("""
        async def f(g):
            y = 1
            x = 1 + await g()
            return x + y
        """, {"y": M}),
    "returned-after-the-await": ("""
        async def f(g):
            y = 1
            return await g() + y
        """, {"y": M}),
    "if-test": ("""
        async def f(ready):
            y = 1
            if await ready():
                print(y)
        """, {"y": M}),
    "if-test-read-after-the-await": ("""
        async def f(ready):
            y = 1
            if await ready() and y:
                pass
        """, {"y": M}),
    "while-test": ("""
        async def f(more):
            n = 0
            while await more():
                n += 1
            return n
        """, {"n": M}),
    "for-iterable": ("""
        async def f(source):
            base = 1
            for item in await source():
                print(base + item)
        """, {"base": M}),
    "attribute-target-after-the-value": ("""
        async def f(make, g):
            obj = make()
            obj.attr = await g()
        """, {"obj": M}),
    "nested-await-in-the-awaited-call": ("""
        async def f(h, g):
            y = 1
            x = await h(await g(), y)
            return x
        """, {"y": M}),
    "comprehension-with-awaits": ("""
        async def f(xs, g):
            scale = 2
            return [await g(x) * scale for x in xs]
        """, {"scale": M}),
    "last-statement-of-a-branch": ("""
        async def f(c, g):
            y = 1
            if c:
                print(g(await g(), y))
        """, {"y": M}),
    # -- awaits inside with, async with and match bodies
    "async-with-body-await-result": ("""
        async def f(lock, g):
            async with lock:
                x = await g()
            return x
        """, {"x": M}),
    "with-body-then-await": ("""
        async def f(cm, g, h):
            with cm:
                x = await g()
            await h()
            return x
        """, {"x": M}),
    "with-body-crossing": ("""
        async def f(cm, g):
            with cm:
                v = 1
                await g()
                print(v)
        """, {"v": M}),
    "match-case-crossing": ("""
        async def f(cmd, g):
            match cmd:
                case "go":
                    v = 1
                    await g()
                    print(v)
                case _:
                    pass
        """, {"v": M}),
    "match-subject": ("""
        async def f(g):
            y = 1
            match await g():
                case 1:
                    print(y)
        """, {"y": M}),
    "try-body-async-with": ("""
        async def f(lock, g):
            try:
                async with lock:
                    x = await g()
            except OSError:
                return None
            return x
        """, {"x": M}),
    "finally-after-the-body": ("""
        async def f(make, g):
            lock = make()
            try:
                await g()
            finally:
                lock.release()
        """, {"lock": M}),
    # -- binding forms
    "for-target": ("""
        async def f(xs, g):
            for v in xs:
                await g()
                print(v)
        """, {"v": M}),
    "tuple-unpacking": ("""
        async def f(pair, g):
            a, (b, *c) = pair()
            await g()
            return a + b + len(c)
        """, {"a": M, "b": M, "c": M}),
    "awaited-tuple": ("""
        async def f(g, h):
            a, b = await g()
            await h()
            return a, b
        """, {"a": M, "b": M}),
    "multi-target": ("""
        async def f(g):
            a = b = 0
            await g()
            return a + b
        """, {"a": M, "b": M}),
    "with-as": ("""
        async def f(open_, g):
            with open_() as fh:
                await g()
                fh.write(1)
        """, {"fh": M}),
    "async-with-as": ("""
        async def f(lock, g):
            async with lock() as held:
                await g()
                print(held)
        """, {"held": M}),
    "except-as": ("""
        async def f(g, h):
            try:
                await g()
            except OSError as err:
                await h()
                print(err)
        """, {"err": M}),
    "walrus": ("""
        async def f(size, g):
            if (n := size()) > 0:
                await g()
                print(n)
        """, {"n": M}),
    "walrus-read-in-the-same-statement": ("""
        async def f(size, g):
            print((n := size()), await g(), n)
        """, {"n": M}),
    "nested-def-and-class": ("""
        async def f(g):
            def helper():
                return 1
            class Box:
                pass
            await g()
            return helper(), Box()
        """, {"helper": M, "Box": M}),
    "def-default": ("""
        async def f(g):
            y = 1
            await g()
            def helper(a=y):
                return a
            return helper
        """, {"y": M}),
    "loop-else-assignment": ("""
        async def f(xs, g):
            for x in xs:
                pass
            else:
                y = 1
            await g()
            return y
        """, {"y": M}),
    "loop-else-await": ("""
        async def f(xs, g):
            a = 1
            for x in xs:
                pass
            else:
                await g()
                print(a)
        """, {"a": M}),
    "match-capture": ("""
        async def f(p, g):
            match p:
                case (first, second):
                    await g()
                    print(first, second)
        """, {"first": M, "second": M}),
    "except-type-after-the-body": ("""
        async def f(g, pick):
            kinds = pick()
            try:
                await g()
            except kinds:
                pass
        """, {"kinds": M}),
    # -- a binding that a declaration mark does not see comes first
    "augmented-first-binding": ("""
        async def f(xs, g):
            while xs:
                if xs[0]:
                    n += 1
                    await g()
                    print(n)
                else:
                    n = 0
        """, {"n": M}),
    "tuple-then-assignment": ("""
        async def f(pair, g):
            a, b = pair()
            await g()
            b = b + 1
        """, {"b": M}),
    "def-then-rebinding": ("""
        async def f(wrap, g):
            def helper():
                return 1
            await g()
            helper = wrap(helper)
            return helper
        """, {"helper": M}),
    "del-first-in-a-loop": ("""
        async def f(xs, g):
            for x in xs:
                if x:
                    del v
                v = x
                await g()
                print(v)
        """, {"v": M}),
    "awaited-except-type": ("""
        async def f(g, pick):
            x = 1
            try:
                g()
            except await pick():
                print(x)
        """, {"x": M}),
    # -- async with and async for are suspension points
    "before-async-with-read-after": ("""
        async def f(lock):
            a = 1
            async with lock:
                pass
            return a
        """, {"a": M}),
    "before-async-with-read-inside": ("""
        async def f(lock):
            a = 1
            async with lock:
                print(a)
        """, {"a": M}),
    "async-with-body-read-after": ("""
        async def f(lock):
            async with lock:
                b = 1
            return b
        """, {"b": M}),
    "second-async-with-item": ("""
        async def f(lock, make):
            a = make()
            async with lock, a:
                pass
        """, {"a": M}),
    "across-async-for-steps": ("""
        async def f(it):
            prev = None
            async for x in it:
                if prev:
                    print(prev)
                prev = x
        """, {"prev": M}),
    "declared-in-an-async-for-body": ("""
        async def f(it):
            async for x in it:
                if x > 1:
                    print(last)
                last = x
        """, {"last": M}),
    "carried-in-a-loop-with-an-await": ("""
        async def f(c, g):
            while c:
                await g()
                if c > 1:
                    print(last)
                last = c
        """, {"last": M}),
    "async-for-inside-a-branch": ("""
        async def f(c, it):
            a = 1
            if c:
                async for x in it:
                    print(a)
        """, {"a": M}),
    # -- a yield is a suspension point
    "yield-statement": ("""
        async def f(g):
            await g()
            b = 2
            yield
            print(b)
        """, {"b": M}),
    "yield-in-a-branch": ("""
        async def f(g, c):
            await g()
            b = 2
            if c:
                yield b
            print(b)
        """, {"b": M}),
    "yield-in-a-try": ("""
        async def f(g):
            await g()
            b = 2
            try:
                x = yield
            finally:
                print(b)
        """, {"b": M}),
    # -- read on the next iteration past a binding the iteration may skip
    "rebinding-skipped-by-an-if": ("""
        async def f(p, g):
            for c in range(p):
                if c == 0:
                    b = c + 10
                print(b)
                await g(c)
        """, {"b": M}),
    "while-await-before-the-if": ("""
        async def f(c, g):
            while c:
                await g()
                if c > 1:
                    b = c
                print(b)
        """, {"b": M}),
    "rebinding-skipped-by-an-exception": ("""
        async def f(xs, g, h):
            for x in xs:
                try:
                    b = h(x)
                except ValueError:
                    pass
                print(b)
                await g()
        """, {"b": M}),
    "rebinding-in-a-with-that-may-swallow": ("""
        async def f(xs, g, cm):
            for x in xs:
                with cm:
                    b = x
                print(b)
                await g()
        """, {"b": M}),
    "read-before-a-branch-that-binds": ("""
        async def f(xs, g, h):
            for x in xs:
                if h(b):
                    print(x)
                else:
                    b = x
                    await g()
        """, {"b": M}),
    "read-in-the-other-branch": ("""
        async def f(xs, g, h):
            for x in xs:
                if h(x):
                    b = x
                else:
                    print(b)
                    await g()
        """, {"b": M}),
    "bound-in-an-inner-loop-read-in-a-branch": ("""
        async def f(xs, ys, g):
            for x in xs:
                for d in ys:
                    pass
                if x:
                    print(d)
                    await g()
        """, {"d": M}),
    "rebinding-in-a-later-operand": ("""
        async def f(xs, g):
            for x in xs:
                if x and (b := x + 1):
                    pass
                print(b)
                await g()
        """, {"b": M}),
}


NOT_CROSSING = {
    # The same constructs where no suspension lies between binding and read:
    # the class they had before, or "local" for a binding form left out before.
    "call-argument": ("""
        async def f(k, g):
            y = 1
            z = k(g())
            await g()
            return 0
        """, {"y": L, "z": L}),
    "read-before-the-await": ("""
        async def f(g):
            y = 1
            return y + await g()
        """, {"y": L}),
    "awaited-argument-read-first": ("""
        async def f(g):
            y = 1
            x = await g(y)
            return x
        """, {"y": L, "x": L}),
    "if-test-without-await": ("""
        async def f(ready, g):
            y = 1
            if ready():
                print(y)
            await g()
        """, {"y": L}),
    "branch-with-await": ("""
        async def f(c, g):
            base = 10
            if c:
                note = base
                await g(note)
            return 0
        """, {"base": H, "note": L}),
    "with-body-without-await": ("""
        async def f(cm, g):
            with cm:
                v = 1
                print(v)
            await g()
        """, {"v": L}),
    "with-body-first-segment": ("""
        async def f(cm, g):
            y = 1
            with cm:
                print(y)
                await g()
        """, {"y": H}),
    "for-target": ("""
        async def f(xs, g):
            for v in xs:
                print(v)
            await g()
        """, {"v": L}),
    "tuple-unpacking": ("""
        async def f(pair, g):
            a, b = pair()
            print(a, b)
            await g()
        """, {"a": L, "b": L}),
    "with-as": ("""
        async def f(open_, g):
            with open_() as fh:
                fh.write(1)
            await g()
        """, {"fh": L}),
    "except-as": ("""
        async def f(g, h):
            try:
                await g()
            except OSError as err:
                print(err)
        """, {"err": H}),  # a handler merged into one segment is collected by its holder too
    "walrus": ("""
        async def f(size, g):
            if (n := size()) > 0:
                print(n)
            await g()
        """, {"n": L}),
    "nested-def": ("""
        async def f(g):
            def helper():
                return 1
            helper()
            await g()
        """, {"helper": L}),
    "async-with-as": ("""
        async def f(lock):
            async with lock() as held:
                print(held)
        """, {"held": L}),
    "comprehension-variable": ("""
        async def f(xs, g):
            ys = [x for x in xs]
            await g()
        """, {"ys": L, "x": MISSING}),
    "read-before-the-yield": ("""
        async def f(g):
            await g()
            b = 2
            print(b)
            yield
        """, {"b": L}),
    "yield-result-read-after": ("""
        async def f(g):
            await g()
            x = yield
            print(x)
        """, {"x": L}),
    "rebound-on-both-branches": ("""
        async def f(xs, g):
            for x in xs:
                if x:
                    b = 1
                else:
                    b = 2
                print(b)
                await g()
        """, {"b": L}),
    "rebound-before-the-branch": ("""
        async def f(xs, g):
            for x in xs:
                b = 0
                if x:
                    b = 1
                print(b)
                await g()
        """, {"b": L}),
    "rebound-in-the-handler": ("""
        async def f(xs, g, h):
            for x in xs:
                try:
                    b = h(x)
                except ValueError:
                    b = 0
                print(b)
                await g()
        """, {"b": L}),
    "other-branch-leaves-the-iteration": ("""
        async def f(xs, g):
            for x in xs:
                if x:
                    b = 1
                else:
                    continue
                print(b)
                await g()
        """, {"b": L}),
    "read-in-the-binding-branch": ("""
        async def f(xs, g):
            for x in xs:
                if x:
                    b = 1
                    print(b)
                await g()
        """, {"b": L}),
}


# ----------------------------------------------------------------------------
# Through the whole pass set: the data-flow pass hands over every async
# function whose own code suspends.


def pipeline_classes(src):
    """The classes in the "pausemap" the pass set leaves on f; None without one."""
    info = find_function(PassManager().run(parse(textwrap.dedent(src)))).get_extension_param("pausemap")
    return None if info is None else {name: rec.promotion_type for name, rec in info.variable_promotions.items()}


PIPELINE = {
    "async-for": ("""
        async def f(it):
            n = 0
            async for v in it:
                n += v
            return n
        """, {"n": M}, """
        async def f(it):
            n = 0
            for v in it:
                n += v
            return n
        """, None),
    "async-with": ("""
        async def f(cm):
            n = 0
            async with cm:
                n += 1
            return n
        """, {"n": M}, """
        async def f(cm):
            n = 0
            with cm:
                n += 1
            return n
        """, None),
    "async-comprehension": ("""
        async def f(it, k):
            scale = k
            return [v * scale async for v in it]
        """, {"scale": M}, """
        async def f(it, k):
            scale = k
            return [v * scale for v in it]
        """, None),
    "async-generator": ("""
        async def f():
            b = 2
            yield
            print(b)
        """, {"b": M}, """
        async def f():
            b = 2
            print(b)
        """, None),
    "yield-after-an-await": ("""
        async def f(g):
            await g()
            b = 2
            yield
            print(b)
        """, {"b": M}, """
        async def f(g):
            await g()
            b = 2
            print(b)
            yield
        """, {"b": L}),
    "rebinding-skipped": ("""
        async def f(p, g):
            for c in range(p):
                if c == 0:
                    b = c + 10
                print(b)
                await g(c)
        """, {"b": M}, """
        async def f(p, g):
            for c in range(p):
                if c == 0:
                    b = c + 10
                else:
                    b = c
                print(b)
                await g(c)
        """, {"b": L}),
}


@pytest.mark.parametrize("src, expected, plain, plain_expected", PIPELINE.values(), ids=PIPELINE.keys())
def test_through_the_pass_set(src, expected, plain, plain_expected):
    found = pipeline_classes(src)
    assert {name: class_of(found, name) for name in expected} == expected
    plain_found = pipeline_classes(plain)
    if plain_expected is None:
        assert plain_found is None
    else:
        assert {name: class_of(plain_found, name) for name in plain_expected} == plain_expected


@pytest.mark.parametrize("src, expected", CROSSING.values(), ids=CROSSING.keys())
def test_value_crossing_a_suspension_is_member(src, expected):
    found = classes(src)
    assert {name: class_of(found, name) for name in expected} == expected


@pytest.mark.parametrize("src, expected", NOT_CROSSING.values(), ids=NOT_CROSSING.keys())
def test_value_not_crossing_keeps_its_class(src, expected):
    found = classes(src)
    assert {name: class_of(found, name) for name in expected} == expected


@pytest.mark.parametrize("src, expected", [*CROSSING.values(), *NOT_CROSSING.values(),
                                           *((c[0], c[1]) for c in PIPELINE.values()),
                                           *((c[2], c[3] or {}) for c in PIPELINE.values())],
                         ids=[*(f"crossing-{k}" for k in CROSSING), *(f"not-{k}" for k in NOT_CROSSING),
                              *(f"pipeline-{k}" for k in PIPELINE), *(f"pipeline-not-{k}" for k in PIPELINE)])
def test_the_independent_check_agrees(src, expected):
    """The data flow of the checker finds exactly the crossing variables of the
    table, and the analysis classifies every one it finds "member"."""
    src = textwrap.dedent(src)
    func = ast.parse(src).body[0]
    table = _function_tables(symtable.symtable(src, "<t>", "exec"), {})[(func.name, func.lineno)]
    crossing = crossing_variables(func, table)
    assert crossing & set(expected) == {n for n, c in expected.items() if c == M}
    report = check_source(src)
    assert report.findings == []


def test_more_names_than_one_walk_tracks_are_carried_all_the_same():
    names = [f"b{i}" for i in range(70)]
    binds = "".join(f"            {n} = 0\n" for n in names)
    found = classes("async def f(xs, g):\n    for x in xs:\n        if x:\n" + binds +
                    f"        print({', '.join(names)})\n        await g()\n")
    assert {n: class_of(found, n) for n in names} == dict.fromkeys(names, M)


def test_no_value_of_the_asyncio_package_is_lost_across_a_suspension():
    report = Report()
    for filename in python_files([os.path.dirname(asyncio.__file__)]):
        with open(filename, "rb") as f:
            check_source(f.read(), filename, report)
    assert report.analysed > 50 and report.crossing > 50
    assert (report.findings, report.errors) == ([], [])


# ----------------------------------------------------------------------------
# Where the new suspension points cut


T, F = True, False


@pytest.mark.parametrize("src, expected", [
    ("""
     async def f(k, g):
         y = 1
         z = k(await g())
         return y + z
     """, [(0, 0, 2, T, []), (1, 2, 3, F, [])]),
    ("""
     async def f(g):
         y = 1
         return await g()
     """, [(0, 0, 2, T, [])]),
    ("""
     async def f(g):
         y = 1
         return await g() + y
     """, [(0, 0, 2, T, []), (1, 2, 2, F, [])]),
    ("""
     async def f(ready):
         if await ready():
             pass
         return 1
     """, [(0, 0, 1, T, [(1, 0, 1, F, [])]), (2, 1, 2, F, [])]),
    ("""
     async def f(lock):
         async with lock:
             pass
         return 1
     """, [(0, 0, 1, T, [(1, 0, 1, F, [])]), (2, 1, 2, F, [])]),
    ("""
     async def f():
         y = 1
         yield y
         return 2
     """, [(0, 0, 2, T, []), (1, 2, 3, F, [])]),
], ids=["nested-await", "returned-await", "read-after-the-last-await", "if-test", "async-with", "yield"])
def test_segments_at_the_new_suspension_points(src, expected):
    info, _ = analyze(src)
    assert shapes(info.segments) == expected


def test_a_yield_result_is_handed_on_like_an_await_result():
    info, _ = analyze("""
        async def f():
            x = yield 1
            return x
    """)
    first, second = info.segments
    assert (first.has_await, first.await_result_var) == (True, "x")
    assert "x" in second.variables_defined and "x" not in first.variables_defined


def test_with_body_is_a_sub_block():
    info, func = analyze("""
        async def f(cm, g):
            with cm:
                x = await g()
            return x
    """)
    # the body's wrapper, its segment and the closing one that takes x over
    assert shapes(info.segments) == [(0, 0, 1, T, [(1, 0, 1, T, [(2, 0, 1, T, []), (3, 1, 1, F, [])])]),
                                     (4, 1, 2, F, [])]
    with_stmt = func.body.statements[0]
    body = info.segments[0].sub_segments[0]
    assert body.get_extension_param("block_type") == "with_body"
    assert body.get_extension_param("control_flow_node") is with_stmt
    assert with_stmt.body.get_extension_param("has_await") is True


def test_awaited_assignment_inside_a_statement_is_not_parked():
    """Only the statement a segment ends with hands its awaited value on; one
    deeper inside is a plain definition where it stands."""
    func = async_func("""
        async def f(cm, g):
            with cm:
                x = await g()
    """)
    s = pm.Segment()
    pm.PausemapAnalyzer()._collect_variable(func.body.statements[0], s)
    assert s._await_result_var is None and list(s.variables_defined) == ["x"]
