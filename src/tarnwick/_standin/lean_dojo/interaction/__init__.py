"""Where LeanDojo keeps its interaction types (see the package's docstring)."""
