"""The benchmarks' floors written in C (floors.cpp), compiled on first use.

`load()` builds the extension for the running interpreter under build/bench-floors/ (once per
version of the source) and imports it. It includes the policy's own header of the object layouts
and tables (mcts_layout.hpp), so it calls a search object's operations through its table exactly
as the policy does, on our base or on one compiled by Cython.
"""

from __future__ import annotations

import hashlib
import importlib.util
import os
import shlex
import subprocess
import sysconfig
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
HEADERS = REPO / "src" / "tarnwick" / "agent" / "mcts" / "mcts_cy"

_module = None


def _build(out: Path) -> None:
    source = HERE / "floors.cpp"
    cxx = shlex.split(os.environ.get("CXX") or "c++")
    cmd = [*cxx, "-O3", "-std=c++20", "-shared", "-fPIC", "-fvisibility=hidden",
           f"-I{sysconfig.get_paths()['include']}", f"-I{HEADERS}", str(source), "-o", str(out)]
    tmp = out.with_name(f"{out.name}.{os.getpid()}.tmp")
    cmd[-1] = str(tmp)
    subprocess.run(cmd, check=True)
    os.replace(tmp, out)


def load():
    """The compiled floors module (built now if this version of the source has no build yet)."""
    global _module
    if _module is None:
        digest = hashlib.sha256((HERE / "floors.cpp").read_bytes()
                                + (HEADERS / "mcts_layout.hpp").read_bytes()).hexdigest()[:16]
        out = REPO / "build" / "bench-floors" / digest / ("_floors" + sysconfig.get_config_var("EXT_SUFFIX"))
        if not out.exists():
            out.parent.mkdir(parents=True, exist_ok=True)
            _build(out)
        spec = importlib.util.spec_from_file_location("_floors", out)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        from tarnwick.agent.mcts.mcts_cy.base_mcts_cy import Node

        module.bind(Node)
        _module = module
    return _module
