"""zarn: a compiler for statically annotated Python modules.

This package holds the compiler's front end, IR, symbol and type services,
pass framework, pass manager and command line.  The analysis and
optimisation passes are extension modules installed into
``zarn.analysis`` and ``zarn.passes``.
"""
