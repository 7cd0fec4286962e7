#!/usr/bin/env bash
# Type check of the Python layers: mypy over src/tarnwick with the settings in pyproject.toml
# ([tool.mypy]: the package's modules and the stubs of its native modules; LeanDojo read
# through the stubs in typings/). Runs from the repository root in the active environment and
# installs mypy into it when missing; needs neither a build nor torch.
#
#   bash .ci/mypy.sh [MYPY ARGS...]
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
started=$SECONDS
if ! python -c "import mypy" 2>/dev/null; then
    python -m pip install --quiet "mypy>=1.10"
fi
python -m mypy --version
python -m mypy --cache-dir "${MYPY_CACHE_DIR:-.mypy_cache}" "$@"
echo "mypy: done in $((SECONDS - started)) s"
