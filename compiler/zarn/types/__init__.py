"""Symbols, symbol tables, type objects and the type-inference engine."""
