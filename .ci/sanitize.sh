#!/usr/bin/env bash
# Memory safety: builds both extension modules with AddressSanitizer and UndefinedBehaviorSanitizer
# (TARNWICK_SANITIZE=ON; UBSan checks do not recover) into a private directory, and runs the whole
# test suite against that build with gcc's sanitizer runtimes preloaded into the interpreter.
# Any sanitizer report fails the run.
#
#   bash .ci/sanitize.sh [PYTEST ARGS...]      # default: the whole suite (tests/)
#
# Assumes the README's test dependencies in the active environment (pip install ".[test]");
# installs what else it needs: g++ with its sanitizer runtimes (apt-get, as root), and CMake and
# Ninja (pip) when they are missing. Nothing is installed into the source tree.
#
# PYTHON     the interpreter to test with (default: python3 of the active environment)
# WORKDIR    where the build, the package copy and the logs go (default: a new temporary
#            directory, removed after a clean run and kept, with its path printed, otherwise)
#
# How a report is caught: ASan and UBSan both end the process with exit code 99 at the first
# report (ASan by default, UBSan because the modules are built with -fno-sanitize-recover=all).
# ASan writes its reports into WORKDIR/reports/asan.<pid>, also from subprocesses whose output a
# test captures; UBSan writes to stderr, which pytest leaves alone here (--capture=sys), and the
# whole output is searched for both runtimes' report lines as well. A probe built with the same
# flags checks first that each kind of report really ends a process and is seen.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
py="${PYTHON:-$(command -v python3 || command -v python)}"
started=$SECONDS

keep=1
if [[ -z "${WORKDIR:-}" ]]; then
  WORKDIR="$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-sanitize.XXXXXX")"
  keep=0
fi
mkdir -p "$WORKDIR"
work="$(cd "$WORKDIR" && pwd)"
build="$work/build" pkg="$work/pkg" reports="$work/reports" bin="$work/bin" log="$work/pytest.log"
rm -rf "$pkg" "$reports" "$bin"
mkdir -p "$reports" "$bin"

say() { printf '== sanitize: %s\n' "$*"; }
die() { printf '== sanitize: FAILED: %s\n' "$*" >&2; printf '   (build, logs and reports kept in %s)\n' "$work" >&2; exit 1; }

# ---------------------------------------------------------------- tools

runtime() { g++ -print-file-name="$1"; }  # the bare name when gcc has no such runtime
if ! command -v g++ >/dev/null || [[ "$(runtime libasan.so)" != /* || "$(runtime libubsan.so)" != /* ]]; then
  command -v apt-get >/dev/null || die "g++ with libasan and libubsan is needed"
  say "installing g++ and its sanitizer runtimes (apt-get)"
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq g++ >/dev/null
fi
libasan="$(runtime libasan.so)" libubsan="$(runtime libubsan.so)"
[[ -f "$libasan" && -f "$libubsan" ]] || die "gcc's libasan.so / libubsan.so not found"

if ! command -v cmake >/dev/null || ! command -v ninja >/dev/null; then
  say "installing cmake and ninja (pip)"
  "$py" -m pip install --quiet cmake ninja
  hash -r
fi

# Compilers that tests start (the Cython fixtures, the version probe) run without the
# sanitizer runtime: they are not what is checked here, and must not add reports of their own.
for tool in cc c++ gcc g++ clang clang++ ${CC:-} ${CXX:-}; do
  tool="${tool%% *}"
  real="$(command -v "$tool" 2>/dev/null)" || continue
  [[ -e "$bin/${tool##*/}" ]] && continue
  printf '#!/bin/sh\nunset LD_PRELOAD\nexec %q "$@"\n' "$real" >"$bin/${tool##*/}"
  chmod +x "$bin/${tool##*/}"
done

# The environment of every run below: the runtimes preloaded, Python allocating with malloc so
# that ASan sees every object, leak detection off (the interpreter keeps memory until exit).
# No suppressions.
run_sanitized() {
  env PATH="$bin:$PATH" \
    LD_PRELOAD="$libasan $libubsan" \
    PYTHONMALLOC=malloc \
    ASAN_OPTIONS="detect_leaks=0:exitcode=99:log_path=$reports/asan:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=99" \
    "$@"
}

# ---------------------------------------------------------------- the harness catches reports

say "checking that reports end the process and are seen"
cat >"$work/probe.cpp" <<'EOF'
#include <cstdlib>
extern "C" int add_one(int x) { return x + 1; }  // signed overflow for INT_MAX
extern "C" __attribute__((no_sanitize("undefined")))  // left to ASan
int past_end(int i) {  // heap overflow for i >= 4
  volatile int *p = static_cast<int *>(std::malloc(4 * sizeof(int)));
  int v = p[i];
  std::free(const_cast<int *>(p));
  return v;
}
EOF
g++ -shared -fPIC -g -O1 -fsanitize=address,undefined -fno-sanitize-recover=all \
  "$work/probe.cpp" -o "$work/probe.so"
probe() {  # probe CALL EXPECTED_RC [PATTERN]: PATTERN in what the process printed or reported
  local out rc
  out="$(run_sanitized "$py" -c "import ctypes; print(ctypes.CDLL('$work/probe.so').$1)" 2>&1)" && rc=0 || rc=$?
  [[ $rc == "$2" ]] || die "probe $1 exited with $rc, expected $2: $out"
  [[ -z "${3:-}" ]] || { printf '%s\n' "$out"; cat "$reports"/asan.* 2>/dev/null || true; } | grep -q "$3" ||
    die "probe $1: no '$3' in its output or reports"
}
probe "add_one(5)" 0
probe "add_one(2**31 - 1)" 99 "runtime error: signed integer overflow"
probe "past_end(0)" 0
probe "past_end(4)" 99 "ERROR: AddressSanitizer: heap-buffer-overflow"
compgen -G "$reports/asan.*" >/dev/null || die "ASan wrote no report file into $reports"
rm -f "$reports"/asan.*

# ---------------------------------------------------------------- the sanitized build

# The optimisation the package ships with (the suite checks floating-point results to the bit),
# with assert() kept, CPython's inline header checks included.
say "building both modules with ASan and UBSan into $build"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ \
  -DTARNWICK_SANITIZE=ON -DTARNWICK_ASSERTS=ON -DTARNWICK_INPLACE=OFF -DPython_EXECUTABLE="$py" >"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log"; die "CMake configuration failed"; }
cmake --build "$build" >>"$work/cmake.log" 2>&1 || { tail -50 "$work/cmake.log"; die "build failed"; }

# A private copy of the package with the sanitized modules in place of any others.
mkdir -p "$pkg"
cp -a "$repo/src/." "$pkg/"
find "$pkg" \( -name '*.so' -o -name '*.tmp-*' -o -name __pycache__ \) -prune -exec rm -rf {} +
modules="$pkg/tarnwick/agent/mcts/mcts_cy"
cp "$build"/base_mcts_cy.*.so "$build"/guidedrollout_cy.*.so "$modules/"
for so in "$modules"/*.so; do
  grep -q __asan_init "$so" || die "$so is not instrumented"
done

export PYTHONPATH="$pkg${PYTHONPATH:+:$PYTHONPATH}"
run_sanitized "$py" - "$pkg" <<'EOF' || die "the sanitized modules are not the ones imported"
import sys
from tarnwick.agent.mcts.mcts_cy import base_mcts_cy, guidedrollout_cy
for m in (base_mcts_cy, guidedrollout_cy):
    if not m.__file__.startswith(sys.argv[1]):
        sys.exit(f"{m.__name__} comes from {m.__file__}")
EOF

# ---------------------------------------------------------------- the suite

[[ $# -gt 0 ]] || set -- tests
say "running python -m pytest $* under the sanitizers"
cd "$repo"
set +e
run_sanitized "$py" -m pytest --capture=sys -p no:cacheprovider "$@" 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
set -e

failed=0
if compgen -G "$reports/asan.*" >/dev/null; then
  for report in "$reports"/asan.*; do
    printf '\n== sanitize: AddressSanitizer report %s\n' "$report"
    cat "$report"
  done
  failed=1
fi
if grep -nE 'runtime error:|ERROR: AddressSanitizer|SUMMARY: (Address|UndefinedBehavior)Sanitizer' "$log"; then
  failed=1
fi
[[ $failed == 0 ]] || die "sanitizer reports (above)"
[[ $rc == 0 ]] || die "pytest exited with $rc$([[ $rc == 99 ]] && echo ' (a sanitizer report ended it)')"

say "clean: no sanitizer reports ($((SECONDS - started)) s)"
[[ $keep == 1 ]] || rm -rf "$work"
