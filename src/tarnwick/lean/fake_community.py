"""An offline rig for LeanInteract's real servers: a fake ``lake`` and a fake community REPL.

LeanInteract's ``LeanServer`` starts the REPL as ``<lake_path> env <repl dir>/.lake/build/bin/repl``
in the project's folder. This rig makes a folder holding

- ``bin/lake``: a small ``lake`` whose ``env`` runs the rest of its command line (as ``lake env``
  does) and whose ``--version`` answers, so LeanInteract's checks pass;
- ``repl/``: a REPL "project" with a ``lean-toolchain`` and ``.lake/build/bin/repl``, a script
  running :mod:`tarnwick.lean._fake_community_repl` (the REPL's protocol over the example
  prover, with faults on demand);
- ``plan.json``: what the fake REPL does from its next start on (see :meth:`FakeREPL.set_plan`).

:meth:`FakeREPL.config` gives a real ``LeanREPLConfig`` pointed at them (``local_repl_path``,
``lake_path``, ``build_repl=False``), so nothing is downloaded or built::

    from tarnwick.lean.fake_community import FakeREPL
    from tarnwick.lean.repl import ReplEnv

    rig = FakeREPL("/tmp/rig")
    with ReplEnv("theorem t (p q : Prop) : p ∧ q → q ∧ p := by", repl=rig.config()) as env:
        print(env.initial_state.pp)

The rig changes nothing process-wide except the one environment variable that tells the fake REPL
where its plan is, and it pickles as its folder, so it travels to worker processes.
"""

from __future__ import annotations

import json
import os
import shlex
import stat
import sys
from pathlib import Path
from typing import List, Mapping, Optional, Sequence, Union

from ._fake_community_repl import PLAN_VARIABLE

__all__ = ["FakeREPL", "PLAN_VARIABLE", "TOOLCHAIN"]

TOOLCHAIN = "leanprover/lean4:v4.19.0\n"
_SCRIPT = Path(__file__).with_name("_fake_community_repl.py")


def _executable(path: Path, text: str) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")
    path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


class FakeREPL:
    """The rig's folder ``root`` (made if missing) and its plan; see the module's docstring."""

    def __init__(self, root: Union[str, Path]):
        self.root = Path(root).absolute()
        self.lake_path = self.root / "bin" / "lake"
        self.repl_dir = self.root / "repl"
        self.plan_path = self.root / "plan.json"
        self.log_path = self.root / "repl.log"
        self._make()

    def _make(self) -> None:
        lake = ("#!/bin/sh\n"
                'if [ "$1" = "--version" ]; then echo "Lake version 5.0.0-fake (Lean version 4.19.0)"; exit 0; fi\n'
                'if [ "$1" = "env" ]; then shift; exec "$@"; fi\n'
                'echo "fake lake: only \'env\' and \'--version\' are known here" >&2; exit 1\n')
        if not self.lake_path.exists():
            _executable(self.lake_path, lake)
        repl = self.repl_dir / ".lake" / "build" / "bin" / "repl"
        if not repl.exists():
            (self.repl_dir).mkdir(parents=True, exist_ok=True)
            (self.repl_dir / "lean-toolchain").write_text(TOOLCHAIN, encoding="utf-8")
            # The plan's path is fixed in the script too, so a REPL started with a cleaned
            # environment still finds it.
            command = (f"{PLAN_VARIABLE}=${{{PLAN_VARIABLE}:-{shlex.quote(str(self.plan_path))}}} "
                       f"exec {shlex.quote(sys.executable)} {shlex.quote(str(_SCRIPT))} \"$@\"")
            _executable(repl, f"#!/bin/sh\n{command}\n")
        if not self.plan_path.exists():
            self.set_plan()

    def config(self, **options):
        """A real ``lean_interact.LeanREPLConfig`` that starts the fake REPL (``options`` go to it,
        e.g. ``memory_hard_limit_mb``)."""
        from lean_interact import LeanREPLConfig

        return LeanREPLConfig(local_repl_path=str(self.repl_dir), build_repl=False,
                              lake_path=str(self.lake_path), **options)

    def set_plan(self, *, startup: Optional[str] = None, import_seconds: float = 0.0,
                 tactic_seconds: Union[float, Sequence[float], None] = None,
                 max_commands: Optional[int] = None, tactics: Optional[Mapping[str, str]] = None) -> None:
        """What the fake REPL does from its next start on: ``startup`` "hang" or "exit"; the
        seconds an import takes; the seconds a tactic takes (a number or ``(least, most)``); the
        requests it answers before it ends; faults for given tactics ("hang", "oom", "exit N",
        "garbage", "crash_after", "sleep S"). No arguments: behave, at once."""
        if isinstance(tactic_seconds, (list, tuple)):
            tactic_seconds = [float(tactic_seconds[0]), float(tactic_seconds[1])]
        plan = {"log": str(self.log_path), "startup": startup, "import_seconds": import_seconds,
                "tactic_seconds": tactic_seconds, "max_commands": max_commands, "tactics": dict(tactics or {})}
        tmp = self.plan_path.with_suffix(".tmp")
        tmp.write_text(json.dumps(plan), encoding="utf-8")
        os.replace(tmp, self.plan_path)

    @property
    def log(self) -> List[str]:
        """What the fake REPLs did since the rig was made: "start" per process, "import ..." per
        import."""
        if not self.log_path.exists():
            return []
        return self.log_path.read_text(encoding="utf-8").splitlines()

    def count(self, what: str) -> int:
        """How many lines of :attr:`log` start with ``what`` ("start", "import")."""
        return sum(line.split(" ", 1)[0] == what for line in self.log)

    def __reduce__(self):
        return (FakeREPL, (str(self.root),))

    def __repr__(self) -> str:
        return f"FakeREPL({str(self.root)!r})"
