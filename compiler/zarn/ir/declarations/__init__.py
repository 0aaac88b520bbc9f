"""Declaration nodes: functions, methods, parameters, classes and imports."""

from zarn.ir.declarations.class_def import IRClassNode
from zarn.ir.declarations.function import IRFunctionNode, IRMethodNode, IRParameter
from zarn.ir.declarations.imports import IRImportAlias, IRImportNode

__all__ = ["IRClassNode", "IRFunctionNode", "IRMethodNode", "IRParameter",
           "IRImportAlias", "IRImportNode"]
