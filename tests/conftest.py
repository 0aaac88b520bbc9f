import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import zarn
from zarn.frontend import parse


@pytest.fixture
def build():
    """Parse a (dedented) source snippet into an IR module."""
    return lambda source, **kwargs: parse(textwrap.dedent(source), **kwargs)


@pytest.fixture
def find():
    """The nodes below ``root`` of class ``cls`` whose attributes match, in walk order."""
    def find(root, cls, **attrs):
        return [node for node in root.walk()
                if isinstance(node, cls)
                and all(getattr(node, key, None) == value for key, value in attrs.items())]
    return find


@pytest.fixture
def zarn_env():
    """The environment for a child interpreter that must import this zarn."""
    env = dict(os.environ)
    root = str(Path(zarn.__file__).resolve().parent.parent)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [root, env.get("PYTHONPATH")]))
    return env


@pytest.fixture
def run_python(zarn_env):
    """Runs (dedented) code in a child interpreter that imports this zarn (-O with optimize)."""
    def run(code, *, optimize=False):
        args = [sys.executable, *(["-O"] if optimize else []), "-c", textwrap.dedent(code)]
        return subprocess.run(args, env=zarn_env, capture_output=True, text=True, timeout=120)
    return run
