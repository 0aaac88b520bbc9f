"""The front end: Python source to an IR module with its symbols registered.

Group nodes.  Every class statement at module level that has a base-class
list becomes the only member of an ``IRGroupNode`` standing in its place in
``IRModule.nodes``; the group's name is that list as written (``ast.unparse``
spelling, keywords included: "Exception", "unittest.TestCase",
"metaclass=ABCMeta").  Groups of one name form a class family, and families
are written side by side in real modules: exception hierarchies, test cases,
the handlers or codecs of one protocol.  The standard library of Python 3.13
has about 2300 such neighbours in some 500 modules, so the group merge pass
has real work there.  A class without a base list, and every statement that
is no class, stays where it stands, so imports remain direct children of the
module.
"""

from __future__ import annotations

import ast
import gc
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
    if module_name is None:
        module_name = "__main__" if filename.startswith("<") else PurePath(filename).stem
    # Everything made here stays alive until the tree is built, so the cyclic
    # collector would only traverse the growing tree again and again.
    collecting = gc.isenabled()
    gc.disable()
    try:
        tree = ast.parse(source, filename=filename)
        module = Builder(module_full_name=module_name, filename=filename).build(tree)
        del tree
        bind(module)
    finally:
        if collecting:
            gc.enable()
    return module
