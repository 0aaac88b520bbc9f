"""Compiler passes.

``base`` is the pass framework; the passes themselves are extension
modules that the build installs beside it.
"""
