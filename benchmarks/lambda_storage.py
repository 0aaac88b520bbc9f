"""Lambda storage modes over a source tree, checked against Python's own syntax tree.

    python benchmarks/lambda_storage.py [ROOT] [--list]

Runs every file through the front end and the whole pass set, counts the
lambdas that come out "stack" and "heap", and, for each "stack" lambda, asks
an analysis of its own (on ``ast``, sharing nothing with the pass) whether
the lambda's value can leave its frame: returned or yielded, alone or handed
on through a display, a starred item, a conditional or boolean expression;
stored (a name outside the frame, an attribute, a subscript, a container, a
class body); passed to a call (a positional argument that the pass judged
Callable aside); read inside a nested function, lambda or generator
expression.  Every such lambda is printed; the exit status is 1 when there is
one.
"""

from __future__ import annotations

import argparse
import ast
import os
import sys
import sysconfig
from collections import Counter

from zarn.corpus import python_files
from zarn.frontend.binder import bind
from zarn.frontend.builder import Builder
from zarn.manager import PassManager
from zarn.passes.base import PassContext

FUNCTIONS = (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda)
INLINE_COMPREHENSIONS = (ast.ListComp, ast.SetComp, ast.DictComp)
SCOPES = FUNCTIONS + INLINE_COMPREHENSIONS + (ast.GeneratorExp, ast.ClassDef)


class RecordingBuilder(Builder):
    """The front end's builder, keeping each lambda's syntax node beside its IR node."""

    def __init__(self, **attrs):
        super().__init__(**attrs)
        self.lambdas = []

    def _a_Lambda(self, node):
        built = super()._a_Lambda(node)
        self.lambdas.append((node, built))
        return built


class Frames:
    """Scopes and bindings of one syntax tree."""

    def __init__(self, tree):
        self.parent = {}
        for node in ast.walk(tree):
            for child in ast.iter_child_nodes(node):
                self.parent[child] = node
        self._bound = {}

    def scope_of(self, node):
        """The innermost scope node whose own code evaluates ``node`` (None: the module)."""
        path = [node]
        current = self.parent.get(node)
        while current is not None:
            if isinstance(current, SCOPES) and self._inside(current, path):
                return current
            path.append(current)
            current = self.parent.get(current)
        return None

    @staticmethod
    def _inside(scope, path):
        child = path[-1]
        if isinstance(scope, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            return child in scope.body
        if isinstance(scope, ast.Lambda):
            return child is scope.body
        # A comprehension's first iterable is evaluated around it.
        first = scope.generators[0]
        return not (child is first and len(path) > 1 and path[-2] is first.iter)

    def bound(self, scope):
        """The names the scope binds itself; names it declares global or nonlocal apart."""
        found = self._bound.get(scope)
        if found is not None:
            return found
        names, declared = set(), set()
        if isinstance(scope, FUNCTIONS):
            args = scope.args
            for arg in (*args.posonlyargs, *args.args, *args.kwonlyargs, args.vararg, args.kwarg):
                if arg is not None:
                    names.add(arg.arg)
        for node in self.own_nodes(scope):
            if isinstance(node, ast.Name) and not isinstance(node.ctx, ast.Load):
                names.add(node.id)
            elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                names.add(node.name)
            elif isinstance(node, (ast.Import, ast.ImportFrom)):
                names.update((a.asname or a.name).split(".")[0] for a in node.names)
            elif isinstance(node, ast.ExceptHandler) and node.name:
                names.add(node.name)
            elif isinstance(node, (ast.MatchAs, ast.MatchStar)) and node.name:
                names.add(node.name)
            elif isinstance(node, ast.MatchMapping) and node.rest:
                names.add(node.rest)
            elif isinstance(node, (ast.Global, ast.Nonlocal)):
                declared.update(node.names)
        found = self._bound[scope] = (names - declared, declared)
        return found

    def own_nodes(self, scope):
        """The nodes whose innermost scope is ``scope``."""
        if isinstance(scope, ast.Lambda):
            stack = [scope.body]
        elif isinstance(scope, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            stack = list(scope.body)
        else:
            stack = [scope]
        while stack:
            node = stack.pop()
            yield node
            if isinstance(node, SCOPES) and node is not scope:
                # Only what the nested scope leaves to the one around it.
                stack.extend(outer_parts(node))
                continue
            stack.extend(ast.iter_child_nodes(node))


def outer_parts(scope):
    """The parts of a scope node that the scope around it evaluates."""
    if isinstance(scope, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda)):
        args = scope.args
        parts = [*args.defaults, *(d for d in args.kw_defaults if d is not None)]
        if not isinstance(scope, ast.Lambda):
            parts += scope.decorator_list
        return parts
    if isinstance(scope, ast.ClassDef):
        return [*scope.decorator_list, *scope.bases, *scope.keywords]
    return [scope.generators[0].iter]


# Where a value is only used in place: called, tested, read from, iterated,
# discarded.
def used_in_place(parent, child):
    if isinstance(parent, ast.Call):
        return child is parent.func
    if isinstance(parent, ast.Subscript):
        return child is parent.value or isinstance(parent.ctx, ast.Load)
    if isinstance(parent, (ast.If, ast.While, ast.Assert, ast.IfExp)):
        return child is parent.test
    if isinstance(parent, (ast.For, ast.AsyncFor, ast.comprehension)):
        return child is parent.iter or child in getattr(parent, "ifs", ())
    return isinstance(parent, (ast.Attribute, ast.Compare, ast.UnaryOp, ast.BinOp, ast.Expr,
                               ast.FormattedValue, ast.withitem, ast.Delete, ast.Match,
                               ast.AugAssign))


class Checker:
    def __init__(self, tree):
        self.frames = Frames(tree)

    def consumer(self, node):
        """The node that takes the value over, past the expressions that hand it on."""
        parent = self.frames.parent
        child, up = node, parent.get(node)
        while (isinstance(up, (ast.BoolOp, ast.Starred))
               or isinstance(up, ast.IfExp) and child is not up.test):
            child, up = up, parent.get(up)
        return up, child

    def lambda_leaves(self, lam):
        """Why the lambda's value can leave its frame, or None."""
        up, child = self.consumer(lam)
        if isinstance(up, ast.Call) and child in up.args:
            return None  # the pass decides by the callee's parameter type
        if isinstance(up, ast.Call) and child is up.func:
            return None
        if isinstance(up, (ast.Assign, ast.AnnAssign)) and child is up.value:
            targets = up.targets if isinstance(up, ast.Assign) else [up.target]
            scope = self.frames.scope_of(up)
            for target in targets:
                why = self.binding_leaves(target, scope)
                if why:
                    return why
            return None
        return f"stands in {type(up).__name__}"

    def binding_leaves(self, target, scope):
        """Why a value bound to ``target`` in ``scope`` can leave the frame, or None."""
        if not isinstance(target, ast.Name):
            return f"stored in a {type(target).__name__} target"
        if not isinstance(scope, (ast.FunctionDef, ast.AsyncFunctionDef)):
            return f"bound in a {type(scope).__name__ if scope else 'module'} scope"
        if target.id in self.frames.bound(scope)[1]:
            return f"{target.id} is declared global or nonlocal"
        return self.variable_leaves(target.id, scope)

    def variable_leaves(self, name, func):
        """Why a read of the function's variable ``name`` hands its value out, or None."""
        for node in ast.walk(func):
            if not (isinstance(node, ast.Name) and node.id == name and isinstance(node.ctx, ast.Load)):
                continue
            captured = self.reaches(node, name, func)
            if captured is None:
                continue
            if captured:
                return f"{name} read inside a nested scope at line {node.lineno}"
            up, child = self.consumer(node)
            if not used_in_place(up, child):
                return f"{name} handed to {type(up).__name__} at line {node.lineno}"
        return None

    def reaches(self, node, name, func):
        """None when the read is of another variable; else whether a nested
        function, lambda or generator expression lies between it and ``func``."""
        captured = False
        innermost = scope = self.frames.scope_of(node)
        while scope is not func:
            if scope is None:
                return None
            # A class body's names are seen by the class body alone.
            if (not isinstance(scope, ast.ClassDef) or scope is innermost) \
                    and name in self.frames.bound(scope)[0]:
                return None
            if isinstance(scope, FUNCTIONS + (ast.GeneratorExp,)):
                captured = True
            scope = self.frames.scope_of(scope)
        return captured


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root", nargs="?", default=sysconfig.get_paths()["stdlib"])
    parser.add_argument("--list", action="store_true", help="print every stack lambda")
    args = parser.parse_args(argv)
    sys.setrecursionlimit(100_000)
    manager = PassManager()
    modes = Counter()
    leaving = []
    for path in python_files(args.root):
        try:
            source = path.read_bytes()
            tree = ast.parse(source, os.fspath(path))
        except (SyntaxError, ValueError):
            continue
        builder = RecordingBuilder(module_full_name=path.stem, filename=os.fspath(path))
        module = builder.build(tree)
        bind(module)
        context = PassContext(compiler=manager)
        try:
            for compiler_pass in manager.passes:
                module = compiler_pass.run(module, context)
        except Exception:
            continue  # the corpus run reports failing files
        checker = Checker(tree)
        for node, built in builder.lambdas:
            mode = built.get_extension_param("storage_mode")
            modes[mode] += 1
            if mode != "stack":
                continue
            why = checker.lambda_leaves(node)
            where = f"{os.path.relpath(path, args.root)}:{node.lineno}"
            if why:
                leaving.append(f"{where}: {why}")
            elif args.list:
                print(f"stack {where}")
    print(f"stack {modes['stack']}  heap {modes['heap']}  none {modes[None]}")
    print(f"stack lambdas that can leave their frame: {len(leaving)}")
    for line in leaving:
        print("  " + line)
    return 1 if leaving else 0


if __name__ == "__main__":
    sys.exit(main())
