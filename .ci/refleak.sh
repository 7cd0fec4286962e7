#!/usr/bin/env bash
# No reference leaks: builds both extension modules against Debian's debug interpreter
# (python3.11-dbg, where sys.gettotalrefcount counts every reference) into a private directory,
# and runs tests/agent/test_refleaks.py there, so that its strict check applies: no round of calls of
# any operation may leave the interpreter's total reference count higher.
#
#   bash .ci/refleak.sh [PYTEST ARGS...]      # default: tests/agent/test_refleaks.py
#
# Installs what it needs: the debug interpreter and the headers (apt-get, as root, when missing),
# then pytest, CMake and Ninja into a virtual environment of the debug interpreter. Nothing is
# installed into the source tree or the active environment.
#
# WORKDIR    where the environment, the build and the package copy go (default: a new temporary
#            directory, removed after a clean run and kept, with its path printed, otherwise)
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
started=$SECONDS
debug_python=/usr/bin/python3.11-dbg
debug_headers=/usr/include/python3.11d

keep=1
if [[ -z "${WORKDIR:-}" ]]; then
  WORKDIR="$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-refleak.XXXXXX")"
  keep=0
fi
mkdir -p "$WORKDIR"
work="$(cd "$WORKDIR" && pwd)"
venv="$work/venv" build="$work/build" pkg="$work/pkg"

say() { printf '== refleak: %s\n' "$*"; }
die() { printf '== refleak: FAILED: %s\n' "$*" >&2; printf '   (kept in %s)\n' "$work" >&2; exit 1; }

# ---------------------------------------------------------------- the debug interpreter

if [[ ! -x $debug_python || ! -f $debug_headers/pyconfig.h || ! -f $debug_headers/Python.h ]] ||
   ! "$debug_python" -c 'import ensurepip' 2>/dev/null; then
  command -v apt-get >/dev/null || die "needs Debian's python3.11-dbg, python3.11-dev and python3.11-venv"
  say "installing the debug interpreter (apt-get)"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3.11-dbg python3.11-dev python3.11-venv g++ >/dev/null
fi
"$debug_python" -c 'import sys; sys.exit(not hasattr(sys, "gettotalrefcount"))' ||
  die "$debug_python does not count references (no sys.gettotalrefcount)"

say "a virtual environment of $("$debug_python" -c 'import sys; print(sys.version.split()[0])') (debug)"
rm -rf "$venv"
"$debug_python" -m venv "$venv"
"$venv/bin/python" -m pip install --quiet --disable-pip-version-check pytest cmake ninja

# ---------------------------------------------------------------- the build

# Debian's debug headers are links into the release ones, all but pyconfig.h. GCC resolves links
# in the paths of system headers, so with the headers on the -isystem path (as CMake puts an
# imported target's) Python.h would include the release pyconfig.h: no Py_DEBUG, no reference
# counting of our own. Hence plain -I, and a check that the counting is compiled in.
say "building both modules for the debug interpreter into $build"
rm -rf "$build"
PATH="$venv/bin:$PATH" cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_NO_SYSTEM_FROM_IMPORTED=ON -DTARNWICK_ASSERTS=ON -DTARNWICK_INPLACE=OFF \
  -DPython_EXECUTABLE="$venv/bin/python" >"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log"; die "CMake configuration failed"; }
PATH="$venv/bin:$PATH" cmake --build "$build" >>"$work/cmake.log" 2>&1 ||
  { tail -50 "$work/cmake.log"; die "build failed"; }

rm -rf "$pkg"
mkdir -p "$pkg"
cp -a "$repo/src/." "$pkg/"
find "$pkg" \( -name '*.so' -o -name '*.tmp-*' -o -name __pycache__ \) -prune -exec rm -rf {} +
modules="$pkg/tarnwick/agent/mcts/mcts_cy"
cp "$build"/base_mcts_cy.*.so "$build"/guidedrollout_cy.*.so "$modules/"
for so in "$modules"/*.so; do
  [[ $so == *311d-* ]] || die "$so is not built for the debug interpreter"
  grep -q _Py_RefTotal "$so" || die "$so was compiled without Py_DEBUG (release pyconfig.h?)"
done

export PYTHONPATH="$pkg${PYTHONPATH:+:$PYTHONPATH}"
"$venv/bin/python" - "$pkg" <<'EOF' || die "the debug build is not the one imported"
import sys
from tarnwick.agent.mcts.mcts_cy import base_mcts_cy, guidedrollout_cy
for m in (base_mcts_cy, guidedrollout_cy):
    if not m.__file__.startswith(sys.argv[1]):
        sys.exit(f"{m.__name__} comes from {m.__file__}")
EOF

# ---------------------------------------------------------------- the check

[[ $# -gt 0 ]] || set -- tests/agent/test_refleaks.py
say "running python -m pytest $* on the debug interpreter"
cd "$repo"
"$venv/bin/python" -m pytest -p no:cacheprovider "$@" || die "pytest failed"

say "no reference leaks ($((SECONDS - started)) s)"
[[ $keep == 1 ]] || rm -rf "$work"
