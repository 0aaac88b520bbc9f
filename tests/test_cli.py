import asyncio as asyncio_module
import subprocess
import sys
import textwrap
import types
from dataclasses import dataclass
from pathlib import Path

import pytest

from zarn import cli
from zarn.analysis.dataflow import (
    ClosureVariableUsage,
    DataFlowInfo,
    Definition,
    EscapeInfo,
    Use,
    UseType,
)
from zarn.ir import IRAwait, IRFunctionNode, IRLambda
from zarn.manager import PassManager
from zarn.passes.base import BasePass, PassStage

GOOD = """\
import asyncio

class Worker:
    async def run(self, n: int) -> int:
        total = 0
        for i in range(n):
            total += await asyncio.sleep(0, i)
        return total

def helper(x):
    def inner():
        return x
    return inner
"""


def test_reports_every_readable_file_and_fails_for_the_others(tmp_path, zarn_env):
    good = tmp_path / "good.py"
    good.write_text(GOOD)
    bad = tmp_path / "bad.py"
    bad.write_text("x = 1\ndef f(:\n")
    missing = tmp_path / "missing.py"
    result = subprocess.run([sys.executable, "-m", "zarn", str(missing), str(bad), str(good)],
                            env=zarn_env, capture_output=True, text=True)
    assert result.returncode == 1
    errors = result.stderr.splitlines()
    assert errors[0] == f"zarn: error: {missing}: No such file or directory"
    assert errors[1].startswith(f"zarn: error: {bad}: line 2: ")
    assert len(errors) == 2
    out = result.stdout.splitlines()
    assert out[0] == "ran: front end (zarn.frontend)"
    assert out[1].startswith("ran: pass ")
    headers = [line for line in out if line.startswith("  ") and not line.startswith("   ")]
    assert headers == ["  async method Worker.run, line 4",
                       "  function helper, line 10",
                       "  function helper.<locals>.inner, line 11"]
    assert f"{good} (module good)" in out


def test_a_file_the_declaration_pass_refuses_is_reported_on_one_line(tmp_path, zarn_env):
    refused = tmp_path / "refused.py"
    refused.write_text("x = 1\nclass C:\n    global x, missing\n")
    good = tmp_path / "good.py"
    good.write_text(GOOD)
    result = subprocess.run([sys.executable, "-m", "zarn", str(refused), str(good)],
                            env=dict(zarn_env, PYTHONUTF8="1"), capture_output=True,
                            encoding="utf-8")
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        f"zarn: error: {refused}: ValueError: 模块 refused 中 global 变量 missing 不存在"]
    out = result.stdout.splitlines()
    assert "ran: pass variable_bindcheck (zarn.passes.bindcheck)" in out
    assert f"{good} (module good)" in out and f"{refused} (module refused)" not in out


@dataclass
class Record:
    node: object
    line: int
    in_loop: bool = False


class AnnotatingPass(BasePass):
    stage = PassStage.TYPE_ANALYSIS

    def run(self, ir_module, context):
        for node in ir_module.walk():
            if isinstance(node, IRFunctionNode) and node.name == "work":
                await_node = next(n for n in node.walk() if isinstance(n, IRAwait))
                node.set_extension_param("has_await_expressions", True)
                node.set_extension_param("await_chain_info",
                                         [Record(await_node, await_node.source_line, True)])
                node.set_extension_param("closure_usage_x", ClosureVariableUsage(True))
                node.set_extension_param("closure_usage_y", ClosureVariableUsage(False))
                node.set_extension_param("closure_usage_z", ClosureVariableUsage())
                node.set_extension_param("pausemap", FakeAnalyzer().analyze(node))
                node.set_extension_param("dataflow", dataflow_of(node))
                for lam in (n for n in node.walk() if isinstance(n, IRLambda)):
                    lam.set_extension_param("storage_mode", "stack")
                    lam.set_extension_param("closure_usage_n", ClosureVariableUsage(True))
        return ir_module


def dataflow_of(func):
    info = DataFlowInfo()
    total, n = func.body.statements[0].get_target_expr(), func.params[0]
    info.add_definition("total", Definition(var_name="total", node=total, statement=None,
                                            stmt_index=0))
    for index, use_type in [(1, UseType.RETURN), (2, UseType.CALL)]:
        info.add_use("total", Use(var_name="total", node=total, statement=None,
                                  stmt_index=index, use_type=use_type))
    info.add_use("n", Use(var_name="n", node=n, statement=None, stmt_index=0,
                          use_type=UseType.OTHER))
    info.escape_info["total"] = EscapeInfo(True, "return at stmt 1")
    info.escape_info["n"] = EscapeInfo()
    return info


def segment(segment_id, start, end, *, defined=(), used=(), subs=(), **flags):
    fields = dict(has_await=False, has_return=False, has_break=False, has_continue=False,
                  in_loop=False, loop_type=None, try_block_id=None)
    fields.update(flags)
    return types.SimpleNamespace(
        segment_id=segment_id, start_stmt_index=start, end_stmt_index=end,
        variables_defined=dict.fromkeys(defined), variables_used=dict.fromkeys(used),
        sub_segments=list(subs), **fields)


class FakeAnalyzer:
    analyzed = []

    def analyze(self, func):
        self.analyzed.append(func.name)
        inner = segment(1, 0, 1, used=["i"], has_await=True, in_loop=True, loop_type="for",
                        try_block_id=0)
        first = segment(0, 0, 2, defined=["total", "i"], subs=[inner], has_await=True)
        last = segment(2, 2, 3, used=["total"], has_return=True)
        path = lambda *segments: types.SimpleNamespace(segments=list(segments))  # noqa: E731
        promotions = {
            "total": types.SimpleNamespace(promotion_type="member",
                                           paths=[path(first), path(first, last)]),
            "tmp": types.SimpleNamespace(promotion_type="", paths=[]),
        }
        return types.SimpleNamespace(segments=[first, last], variable_promotions=promotions)


def test_report_of_the_annotations(tmp_path, monkeypatch, capsys):
    source = tmp_path / "mod.py"
    source.write_text(textwrap.dedent("""\
        async def work(n):
            total = await start()
            return total, lambda: n
        async def idle():
            pass
    """))
    monkeypatch.setattr(cli, "PassManager", lambda: PassManager([AnnotatingPass]))
    FakeAnalyzer.analyzed = []

    assert cli.main([str(source)]) == 0
    assert capsys.readouterr().out.splitlines() == [
        "ran: front end (zarn.frontend)",
        "ran: pass AnnotatingPass (test_cli)",
        "",
        f"{source} (module mod)",
        "  async function work, line 1",
        "    has_await_expressions: True",
        "    await_chain_info: line 2 in_loop",
        "    captured: x (parameter), y (not a parameter), z (not found)",
        "    pausemap:",
        "      segments:",
        "        #0 [0, 2) has_await  defined {total, i}  used {}",
        "          #1 [0, 1) has_await in_loop loop_type=for try_block_id=0"
        "  defined {}  used {i}",
        "        #2 [2, 3) has_return  defined {}  used {total}",
        "      variables:",
        "        total: member, paths [0] [0, 2]",
        "        tmp: (unclassified), paths (none)",
        "    dataflow:",
        "      defined: total 0",
        "      used: total 1:return 2:call, n 0:other",
        "      escaping: total (return at stmt 1)",
        "    lambda, line 3",
        "      storage_mode: 'stack'",
        "      captured: n (parameter)",
        "  async function idle, line 4",
    ]


@pytest.mark.parametrize("value, expected", [
    ({"b", "a"}, "{'a', 'b'}"),
    ({"k": [1, None]}, "{'k': [1, None]}"),
    (list(range(10)), "[0, 1, 2, 3, 4, 5, 6, 7, ... 2 more]"),
    (PassStage.OPTIMIZATION, "OPTIMIZATION"),
])
def test_compact_rendering(value, expected):
    assert cli.compact(value) == expected


def test_real_coroutine_analysis_in_the_report(tmp_path, zarn_env):
    source = tmp_path / "work.py"
    source.write_text(textwrap.dedent("""\
        async def work(n, fetch):
            total = 0
            for i in range(n):
                item = await fetch(i)
                total = total + item
            scale = total * 2
            await fetch(scale)
            return scale
    """))
    result = subprocess.run([sys.executable, "-m", "zarn", str(source)], env=zarn_env,
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    report = result.stdout.split("      variables:\n")[1]
    variables, types = report.split("    types:\n")
    assert types.splitlines() == [
        "      line 2  total: int",
        "      line 4  item: unknown",
        "      line 4  await fetch(...): unknown",
        "      line 5  total: unknown",
        "      line 6  scale: unknown",
        "      line 7  await fetch(...): unknown",
    ]
    assert variables.splitlines() == [
        "        total: member, paths [0] [0, 1, 2, 3] [0, 4]",
        "        i: member, paths [0] [0, 1, 2]",
        "        item: local, paths [3]",
        "        scale: member, paths [4] [4, 5]",
        "    dataflow:",
        "      defined: total 0 1, item 1, scale 2",
        "      used: i 1:other 1:parameter, n 1:other, fetch 1:call 3:call, total 1:other 2:other,"
        " item 1:other, scale 3:parameter 4:return",
        "      escaping: i (parameter at stmt 1), scale (parameter at stmt 3)",
    ]


TYPED = """\
LIMIT = 10
async def fetch(i: int) -> float:
    return i / 2
async def work(n: int) -> float:
    total = 0
    item = await fetch(n)
    return total + item
"""


def test_report_shows_the_inferred_types(tmp_path, zarn_env):
    source = tmp_path / "typed.py"
    source.write_text(TYPED)
    result = subprocess.run([sys.executable, "-m", "zarn", str(source)], env=zarn_env,
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    out = result.stdout.splitlines()
    header = out.index(f"{source} (module typed)")
    assert out[header + 1:header + 3] == ["  types:", "    line 1  LIMIT: int"]
    assert "    inferred_type: Callable[list[int], Awaitable[float]]" in out
    assert "    await_chain_info: line 6 -> float" in out
    assert "        #0 [0, 2) has_await await_result=item: float  defined {total}  used {}" in out
    assert out[-4:] == ["    types:", "      line 5  total: int", "      line 6  item: float",
                        "      line 6  await fetch(...): float"]


def test_imports_resolve_against_the_other_files(tmp_path, zarn_env):
    package = tmp_path / "pkg"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / "b.py").write_text("from .a import make\nvalue = make()\n")
    (package / "a.py").write_text("def make() -> bytes:\n    return b''\n")
    files = [package / "b.py", package / "a.py"]  # the importer first
    result = subprocess.run([sys.executable, "-m", "zarn", *map(str, files)], env=zarn_env,
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert "    line 2  value: bytes" in result.stdout.splitlines()


def test_strict_typing_reports_every_message_of_a_file(tmp_path, zarn_env):
    loose = tmp_path / "loose.py"
    loose.write_text("count = 0\ndef add(a, b: int):\n    return a\n")
    typed = tmp_path / "typed.py"
    typed.write_text(TYPED.replace("LIMIT = 10", "LIMIT: int = 10"))
    result = subprocess.run([sys.executable, "-m", "zarn", "--strict-typing", str(loose), str(typed)],
                            env=zarn_env, capture_output=True, text=True)
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        f"zarn: error: {loose}: StrictTypingError: 严格类型检查失败，共 3 个错误",
        f"{loose}: 变量 'count' 缺少类型注解（位于第 1 行）",
        f"{loose}: 函数 'add' 的参数 'a' 缺少类型注解（位于第 2 行）",
        f"{loose}: 函数 'add' 缺少返回类型注解（位于第 2 行）",
    ]
    assert f"{typed} (module typed)" in result.stdout and f"{loose} (module" not in result.stdout


ASYNCIO_SOURCES = sorted((Path(asyncio_module.__file__).parent).glob("*.py"))


@pytest.mark.skipif(not ASYNCIO_SOURCES, reason="no asyncio sources")
def test_whole_asyncio_package_is_analysed(zarn_env):
    result = subprocess.run([sys.executable, "-m", "zarn", *map(str, ASYNCIO_SOURCES)],
                            env=zarn_env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout.count("    pausemap:\n") > 50
    assert result.stdout.count("    dataflow:\n") > 500
    assert result.stdout.count("    inferred_type: Callable[") > 1000


@pytest.mark.skipif(not ASYNCIO_SOURCES, reason="no asyncio sources")
def test_strict_typing_over_asyncio_fails_each_file_with_its_messages(zarn_env):
    result = subprocess.run([sys.executable, "-m", "zarn", "--strict-typing",
                             *map(str, ASYNCIO_SOURCES)],
                            env=zarn_env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 1
    summaries = [line for line in result.stderr.splitlines() if line.startswith("zarn: error: ")]
    assert len(summaries) == len(ASYNCIO_SOURCES)
    assert all("StrictTypingError: 严格类型检查失败，共 " in line for line in summaries)
    messages = [line for line in result.stderr.splitlines() if not line.startswith("zarn: error: ")]
    assert all(line.startswith(tuple(f"{path}: " for path in ASYNCIO_SOURCES)) for line in messages)
