"""Benchmarks of the guided-rollout policy, side by side with a pure-Python implementation.

See bench/README.md for what is measured and how to run it (``python bench/run.py``).
"""
