"""Shared helpers for the coroutine state analysis tests.

Trees are compared as nested tuples so that an expected segment tree reads
as a table: (id, start, end, has_await, [children]).
"""

from __future__ import annotations

import textwrap

import zarn.analysis.pausemap as pm
from zarn.ir import (
    IRAwait,
    IRCall,
    IRConstant,
    IRExprStmt,
    IRFunctionNode,
    IRName,
    IRStmtBlock,
)
from zarn.manager import PassManager
from zarn.passes.bindcheck import BindcheckPass
from zarn.types.symbol_meta import Symbol, SymbolKind, TypeInfo

# ----------------------------------------------------------------------------
# Hand-built IR and records


def call(name="f", *args):
    return IRCall(IRName(name), list(args))


def await_stmt(name="f"):
    return IRExprStmt(IRAwait(call(name)))


def plain_stmt(value=1):
    return IRExprStmt(IRConstant(value))


def block(*stmts):
    return IRStmtBlock(list(stmts))


def plain_block(n):
    return IRStmtBlock([plain_stmt(i) for i in range(n)])


def symbol(name="x", type_info=None, ir_node=None):
    return Symbol(name, SymbolKind.VARIABLE, ir_node=ir_node or IRName(name, "store"),
                  type_info=type_info)


def var_def(name="x", seg=None, *, decl=False, sym=None, init_expr=None, in_sub_block=False):
    sym = sym or symbol(name)
    return pm.VarDefinition(var_name=name, segment=seg if seg is not None else pm.Segment(),
                            node=sym.ir_node, symbo=sym, in_sub_block=in_sub_block,
                            is_declaration=decl, init_expr=init_expr)


def seg(segment_id=-1, block_node=None, start=0, end=0, **fields):
    s = pm.Segment.create(segment_id, block_node if block_node is not None else IRStmtBlock(),
                          start, end, None)
    for key, value in fields.items():
        setattr(s, key, value)
    return s


# ----------------------------------------------------------------------------
# Tree views


def shape(segment):
    """(id, start, end, has_await, [children]) for a segment and its subtree."""
    return (segment.segment_id, segment.start_stmt_index, segment.end_stmt_index,
            segment.has_await, [shape(s) for s in segment.sub_segments])


def shapes(segments):
    return [shape(s) for s in segments]


def all_segments(info_or_segments):
    segments = info_or_segments.segments if isinstance(info_or_segments, pm.PausemapInfo) \
        else info_or_segments
    found = []
    for s in segments:
        pm.walk_segment(s, found.append)
    return found


def by_id(info_or_segments):
    return {s.segment_id: s for s in all_segments(info_or_segments)}


def ids(segments):
    return [s.segment_id for s in segments]


def id_of(segment):
    return None if segment is None else segment.segment_id


def path_ids(path):
    return [s.segment_id for s in path.segments]


# ----------------------------------------------------------------------------
# Functions from source


# An accumulator carried through a loop with an await, then across an await.
LOOP_WITH_AN_AWAIT = """
    async def f(n):
        total = 0
        for i in range(n):
            item = await fetch(i)
            total = total + item
        scale = total * 2
        await flush()
        return scale
"""


def parse_module(src, *, mark=False):
    """The module of the source; with ``mark``, after the declaration pass ran
    over it, so that it carries the marks the coroutine state analysis reads."""
    from zarn.frontend import parse

    module = parse(textwrap.dedent(src))
    return PassManager([BindcheckPass]).run(module) if mark else module


def find_function(module, name="f"):
    return next(n for n in module.walk() if isinstance(n, IRFunctionNode) and n.name == name)


def async_func(src, name="f", *, mark=True):
    return find_function(parse_module(src, mark=mark), name)


def analyze(src, name="f", *, mark=True, analyzer=None):
    """(info, func) for the named function of the source."""
    func = async_func(src, name, mark=mark)
    analyzer = analyzer or pm.PausemapAnalyzer()
    return analyzer.analyze(func), func


def awaits(func):
    return [n for n in func.walk() if isinstance(n, IRAwait)]


def stmts_of(func):
    return func.body.statements


__all__ = [
    "LOOP_WITH_AN_AWAIT",
    "pm", "TypeInfo", "SymbolKind", "Symbol",
    "call", "await_stmt", "plain_stmt", "block", "plain_block", "symbol", "var_def", "seg",
    "shape", "shapes", "all_segments", "by_id", "ids", "id_of", "path_ids",
    "parse_module", "find_function", "async_func", "analyze", "awaits",
    "stmts_of",
]
