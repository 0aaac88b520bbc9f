"""The pass framework: the pass base class, the run context and the stages."""

from __future__ import annotations

from enum import IntEnum


class PassStage(IntEnum):
    """Pipeline stages; passes run in the order of these members."""

    TYPE_ANALYSIS = 1
    POST_ANALYSIS = 2
    DATA_FLOW = 3
    OPTIMIZATION = 4


class PassContext:
    """What one run of the pipeline hands every pass; ``compiler`` resolves imports."""

    def __init__(self, compiler=None):
        self.compiler = compiler


class BasePass:
    """Base class of the passes.

    A pass declares ``name`` and ``stage`` as class attributes (the manager
    puts one without ``stage`` at ``PassStage.DATA_FLOW``) and implements
    ``run(ir_module, context)``, returning the module.
    """

    def __init__(self):
        pass

    def run(self, ir_module, context):
        raise NotImplementedError(f"{type(self).__name__} does not implement run")
