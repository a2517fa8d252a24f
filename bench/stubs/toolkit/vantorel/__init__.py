"""Null stand-in for the component toolkit (see bench/nulltk.py)."""
