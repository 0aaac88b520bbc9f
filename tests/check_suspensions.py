"""An independent check of the coroutine state analysis.

For every async function, a small data-flow analysis on Python's own syntax
tree finds the local variables whose value may be read after a suspension
that follows its binding; in what the whole pass set leaves on the function
(its "pausemap"), each of them must be "member".  Run it over files or
folders:

    python tests/check_suspensions.py /path/to/lib/python3.13

It prints every variable that crosses a suspension but comes out "local",
"header", missing, or in a function without a "pausemap", and ends with a
summary, which also counts the "member" variables that cross nothing; the
exit status is 1 when any was found.

The data flow is built from the syntax alone, independently of the IR and of
the segment tree.  Each function body becomes a graph of reads, bindings,
deletions and suspensions in evaluation order:

- suspensions: every await and every yield (after its operand), each step
  of an async for (before its target is bound), the entry and exit of every
  item of an async with, each step of an async comprehension;
- an exception may leave any point of a try body (or a with body, whose exit
  may swallow it) for the handlers, the finally part or the code after the
  with; return, break and continue pass through the finally parts and with
  exits they leave;
- the locals are the function's own names that are not parameters (symtable);
  reads inside a lambda, a generator expression or a class body count where
  these are created, reads inside a nested def do not count (closures keep
  their own cells), and its decorators and defaults are read where it stands.

A variable crosses a suspension when, at some suspension, it is live (a read
follows without a new binding in between) and may already be bound.
"""

from __future__ import annotations

import ast
import os
import sys
import symtable
from dataclasses import dataclass, field

# ----------------------------------------------------------------------------
# The graph


class _Graph:
    """Instructions with their successors; the frontier is the set of
    instructions that flow into the next one emitted."""

    def __init__(self):
        self.reads: list[int] = []  # per instruction: bit set of variables read
        self.binds: list[int] = []  # bound (a new value)
        self.kills: list[int] = []  # deleted
        self.suspends: list[bool] = []
        self.succ: list[set[int]] = []
        self.frontier: set[int] = set()

    def node(self, reads=0, binds=0, kills=0, suspend=False, link=True):
        n = len(self.succ)
        self.reads.append(reads)
        self.binds.append(binds)
        self.kills.append(kills)
        self.suspends.append(suspend)
        self.succ.append(set())
        if link:
            for p in self.frontier:
                self.succ[p].add(n)
            self.frontier = {n}
        return n

    def junction(self):
        """An empty instruction that later edges can point at."""
        return self.node(link=False)

    def flow_to(self, target, sources=None):
        for p in self.frontier if sources is None else sources:
            self.succ[p].add(target)

    def crossing(self):
        """Bit set of the variables live after a suspension at which they may be bound."""
        n = len(self.succ)
        pred = [[] for _ in range(n)]
        for a, targets in enumerate(self.succ):
            for b in targets:
                pred[b].append(a)
        live_in = [0] * n
        work = list(range(n))
        queued = [True] * n
        while work:
            a = work.pop()
            queued[a] = False
            out = 0
            for b in self.succ[a]:
                out |= live_in[b]
            new = self.reads[a] | (out & ~(self.binds[a] | self.kills[a]))
            if new != live_in[a]:
                live_in[a] = new
                for p in pred[a]:
                    if not queued[p]:
                        queued[p] = True
                        work.append(p)
        bound_out = [0] * n
        work = list(range(n))
        queued = [True] * n
        while work:
            a = work.pop()
            queued[a] = False
            inn = 0
            for p in pred[a]:
                inn |= bound_out[p]
            new = (inn & ~self.kills[a]) | self.binds[a]
            if new != bound_out[a]:
                bound_out[a] = new
                for b in self.succ[a]:
                    if not queued[b]:
                        queued[b] = True
                        work.append(b)
        result = 0
        for a in range(n):
            if not self.suspends[a]:
                continue
            out = 0
            for b in self.succ[a]:
                out |= live_in[b]
            inn = 0
            for p in pred[a]:
                inn |= bound_out[p]
            result |= out & inn
        return result


@dataclass
class _Frame:
    """A statement that jumps and exceptions leave through."""

    kind: str  # "loop", "try" (handlers), "finally", "with"
    head: int = -1  # loop: where continue goes
    exits: set[int] = field(default_factory=set)  # loop: break sources
    entry: int = -1  # try: handler entry; finally/with: the cleanup's entry
    # finally/with: where control goes after the cleanup, besides straight on
    onward: set[str] = field(default_factory=set)


# ----------------------------------------------------------------------------
# Building the graph of one function


class _Builder:
    def __init__(self, func: ast.AsyncFunctionDef, local_names: list[str]):
        self.g = _Graph()
        self.index = {name: i for i, name in enumerate(local_names)}
        self.frames: list[_Frame] = []
        self.shadowed: list[set[str]] = []  # names of the comprehensions and lambdas entered
        self.exit = -1
        self.func = func

    # Bits.

    def bit(self, name):
        if any(name in s for s in self.shadowed):
            return 0
        i = self.index.get(name)
        return 0 if i is None else 1 << i

    def read(self, name):
        b = self.bit(name)
        if b:
            self.g.node(reads=b)

    def bind(self, name):
        b = self.bit(name)
        if b:
            self.g.node(binds=b)

    def suspend(self):
        self.g.node(suspend=True)

    # Exceptions: every instruction inside a try, finally or with can leave
    # for its cleanup; recorded by the first id, patched when the frame closes.

    def build(self):
        g = self.g
        start = g.node()
        g.frontier = {start}
        self.exit = g.junction()
        self.block(self.func.body)
        g.flow_to(self.exit)
        g.frontier = set()
        return g

    def raise_edges(self, first, target):
        """Edges from every instruction emitted since ``first`` to ``target``."""
        for n in range(first, len(self.g.succ)):
            if n != target:
                self.g.succ[n].add(target)

    # Jumps.

    def jump(self, kind):
        """return / break / continue: through the cleanups they leave."""
        g = self.g
        frontier = g.frontier
        for frame in reversed(self.frames):
            if frame.kind in ("finally", "with"):
                g.flow_to(frame.entry, frontier)
                frame.onward.add(kind)
                g.frontier = set()
                return
            if frame.kind == "loop" and kind in ("break", "continue"):
                if kind == "break":
                    frame.exits |= frontier
                else:
                    g.flow_to(frame.head, frontier)
                g.frontier = set()
                return
        if kind == "return":
            g.flow_to(self.exit, frontier)
        g.frontier = set()

    def onward(self, frame):
        """After a cleanup: the jumps and exceptions routed through it go on."""
        g = self.g
        after = set(g.frontier)
        for kind in sorted(frame.onward):
            g.frontier = set(after)
            if kind == "raise":
                self.raise_out()
            else:
                self.jump(kind)
        g.frontier = after

    def raise_out(self):
        """An exception leaving the current point: to the innermost catcher."""
        g = self.g
        for frame in reversed(self.frames):
            if frame.kind in ("try", "finally", "with"):
                g.flow_to(frame.entry)
                if frame.kind != "try":
                    frame.onward.add("raise")
                return
        g.flow_to(self.exit)

    # Statements.

    def block(self, stmts):
        for stmt in stmts:
            if not self.g.frontier:
                break  # unreachable
            self.stmt(stmt)

    def stmt(self, s):
        g = self.g
        match s:
            case ast.Expr(value=v):
                self.expr(v)
            case ast.Assign(targets=targets, value=v):
                self.expr(v)
                for t in targets:
                    self.target(t)
            case ast.AnnAssign(target=t, value=v):
                if v is not None:
                    self.expr(v)
                    self.target(t)
                elif not isinstance(t, ast.Name):
                    self.target_reads(t)
            case ast.AugAssign(target=t, value=v):
                if isinstance(t, ast.Name):
                    self.read(t.id)
                    self.expr(v)
                    self.bind(t.id)
                else:
                    self.target_reads(t)
                    self.expr(v)
            case ast.Return(value=v):
                if v is not None:
                    self.expr(v)
                self.jump("return")
            case ast.Delete(targets=targets):
                for t in targets:
                    self.delete(t)
            case ast.Pass() | ast.Global() | ast.Nonlocal():
                pass
            case ast.Break():
                self.jump("break")
            case ast.Continue():
                self.jump("continue")
            case ast.Raise(exc=exc, cause=cause):
                if exc is not None:
                    self.expr(exc)
                if cause is not None:
                    self.expr(cause)
                self.raise_out()
                g.frontier = set()
            case ast.Assert(test=test, msg=msg):
                self.expr(test)
                if msg is not None:
                    saved = set(g.frontier)
                    self.expr(msg)
                    self.raise_out()
                    g.frontier = saved
            case ast.Import(names=names) | ast.ImportFrom(names=names):
                for alias in names:
                    if alias.name != "*":
                        self.bind(alias.asname or alias.name.split(".")[0])
            case ast.If(test=test, body=body, orelse=orelse):
                self.expr(test)
                saved = set(g.frontier)
                self.block(body)
                after = g.frontier
                g.frontier = saved
                self.block(orelse)
                g.frontier |= after
            case ast.While(test=test, body=body, orelse=orelse):
                head = g.junction()
                g.flow_to(head)
                g.frontier = {head}
                self.expr(test)
                test_end = set(g.frontier)
                frame = _Frame("loop", head=head)
                self.frames.append(frame)
                self.block(body)
                self.frames.pop()
                g.flow_to(head)
                g.frontier = test_end
                self.block(orelse)
                g.frontier |= frame.exits
            case ast.For(target=t, iter=it, body=body, orelse=orelse) | \
                    ast.AsyncFor(target=t, iter=it, body=body, orelse=orelse):
                self.expr(it)
                head = g.junction()
                g.flow_to(head)
                g.frontier = {head}
                if isinstance(s, ast.AsyncFor):
                    self.suspend()
                step_end = set(g.frontier)
                self.target(t)
                frame = _Frame("loop", head=head)
                self.frames.append(frame)
                self.block(body)
                self.frames.pop()
                g.flow_to(head)
                g.frontier = step_end
                self.block(orelse)
                g.frontier |= frame.exits
            case ast.With(items=items, body=body) | ast.AsyncWith(items=items, body=body):
                self.with_items(list(items), body, isinstance(s, ast.AsyncWith))
            case ast.Try(body=body, handlers=handlers, orelse=orelse, finalbody=final) | \
                    ast.TryStar(body=body, handlers=handlers, orelse=orelse, finalbody=final):
                self.try_stmt(body, handlers, orelse, final)
            case ast.Match(subject=subject, cases=cases):
                self.expr(subject)
                ends = set()
                for case in cases:
                    self.pattern(case.pattern)
                    if case.guard is not None:
                        self.expr(case.guard)
                    failed = set(g.frontier)
                    self.block(case.body)
                    ends |= g.frontier
                    g.frontier = failed
                g.frontier |= ends
            case ast.FunctionDef() | ast.AsyncFunctionDef():
                for d in s.decorator_list:
                    self.expr(d)
                self.arguments(s.args)
                self.bind(s.name)
            case ast.ClassDef():
                for d in s.decorator_list:
                    self.expr(d)
                for b in s.bases:
                    self.expr(b)
                for k in s.keywords:
                    self.expr(k.value)
                self.free_reads(s.body, _class_names(s))
                self.bind(s.name)
            case ast.TypeAlias(name=name):
                self.target(name)
            case _:
                for child in ast.iter_child_nodes(s):
                    if isinstance(child, ast.expr):
                        self.expr(child)

    def with_items(self, items, body, is_async):
        g = self.g
        if not items:
            self.block(body)
            return
        item, rest = items[0], items[1:]
        self.expr(item.context_expr)
        if is_async:
            self.suspend()
        if item.optional_vars is not None:
            self.target(item.optional_vars)
        frame = _Frame("with", entry=g.junction())
        first = len(g.succ)
        self.frames.append(frame)
        self.with_items(rest, body, is_async)
        self.frames.pop()
        self.raise_edges(first, frame.entry)
        g.flow_to(frame.entry)
        g.frontier = {frame.entry}
        if is_async:
            self.suspend()
        # The exit may swallow an exception (straight on) or let it go further out.
        frame.onward.add("raise")
        self.onward(frame)

    def try_stmt(self, body, handlers, orelse, final):
        g = self.g
        fin = _Frame("finally", entry=g.junction()) if final else None
        if fin:
            self.frames.append(fin)
        fin_first = len(g.succ)
        if handlers:
            catch = _Frame("try", entry=g.junction())
            self.frames.append(catch)
            first = len(g.succ)
            g.flow_to(catch.entry)
            self.block(body)
            self.frames.pop()
            self.raise_edges(first, catch.entry)
            body_end = set(g.frontier)
            ends = set()
            for h in handlers:
                g.frontier = {catch.entry}
                if h.type is not None:
                    self.expr(h.type)
                if h.name:
                    self.bind(h.name)
                self.block(h.body)
                if h.name:
                    b = self.bit(h.name)
                    if b and g.frontier:
                        g.node(kills=b)
                ends |= g.frontier
            # An exception no handler matches leaves the statement.
            g.frontier = {catch.entry}
            self.raise_out()
            g.frontier = body_end
            self.block(orelse)
            g.frontier |= ends
        else:
            self.block(body)
            self.block(orelse)
        if fin:
            self.frames.pop()
            self.raise_edges(fin_first, fin.entry)
            fin.onward.add("raise")
            g.flow_to(fin.entry)
            g.frontier = {fin.entry}
            self.block(final)
            self.onward(fin)

    def pattern(self, p):
        """A case pattern: value patterns read, capture patterns bind."""
        match p:
            case ast.MatchValue(value=v):
                self.expr(v)
            case ast.MatchAs(pattern=sub, name=name):
                if sub is not None:
                    self.pattern(sub)
                if name:
                    self.bind(name)
            case ast.MatchStar(name=name):
                if name:
                    self.bind(name)
            case ast.MatchMapping(keys=keys, patterns=patterns, rest=rest):
                for k in keys:
                    self.expr(k)
                for sub in patterns:
                    self.pattern(sub)
                if rest:
                    self.bind(rest)
            case ast.MatchClass(cls=cls, patterns=patterns, kwd_patterns=kwd):
                self.expr(cls)
                for sub in [*patterns, *kwd]:
                    self.pattern(sub)
            case ast.MatchSequence(patterns=patterns) | ast.MatchOr(patterns=patterns):
                for sub in patterns:
                    self.pattern(sub)
            case _:
                pass

    def arguments(self, args):
        for d in [*args.defaults, *(d for d in args.kw_defaults if d is not None)]:
            self.expr(d)
        for a in [*args.posonlyargs, *args.args, *args.kwonlyargs, args.vararg, args.kwarg]:
            if a is not None and a.annotation is not None:
                self.expr(a.annotation)

    # Targets.

    def target(self, t):
        match t:
            case ast.Name(id=name):
                self.bind(name)
            case ast.Tuple(elts=elts) | ast.List(elts=elts):
                for e in elts:
                    self.target(e)
            case ast.Starred(value=v):
                self.target(v)
            case _:
                self.target_reads(t)

    def target_reads(self, t):
        match t:
            case ast.Attribute(value=v):
                self.expr(v)
            case ast.Subscript(value=v, slice=sl):
                self.expr(v)
                self.expr(sl)
            case _:
                self.expr(t)

    def delete(self, t):
        match t:
            case ast.Name(id=name):
                b = self.bit(name)
                if b:
                    self.g.node(kills=b)
            case ast.Tuple(elts=elts) | ast.List(elts=elts):
                for e in elts:
                    self.delete(e)
            case _:
                self.target_reads(t)

    # Expressions, in evaluation order.

    def expr(self, e):
        g = self.g
        match e:
            case ast.Name(id=name):
                self.read(name)
            case ast.Await(value=v):
                self.expr(v)
                self.suspend()
            case ast.Yield(value=v):
                if v is not None:
                    self.expr(v)
                self.suspend()
            case ast.NamedExpr(target=t, value=v):
                self.expr(v)
                self.bind(t.id)
            case ast.BoolOp(values=values):
                ends = set()
                for v in values:
                    self.expr(v)
                    ends |= g.frontier
                g.frontier = ends
            case ast.IfExp(test=test, body=body, orelse=orelse):
                self.expr(test)
                saved = set(g.frontier)
                self.expr(body)
                after = g.frontier
                g.frontier = saved
                self.expr(orelse)
                g.frontier |= after
            case ast.Dict(keys=keys, values=values):
                for k, v in zip(keys, values):
                    if k is not None:
                        self.expr(k)
                    self.expr(v)
            case ast.ListComp(elt=elt, generators=gens) | ast.SetComp(elt=elt, generators=gens):
                self.comprehension(gens, [elt])
            case ast.DictComp(key=k, value=v, generators=gens):
                self.comprehension(gens, [k, v])
            case ast.GeneratorExp(elt=elt, generators=gens):
                self.expr(gens[0].iter)
                names = set()
                for gen in gens:
                    names |= _bound_names(gen.target)
                rest = [x for gen in gens for x in gen.ifs] + [gen.iter for gen in gens[1:]]
                self.free_reads([elt, *rest], names)
            case ast.Lambda(args=args, body=body):
                self.arguments(args)
                self.free_reads([body], _parameter_names(args))
            case _:
                for child in ast.iter_child_nodes(e):
                    if isinstance(child, ast.expr):
                        self.expr(child)
                    elif isinstance(child, ast.keyword):
                        self.expr(child.value)
                    elif isinstance(child, (ast.comprehension, ast.arguments)):
                        pass

    def comprehension(self, gens, elts):
        """A list, set or dict comprehension runs in place, as nested loops."""
        g = self.g
        self.expr(gens[0].iter)
        names = set()
        for gen in gens:
            names |= _bound_names(gen.target)
        self.shadowed.append(names)
        done = set()
        heads = []
        for i, gen in enumerate(gens):
            if i:
                self.expr(gen.iter)
            head = g.junction()
            g.flow_to(head)
            g.frontier = {head}
            heads.append(head)
            if gen.is_async:
                self.suspend()
            # exhausted: the comprehension ends, or the enclosing loop steps on
            if i:
                g.flow_to(heads[i - 1])
            else:
                done |= g.frontier
            for node in ast.walk(gen.target):
                if isinstance(node, (ast.Attribute, ast.Subscript)):
                    self.target_reads(node)
            for cond in gen.ifs:
                self.expr(cond)
                g.flow_to(head)
        for x in elts:
            self.expr(x)
        g.flow_to(heads[-1])
        self.shadowed.pop()
        g.frontier = done

    def free_reads(self, nodes, own):
        """Reads of the function's locals in code made here and run later
        (lambdas, generator expressions), or run here without a suspension
        (class bodies): one instruction reading them all."""
        self.shadowed.append(set(own))
        reads = self._free_reads(nodes)
        self.shadowed.pop()
        if reads:
            self.g.node(reads=reads)

    def _free_reads(self, nodes):
        reads = 0
        for n in nodes:
            if n is None:
                continue
            if isinstance(n, ast.Name):
                if isinstance(n.ctx, ast.Load):
                    reads |= self.bit(n.id)
            elif isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef)):
                reads |= self._free_reads([*n.decorator_list, *n.args.defaults, *n.args.kw_defaults])
            elif isinstance(n, ast.Lambda):
                reads |= self._free_reads([*n.args.defaults, *n.args.kw_defaults])
                self.shadowed.append(_parameter_names(n.args))
                reads |= self._free_reads([n.body])
                self.shadowed.pop()
            elif isinstance(n, (ast.ListComp, ast.SetComp, ast.DictComp, ast.GeneratorExp)):
                reads |= self._free_reads([n.generators[0].iter])
                inner = set()
                for gen in n.generators:
                    inner |= _bound_names(gen.target)
                self.shadowed.append(inner)
                rest = [gen.target for gen in n.generators]
                rest += [x for gen in n.generators for x in gen.ifs]
                rest += [gen.iter for gen in n.generators[1:]]
                rest += [getattr(n, f) for f in ("elt", "key", "value") if hasattr(n, f)]
                reads |= self._free_reads(rest)
                self.shadowed.pop()
            elif isinstance(n, ast.ClassDef):
                reads |= self._free_reads([*n.decorator_list, *n.bases, *(k.value for k in n.keywords)])
                self.shadowed.append(_class_names(n))
                reads |= self._free_reads(n.body)
                self.shadowed.pop()
            else:
                reads |= self._free_reads(list(ast.iter_child_nodes(n)))
        return reads


def _parameter_names(args):
    return {a.arg for a in [*args.posonlyargs, *args.args, *args.kwonlyargs, args.vararg, args.kwarg]
            if a is not None}


def _class_names(cls):
    """Names a class body binds: its reads of them are its own."""
    names = set()
    for stmt in cls.body:
        for n in ast.walk(stmt):
            if isinstance(n, ast.Name) and not isinstance(n.ctx, ast.Load):
                names.add(n.id)
            elif isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                names.add(n.name)
    return names


def _bound_names(target):
    return {n.id for n in ast.walk(target) if isinstance(n, ast.Name)}


# ----------------------------------------------------------------------------
# Functions and their locals


def _function_tables(table, found):
    for child in table.get_children():
        if child.get_type() == symtable.SymbolTableType.FUNCTION:
            found.setdefault((child.get_name(), child.get_lineno()), child)
        _function_tables(child, found)
    return found


def _locals(table):
    return [s.get_name() for s in table.get_symbols()
            if s.is_local() and not s.is_parameter() and not s.get_name().startswith(".")]


def crossing_variables(func: ast.AsyncFunctionDef, table) -> set[str]:
    """The locals of ``func`` whose value may be read after a suspension that follows its binding."""
    names = _locals(table)
    graph = _Builder(func, names).build()
    bits = graph.crossing()
    return {name for i, name in enumerate(names) if bits >> i & 1}


@dataclass
class Finding:
    filename: str
    function: str
    line: int
    variable: str
    got: str  # "local", "header", "missing" or "without a pausemap"


@dataclass
class Report:
    files: int = 0
    functions: int = 0
    analysed: int = 0  # with a "pausemap"
    crossing: int = 0
    members: int = 0
    members_crossing_nothing: int = 0
    findings: list[Finding] = field(default_factory=list)
    errors: list[str] = field(default_factory=list)


def check_source(source, filename="<string>", report=None):
    """Runs the oracle on every async function of ``source`` and compares its
    findings with the "pausemap" the whole pass set leaves on the function."""
    from zarn.frontend import parse
    from zarn.ir.declarations import IRFunctionNode
    from zarn.manager import PassManager

    report = report or Report()
    tree = ast.parse(source, filename)
    funcs = [n for n in ast.walk(tree) if isinstance(n, ast.AsyncFunctionDef)]
    report.files += 1
    if not funcs:
        return report
    tables = _function_tables(symtable.symtable(source, filename, "exec"), {})
    module = PassManager().run(parse(source, filename))
    ir_funcs = {}
    for n in module.walk():
        if isinstance(n, IRFunctionNode) and n.is_async:
            ir_funcs.setdefault((n.name, n.source_line), n)
    for func in funcs:
        report.functions += 1
        key = (func.name, func.lineno)
        table, ir_func = tables.get(key), ir_funcs.get(key)
        if table is None or ir_func is None:
            report.errors.append(f"{filename}:{func.lineno}: {func.name}: not matched")
            continue
        crossing = crossing_variables(func, table)
        report.crossing += len(crossing)
        info = ir_func.get_extension_param("pausemap")
        if info is None:
            report.findings.extend(Finding(filename, func.name, func.lineno, name, "without a pausemap")
                                   for name in sorted(crossing))
            continue
        report.analysed += 1
        members = set(info.get_member_variables())
        report.members += len(members)
        report.members_crossing_nothing += len(members - crossing)
        for name in sorted(crossing):
            record = info.variable_promotions.get(name)
            got = "missing" if record is None else record.promotion_type
            if got != "member":
                report.findings.append(Finding(filename, func.name, func.lineno, name, got))
    return report


def python_files(paths):
    for path in paths:
        if os.path.isdir(path):
            for root, dirs, files in os.walk(path):
                dirs[:] = sorted(d for d in dirs if d not in ("site-packages", "__pycache__"))
                for name in sorted(files):
                    if name.endswith(".py"):
                        yield os.path.join(root, name)
        else:
            yield path


def main(argv=None):
    import argparse

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("paths", nargs="+")
    parser.add_argument("-q", "--quiet", action="store_true", help="summary only")
    args = parser.parse_args(argv)
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 10_000))
    report = Report()
    for filename in python_files(args.paths):
        try:
            with open(filename, "rb") as f:
                source = f.read()
            if b"async" not in source:
                continue
            check_source(source, filename, report)
        except (SyntaxError, ValueError, UnicodeDecodeError):
            continue  # not Python 3.13 source (test data)
        except RecursionError as exc:
            report.errors.append(f"{filename}: {type(exc).__name__}")
    if not args.quiet:
        for f in report.findings:
            print(f"{f.filename}:{f.line}: {f.function}: {f.variable} is {f.got}")
        for e in report.errors:
            print(f"error: {e}")
    bad = {(f.filename, f.line) for f in report.findings}
    print(f"{report.functions} async functions, {report.analysed} with a \"pausemap\"; "
          f"{report.crossing} variables cross a suspension; {len(report.findings)} of them are not "
          f"\"member\", in {len(bad)} functions; {report.members} \"member\" variables, "
          f"{report.members_crossing_nothing} of them cross nothing; {len(report.errors)} errors")
    return 1 if report.findings or report.errors else 0


if __name__ == "__main__":
    sys.exit(main())
