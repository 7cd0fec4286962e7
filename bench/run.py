#!/usr/bin/env python3
"""Runs the benchmark suite and prints one table: native, pure Python and floor, with ratios.

    python bench/run.py                      # everything (about 3 minutes)
    python bench/run.py --quick              # smaller trees, fewer rounds: does it all run?
    python bench/run.py -k search            # a part (any pytest selection works)
    python bench/run.py --table-json out.json
    python bench/run.py --base cython        # the policy on a base compiled by Cython

It measures the development build installed into src/ when there is one (the
`cmake ... -DTARNWICK_INPLACE=ON` build), else the installed package; set
TARNWICK_BENCH_INSTALLED=1 to measure the installed package regardless. Further arguments go to
pytest (pytest-benchmark options included, e.g. --benchmark-json=FILE for every statistic).
"""

import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


def main(argv):
    if "--base" in argv:
        # Read here, not by pytest: the base must be loaded before the benchmarks import the policy.
        i = argv.index("--base")
        os.environ["TARNWICK_BENCH_BASE"] = argv[i + 1]
        argv = argv[:i] + argv[i + 2:]
    args = [
        HERE,
        "-q",
        "-p", "no:cacheprovider",
        "-o", "python_files=bench_*.py",
        "-o", "python_functions=bench_*",
        "-o", "addopts=",
        "--benchmark-quiet",
        *argv,
    ]
    return pytest.main(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
