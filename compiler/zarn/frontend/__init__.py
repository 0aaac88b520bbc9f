"""The front end: Python source to an IR module with its symbols registered."""

from __future__ import annotations

import ast
from pathlib import PurePath

from zarn.frontend.binder import bind
from zarn.frontend.builder import Builder

__all__ = ["parse"]


def parse(source, filename="<string>", module_name=None):
    """Parse ``source`` (text or bytes) into an ``IRModule``.

    ``module_name`` is the module's dotted name, by default the file's stem
    ("__main__" for a pseudo-file such as "<string>").  Bad source raises
    ``SyntaxError`` naming ``filename`` and the line.
    """
    tree = ast.parse(source, filename=filename)
    if module_name is None:
        module_name = "__main__" if filename.startswith("<") else PurePath(filename).stem
    module = Builder(module_full_name=module_name, filename=filename).build(tree)
    bind(module)
    return module
