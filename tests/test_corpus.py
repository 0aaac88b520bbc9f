import textwrap

from zarn import corpus
from zarn.manager import PassManager
from zarn.passes.base import BasePass, PassStage

GOOD = """\
class NotFound(Error):
    pass
class Denied(Error):
    pass

async def fetch(session):
    page = await session.get()
    return page

def plain():
    return 1
"""


class PickyPass(BasePass):
    """Fails, naming the file and a line, on every module whose name starts with "picky"."""

    name = "picky"
    stage = PassStage.TYPE_ANALYSIS

    def run(self, ir_module, context):
        if ir_module.name.startswith("picky"):
            raise ValueError(f"变量 '{ir_module.name}' 在第 {len(ir_module.nodes)} 行")
        return ir_module


def write_tree(root, files):
    for name, source in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(source))


def test_files_in_order_without_site_packages_and_caches(tmp_path):
    write_tree(tmp_path, {"b.py": "", "a/z.py": "", "a/y.txt": "", "site-packages/s.py": "",
                          "a/__pycache__/c.py": "", "a.py": ""})
    found = [path.relative_to(tmp_path).as_posix() for path in corpus.python_files(tmp_path)]
    assert found == ["a.py", "b.py", "a/z.py"]


def test_counts_failures_grouped_by_module_and_error_and_unparsed_files_apart(tmp_path):
    write_tree(tmp_path, {"good.py": GOOD, "picky_one.py": "x = 1\n",
                          "picky_two.py": "x = 1\ny = 2\n", "broken.py": "def f(:\n"})
    (tmp_path / "coding.py").write_bytes(b"# -*- coding: uft-8 -*-\nx = 1\n")
    run = corpus.CorpusRun(PassManager([PickyPass]))
    for path in corpus.python_files(tmp_path):
        run.run_file(path)
    assert (run.files, run.parsed, len(run.unparsed)) == (5, 3, 2)
    assert (run.functions, run.async_analysed, run.merges) == (2, 0, 0)
    (step, kind), = run.failures
    assert (step, kind) == ("test_corpus", "ValueError: 变量 '…' 在第 N 行")
    assert [path.name for path, _ in run.failures[step, kind]] == ["picky_one.py", "picky_two.py"]
    assert run.failed_files() == 2

    out = []
    run.report(tmp_path, type("Out", (), {"write": lambda self, text: out.append(text)})())
    lines = "".join(out).splitlines()
    assert lines[:3] == ["ran: zarn.frontend (front end)", "ran: picky (test_corpus)",
                         f"tree: {tmp_path}"]
    assert "  test_corpus: ValueError: 变量 '…' 在第 N 行  (2 files)" in lines
    assert "    picky_two.py: ValueError: 变量 'picky_two' 在第 2 行" in lines
    assert "  broken.py:1: invalid syntax" in lines


def test_command_runs_the_built_modules_and_exits_clean(tmp_path, capsys):
    write_tree(tmp_path, {"good.py": GOOD})
    assert corpus.main([str(tmp_path)]) == 0
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "ran: zarn.frontend (front end)"
    assert "async functions analysed        1" in out
    assert "group merges                    1  in 1 files" in out
    assert any(line.startswith("front end: ") for line in out)
