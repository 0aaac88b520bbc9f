"""Import statements."""

from __future__ import annotations

from zarn.ir.base import IRNode


class IRImportAlias(IRNode):
    """One imported name: ``name`` (dotted) and ``asname``.

    ``bound_name`` is the name the import binds: the ``asname``, else the
    first component of ``name``; "*" binds nothing.
    """

    node_type = "alias"

    def __init__(self, name, asname=None, *, source_line=0):
        super().__init__(name=name, source_line=source_line)
        self.asname = asname
        self.bound_name = asname or name.partition(".")[0]


class IRImportNode(IRNode):
    """``import a.b as c`` or ``from .m import x``: ``names`` holds the aliases,
    ``module`` the module of a from-import (None otherwise), ``level`` its dots."""

    node_type = "import"
    _child_fields = ("names",)

    def __init__(self, names, module=None, level=0, *, source_line=0):
        super().__init__(source_line=source_line)
        self.names = list(names)
        self.module = module
        self.level = level
        self._adopt_children()

    def resolve_import(self, compiler):
        """Ask the compiler to resolve this import: ``compiler.resolve_import(self)``.

        Returns what the compiler returns; without a compiler (None) there is
        nothing to resolve and the result is None.
        """
        if compiler is None:
            return None
        return compiler.resolve_import(self)
