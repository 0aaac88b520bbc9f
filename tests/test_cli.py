import asyncio as asyncio_module
import subprocess
import sys
import textwrap
import types
from dataclasses import dataclass
from pathlib import Path

import pytest

from zarn import cli
from zarn.analysis.dataflow import ClosureVariableUsage
from zarn.ir import IRAwait, IRFunctionNode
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
    assert out[0].startswith("passes: ")
    headers = [line for line in out if line.startswith("  ") and not line.startswith("   ")]
    assert headers == ["  async method Worker.run, line 4",
                       "  function helper, line 10",
                       "  function helper.<locals>.inner, line 11"]
    assert f"{good} (module good)" in out


def test_help_explains_the_direct_coroutine_analysis(zarn_env):
    result = subprocess.run([sys.executable, "-m", "zarn", "--help"], env=zarn_env,
                            capture_output=True, text=True)
    assert result.returncode == 0
    assert "zarn.analysis.pausemap" in result.stdout and "run directly" in result.stdout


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
                node.set_extension_param("global_vars", set())
                node.set_extension_param("await_chain_info",
                                         [Record(await_node, await_node.source_line, True)])
                node.set_extension_param("closure_usage_x", ClosureVariableUsage(True))
        return ir_module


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


def test_report_of_annotations_and_directly_run_coroutine_analysis(tmp_path, monkeypatch,
                                                                    capsys):
    source = tmp_path / "mod.py"
    source.write_text(textwrap.dedent("""\
        async def work(n):
            total = await start()
            return total
        async def idle():
            pass
    """))
    fake_pausemap = types.SimpleNamespace(PausemapAnalyzer=FakeAnalyzer)
    monkeypatch.setattr(cli, "PassManager", lambda: PassManager([AnnotatingPass]))
    monkeypatch.setattr(cli, "import_if_built", lambda path: fake_pausemap)
    FakeAnalyzer.analyzed = []

    assert cli.main([str(source)]) == 0
    assert FakeAnalyzer.analyzed == ["work"]
    assert capsys.readouterr().out.splitlines() == [
        "passes: AnnotatingPass",
        "coroutine state analysis: run directly",
        "",
        f"{source} (module mod)",
        "  async function work, line 1",
        "    has_await_expressions: True",
        "    global_vars: set()",
        "    await_chain_info: line 2 in_loop",
        "    closure_usage_x: ClosureVariableUsage(is_parameter=True)",
        "    pausemap:",
        "      segments:",
        "        #0 [0, 2) has_await  defined {total, i}  used {}",
        "          #1 [0, 1) has_await in_loop loop_type=for try_block_id=0"
        "  defined {}  used {i}",
        "        #2 [2, 3) has_return  defined {}  used {total}",
        "      variables:",
        "        total: member, paths [0] [0, 2]",
        "        tmp: (unclassified), paths (none)",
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
    variables = result.stdout.split("      variables:\n")[1].splitlines()
    assert variables == [
        "        total: member, paths [0] [0, 1, 2, 3] [0, 4]",
        "        i: member, paths [0] [0, 1, 2]",
        "        item: local, paths [3]",
        "        scale: member, paths [4] [4, 5]",
    ]


ASYNCIO_SOURCES = sorted((Path(asyncio_module.__file__).parent).glob("*.py"))


@pytest.mark.skipif(not ASYNCIO_SOURCES, reason="no asyncio sources")
def test_whole_asyncio_package_is_analysed(zarn_env):
    result = subprocess.run([sys.executable, "-m", "zarn", *map(str, ASYNCIO_SOURCES)],
                            env=zarn_env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout.count("    pausemap:\n") > 50
