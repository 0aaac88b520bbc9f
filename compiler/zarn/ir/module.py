"""The module node."""

from __future__ import annotations

from zarn.ir.base import IRNode


class IRModule(IRNode):
    """A source module: ``nodes`` are its top-level statements, whose parent it is.

    ``name`` is the module's last dotted component, ``module_full_name`` the
    dotted name, ``filename`` the source it was parsed from.
    """

    node_type = "module"
    scope_kind = "module"
    _child_fields = ("nodes",)

    def __init__(self, nodes=None, *, name=None, module_full_name=None, filename=None,
                 source_line=0):
        if module_full_name and not name:
            name = module_full_name.rpartition(".")[2]
        super().__init__(name=name, source_line=source_line)
        self.module_full_name = module_full_name or name
        self.filename = filename
        self.nodes = [] if nodes is None else list(nodes)
        self._adopt_children()
