import asyncio as asyncio_module
import os
import pty
import re
import resource
import signal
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


ROOT = Path(__file__).resolve().parent.parent
DEEP = "async def pick(x, g):\n" + "".join(
    f"    {'if' if i == 0 else 'elif'} x == {i}:\n        await g({i})\n" for i in range(500))
FILES = {
    "good.py": GOOD,
    "enum.py": "x = 1\n", "types.py": "x = 1\n", "glob.py": "x = 1\n",
    "deep.py": DEEP,
    "big.py": "x = 1\n" * 400,
    "bad.py": "x = 1\ndef f(:\n",
    "nul.py": b"x = 1\n\0\n",
    "cookie.py": b"#!/usr/bin/env python\n# -*- coding: bogus -*-\n",
    "bom.py": b"\xef\xbb\xbf# coding: latin-1\n",
    "loose.py": "count = 0\n",
    "-x.py": "x = 1\n",
    "a/util.py": "x = 1\n", "b/util.py": "y = 2\n",
    "refused.py": "x = 1\nclass C:\n    global x, missing\n",
    "empty/notes.txt": "",
}
ZARN = [sys.executable, "-P", "-m", "zarn"]
CORPUS = [sys.executable, "-P", "-m", "zarn.corpus"]
DEV = [str(ROOT / "dev"), "analyse"]
GOOD_REPORTED = "good.py (module good)"


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    """A folder of the files a user might hand over, one for every situation."""
    root = tmp_path_factory.mktemp("project")
    for name, source in FILES.items():
        path = root / name
        path.parent.mkdir(exist_ok=True)
        path.write_bytes(source if isinstance(source, bytes) else source.encode())
    return root


def cap_memory():
    """A run-away read (of /dev/zero, say) fails in the child, not on the machine;
    the sanitizers reserve more address space than any cap allows."""
    if "asan" not in os.environ.get("LD_PRELOAD", ""):
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))


def run_in(project, command, env):
    return subprocess.run(command, cwd=project, env=dict(env, PYTHONUTF8="1"),
                          capture_output=True, encoding="utf-8", timeout=120,
                          preexec_fn=cap_memory)


@pytest.mark.parametrize("command, status, first_error, in_report", [
    pytest.param(DEV + ["good.py"], 0, "", GOOD_REPORTED, id="folder-shadows-stdlib",
                 marks=pytest.mark.skipif(not (ROOT / ".venv").is_dir(), reason="no ./dev set-up")),
    pytest.param(ZARN + ["deep.py", "good.py"], 0, "", GOOD_REPORTED, id="deep-segment-tree"),
    pytest.param(ZARN + ["/dev/zero", "good.py"], 1, "/dev/zero: error: not a regular file",
                 GOOD_REPORTED, id="device"),
    pytest.param(ZARN + [".", "good.py"], 1, ".: error: not a regular file", GOOD_REPORTED,
                 id="folder"),
    pytest.param(ZARN + ["--max-size", "2K", "big.py", "good.py"], 1,
                 "big.py: error: 2400 bytes, larger than the limit of 2 KiB (--max-size)",
                 GOOD_REPORTED, id="too-large"),
    pytest.param(ZARN + ["missing.py", "good.py"], 1,
                 "missing.py: error: No such file or directory", GOOD_REPORTED, id="missing"),
    pytest.param(ZARN + ["bad.py", "good.py"], 1, "bad.py:2: error: invalid syntax",
                 GOOD_REPORTED, id="syntax-error"),
    pytest.param(ZARN + ["nul.py"], 1,
                 "nul.py:2: error: source code string cannot contain null bytes", "", id="null-byte"),
    pytest.param(ZARN + ["cookie.py"], 1, "cookie.py:2: error: unknown encoding: bogus", "",
                 id="coding-cookie"),
    pytest.param(ZARN + ["bom.py"], 1, "bom.py:1: error: encoding problem: iso-8859-1 with BOM", "",
                 id="cookie-after-bom"),
    pytest.param(ZARN + ["refused.py", "good.py"], 1,
                 "refused.py: error: ValueError: 模块 refused 中 global 变量 missing 不存在",
                 GOOD_REPORTED, id="pass-fails"),
    pytest.param(ZARN + ["good.py", "--strict-typing", "loose.py"], 1,
                 "good.py: error: StrictTypingError: 严格类型检查失败，共 3 个错误", "", id="option-last"),
    pytest.param(ZARN + ["--", "-x.py"], 0, "", "-x.py (module -x)", id="dash-dash"),
    pytest.param(ZARN + ["-x.py"], 2, "usage: zarn [options] FILE... [-- FILE...]", "",
                 id="dash-file-without-dash-dash"),
    pytest.param(ZARN + ["--help"], 0, "", '"--" ends the options', id="help"),
    pytest.param(ZARN + ["a/util.py", "b/util.py"], 1,
                 "b/util.py: error: module name util is also that of a/util.py, which alone is analysed",
                 "a/util.py (module util)", id="same-module-name"),
    pytest.param(CORPUS + ["no/such"], 2, "no/such: error: no such folder", "",
                 id="stdlib-missing-folder"),
    pytest.param(CORPUS + ["empty"], 2, "empty: error: no Python file in it", "",
                 id="stdlib-no-python-file"),
])
def test_command_line(project, zarn_env, command, status, first_error, in_report):
    result = run_in(project, command, zarn_env)
    assert result.returncode == status, result.stderr
    assert (result.stderr.splitlines() or [""])[0] == first_error
    assert in_report in result.stdout


def test_a_reader_that_stops_ends_the_report_quietly(project, zarn_env):
    child = subprocess.Popen(ZARN + ["deep.py"], cwd=project, env=zarn_env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    child.stdout.readline()
    child.stdout.close()
    assert child.wait(timeout=120) == 141
    assert child.stderr.read() == b""
    child.stderr.close()


def test_progress_on_a_terminal_and_ctrl_c(project, zarn_env):
    """The progress line is rewritten in place on a terminal; Ctrl-C ends the
    run with one line."""
    (project / "long.py").write_text("".join(f"v{i} = {i}\n" for i in range(200_000)))
    leader, follower = pty.openpty()
    child = subprocess.Popen(ZARN + ["good.py", "long.py"], cwd=project, env=zarn_env,
                             stdout=subprocess.DEVNULL, stderr=follower)
    os.close(follower)
    seen = b""
    while b"long.py" not in seen:
        seen += os.read(leader, 4096)
    child.send_signal(signal.SIGINT)
    assert child.wait(timeout=60) == 130
    while True:
        try:
            chunk = os.read(leader, 4096)
        except OSError:  # the terminal closed with the child
            break
        if not chunk:
            break
        seen += chunk
    os.close(leader)
    text = seen.decode()
    assert "\r\x1b[K[0/2] reading good.py\r\x1b[K[1/2] reading long.py" in text
    assert text.endswith("\r\x1b[Kzarn: interrupted\r\n")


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
    info.escape_info["total"] = EscapeInfo(True, "return at stmt 1",
                                           [info.uses["total"][0]])
    info.escape_info["n"] = EscapeInfo(True, "call at stmt 0")
    return info


def segment(segment_id, block, start, end, *, defined=(), used=(), subs=(), **flags):
    fields = dict(has_await=False, has_return=False, has_break=False, has_continue=False,
                  in_loop=False, loop_type=None, try_block_id=None)
    fields.update(flags)
    return types.SimpleNamespace(
        segment_id=segment_id, statement_block_node=block, start_stmt_index=start,
        end_stmt_index=end,
        variables_defined=dict.fromkeys(defined), variables_used=dict.fromkeys(used),
        sub_segments=list(subs), **fields)


class FakeAnalyzer:
    analyzed = []

    def analyze(self, func):
        self.analyzed.append(func.name)
        body = func.body
        inner = segment(1, body, 0, 1, used=["i"], has_await=True, in_loop=True,
                        loop_type="for", try_block_id=0)
        first = segment(0, body, 0, 2, defined=["total", "i"], subs=[inner], has_await=True)
        last = segment(2, body, 1, 2, used=["total"], has_return=True)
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
        "ran: zarn.frontend (front end)",
        "ran: test_cli",
        "",
        f"{source} (module mod)",
        "  async function work, line 1",
        "    has_await_expressions: true",
        "    await_chain_info: [line 2 in_loop]",
        "    closure_usage: x (parameter), y (local), z (not found)",
        "    pausemap:",
        "      segments:",
        "        #0 lines 2-3 has_await  defined {i, total}  used {}",
        "          #1 line 2 has_await in_loop loop_type=for try_block_id=0  defined {}  used {i}",
        "        #2 line 3 has_return  defined {}  used {total}",
        "      variables:",
        "        total: member, paths [0], [0, 2]",
        "        tmp: (unclassified), paths (none)",
        "    dataflow:",
        "      defined: total at 2",
        "      used: total at 2 (returned), 2 (called); n at 1 (read)",
        "      escaping: total (returned at 2); n (call at stmt 0)",
        "    lambda, line 3",
        "      storage_mode: stack",
        "      closure_usage: n (parameter)",
        "  async function idle, line 4",
    ]


@pytest.mark.parametrize("value, full, expected", [
    ({"b", "a"}, False, "{a, b}"),
    (set(), False, "{}"),
    ({"k": [1, None, True]}, False, "{k: [1, none, true]}"),
    (list(range(10)), False, "[0, 1, 2, 3, 4, 5, 6, 7, ... 2 more]"),
    (list(range(10)), True, "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9]"),
    ([[[[[1]]]]], False, "[[[[...]]]]"),
    (PassStage.OPTIMIZATION, False, "OPTIMIZATION"),
])
def test_value_rendering(value, full, expected):
    assert cli.Report(full=full).value(value) == expected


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
    report = result.stdout.splitlines()
    assert report[report.index("    pausemap:"):] == [
        "    pausemap:",
        "      segments:",
        "        #0 lines 2-5 has_await  defined {i, total}  used {}",
        "          #1 lines 4-5 has_await in_loop loop_type=for  defined {}  used {}",
        "            #2 line 4 has_await in_loop loop_type=for await_result=item: unknown"
        "  defined {}  used {i}",
        "            #3 line 5 in_loop loop_type=for  defined {item}  used {total}",
        "        #4 lines 6-7 has_await  defined {scale}  used {total}",
        "        #5 line 8 has_return  defined {}  used {scale}",
        "      variables:",
        "        total: member, paths [0], [0, 1, 2, 3], [0, 4]",
        "        i: member, paths [0], [0, 1, 2]",
        "        item: local, paths [3]",
        "        scale: member, paths [4], [4, 5]",
        "    dataflow:",
        "      defined: total at 2, 5; item at 4; scale at 6",
        "      used: i at 3 (read), 4 (argument); n at 3 (read); fetch at 4 (called), 7 (called);"
        " total at 5 (read), 6 (read); item at 5 (read); scale at 7 (argument), 8 (returned)",
        "      escaping: i (argument at 4); scale (argument at 7)",
        "    assignments and awaits:",
        "      line 2  total: int, declares total",
        "      line 4  item: unknown, declares item",
        "      line 4  await fetch(...): unknown",
        "      line 5  total: unknown",
        "      line 6  scale: unknown, declares scale",
        "      line 7  await fetch(...): unknown",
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
    assert out[header + 1:header + 3] == ["  assignments and awaits:",
                                          "    line 1  LIMIT: int, declares LIMIT"]
    assert "    inferred_type: Callable[list[int], Awaitable[float]]" in out
    assert "    await_chain_info: [line 6 -> float]" in out
    assert "        #0 lines 5-6 has_await await_result=item: float  defined {total}  used {}" in out
    assert out[-4:] == ["    assignments and awaits:", "      line 5  total: int, declares total",
                        "      line 6  item: float, declares item",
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
    assert "    line 2  value: bytes, declares value" in result.stdout.splitlines()


def test_strict_typing_reports_every_message_of_a_file(tmp_path, zarn_env):
    loose = tmp_path / "loose.py"
    loose.write_text("count = 0\ndef add(a, b: int):\n    return a\n")
    typed = tmp_path / "typed.py"
    typed.write_text(TYPED.replace("LIMIT = 10", "LIMIT: int = 10"))
    result = subprocess.run([sys.executable, "-m", "zarn", "--strict-typing", str(loose), str(typed)],
                            env=zarn_env, capture_output=True, text=True)
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        f"{loose}: error: StrictTypingError: 严格类型检查失败，共 3 个错误",
        f"{loose}:1: error: 变量 'count' 缺少类型注解（位于第 1 行）",
        f"{loose}:2: error: 函数 'add' 的参数 'a' 缺少类型注解（位于第 2 行）",
        f"{loose}:2: error: 函数 'add' 缺少返回类型注解（位于第 2 行）",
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
    summaries = [line for line in result.stderr.splitlines() if "StrictTypingError: " in line]
    assert len(summaries) == len(ASYNCIO_SOURCES)
    assert all(line.startswith(tuple(f"{path}: error: StrictTypingError: 严格类型检查失败，共 "
                                     for path in ASYNCIO_SOURCES)) for line in summaries)
    messages = [line for line in result.stderr.splitlines() if line not in summaries]
    assert messages and all(re.match(r"(.*):\d+: error: ", line)[1] in map(str, ASYNCIO_SOURCES)
                            for line in messages)
