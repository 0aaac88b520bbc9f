"""Analyses shared by the passes.

``dataflow`` holds the data-flow record classes; the analysis libraries
are extension modules that the build installs beside it.
"""
