#!/usr/bin/env bash
# CI: proving standalone statements through Lean's community REPL. Installs LeanInteract (the
# range of pyproject.toml's `repl` extra; the package itself is installed by then) into the
# already-activated venv and runs the tests that need it: ReplEnv and
# the proof checker on LeanInteract's real servers against the fake REPL, the fake REPL's answers
# against LeanInteract's response models, statements through the runner and the command line.
# Without the extra these tests skip in the main run. Needs nothing but PyPI (no Lean).
set -euo pipefail
cd "$(dirname "$0")/.."
echo "== Lean's REPL through LeanInteract (the repl extra), on the fake REPL"
pip install --quiet "lean-interact>=0.11,<0.12"
python -m pytest -q -p no:cacheprovider -n auto tests/lean/test_lean_repl.py tests/runner/test_runner_repl.py tests/test_examples.py
