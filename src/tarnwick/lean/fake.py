"""An offline rig for LeanDojo's real ``Dojo``: a local repository and a fake Lean REPL.

Proving in Lean needs a Lean toolchain and a repository traced by LeanDojo, neither of which can
be had offline. This rig runs LeanDojo's own ``Dojo`` class all the same, replacing only what
needs them:

- the repository is a local git repository (``lean-toolchain``, ``lakefile.lean`` and one
  ``.lean`` file of propositional theorems), made by the rig; ``LeanGitRepo`` reads it offline
  into a cache folder of the rig's own, with LeanDojo's remote cache turned off;
- tracing (``get_traced_repo_path``) copies the repository with LeanDojo's ``Lean4Repl.lean``
  beside it, and the traced file of a theorem is found by reading the ``.lean`` file itself;
- ``lake`` on ``PATH`` is a small program (:mod:`tarnwick.lean._fake_repl`) that speaks the
  REPL's protocol over the pseudo-terminal ``Dojo`` opens, backed by the example prover, and can
  be told to hang, crash, exit early or print malformed output.

Everything else (writing the modified file, starting the process through pexpect, the JSON
exchanges, the errors LeanDojo raises) is LeanDojo's code. Use it to try :class:`DojoEnv
<tarnwick.lean.DojoEnv>` and a whole search without Lean::

    from tarnwick.lean import DojoEnv
    from tarnwick.lean.fake import FakeLean

    with FakeLean("/tmp/rig") as rig, DojoEnv(rig.theorem("and_swap"), tactic_timeout=5) as env:
        print(env.initial_state.pp)

The rig changes process-wide things while it is active (attributes of LeanDojo's modules,
``PATH``, two environment variables) and puts them back when it stops. It needs ``git`` on PATH,
as LeanDojo itself does.

Several processes may start a rig on one folder at once (the workers of a run, say): what the
folder holds is made once, under a lock on ``rig.lock`` in it, and every file a running fake Lean
reads (the ``lake`` program, the plan, the traced copy) appears whole or not at all. They then
share one rig: one repository, one plan, one log of starts. A start keeps the plan the folder
already has (so the faults one process asked for reach the others' fake Lean too); call
:meth:`FakeLean.set_plan` to change it.
"""

from __future__ import annotations

import contextlib
import fcntl
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Mapping, Optional, Tuple, Union

__all__ = ["FakeLean", "DEFAULT_THEOREMS", "PLAN_VARIABLE"]

PLAN_VARIABLE = "TARNWICK_FAKE_LEAN_PLAN"
DEFAULT_THEOREMS: Dict[str, str] = {
    "and_swap": "p ∧ q → q ∧ p",
    "or_swap": "p ∨ q → q ∨ p",
    "modus_tollens": "(p → q) → ¬q → ¬p",
    "and_or_distrib": "p ∧ (q ∨ r) → (p ∧ q) ∨ (p ∧ r)",
    "not_a_theorem": "p → q",
}
TOOLCHAIN = "leanprover/lean4:v4.9.0\n"
_REPL_SCRIPT = Path(__file__).with_name("_fake_repl.py")


@dataclass
class _TracedTheorem:
    """Where a theorem and its proof are in its file (what Dojo asks of a traced theorem)."""

    start: object
    proof: Tuple[object, object]

    def locate_proof(self):
        return self.proof


class _TracedFile:
    """A traced file read from its source: what ``Dojo`` uses of LeanDojo's ``TracedFile``."""

    has_prelude = False
    comments: List[object] = []

    def __init__(self, root_dir: Path, path: Path):
        from lean_dojo import LeanFile

        self.root_dir, self.path = root_dir, path
        self.lean_file = LeanFile(root_dir, path)  # FileNotFoundError when it is missing

    @property
    def abs_path(self) -> Path:
        return self.root_dir / self.path

    def get_traced_theorem(self, theorem) -> Optional[_TracedTheorem]:
        from lean_dojo import Pos

        code = self.lean_file.code
        head = re.compile(rf"\s*(theorem|lemma)\s+{re.escape(theorem.full_name)}(\s|$)")
        i = next((k for k, line in enumerate(code) if head.match(line)), None)
        if i is None:
            return None
        j = i
        while ":=" not in code[j]:
            j += 1
            if j == len(code):
                return None
        end = j
        while end + 1 < len(code) and code[end + 1].strip() and not head.match(code[end + 1]) \
                and not re.match(r"\s*(theorem|lemma)\s", code[end + 1]):
            end += 1
        proof = (Pos(j + 1, code[j].index(":=") + 3), Pos(end + 1, len(code[end]) + 1))
        return _TracedTheorem(Pos(i + 1, 1), proof)


def _theorem_file(theorems: Mapping[str, str]) -> str:
    from tarnwick.prover.logic import parse_formula, variables

    parts = []
    for name, formula in theorems.items():
        props = " ".join(variables(parse_formula(formula)))
        binders = f" ({props} : Prop)" if props else ""
        parts.append(f"theorem {name}{binders} : {formula} := by\n  sorry\n")
    return "\n".join(parts)


def _git(cwd: Path, *args: str) -> str:
    cmd = ["git", "-c", "user.name=tarnwick", "-c", "user.email=tarnwick@localhost",
           "-c", "init.defaultBranch=main", "-c", "commit.gpgsign=false", *args]
    return subprocess.run(cmd, cwd=cwd, check=True, capture_output=True, text=True).stdout.strip()


class FakeLean:
    """A local Lean repository of propositional theorems, and LeanDojo set up to run them on the
    fake REPL (see the module's docstring). A context manager: patches apply inside it.

    ``root`` is a folder of the rig's own (made if missing; the repository, LeanDojo's cache and
    the ``lake`` program go there). ``theorems`` maps names to formulas in Lean syntax.
    """

    def __init__(self, root: Union[str, Path], theorems: Optional[Mapping[str, str]] = None, *,
                 file: str = "Example.lean", name: str = "fake-lean-project"):
        self.root = Path(root).absolute()
        self.theorems = dict(DEFAULT_THEOREMS if theorems is None else theorems)
        self.file = Path(file)
        self.repo_dir = self.root / name
        self.plan_path = self.root / "plan.json"
        self.log_path = self.root / "starts.log"
        self.repo = None
        self._undo: List[tuple] = []

    # -------------------------------------------------------------- set-up

    @contextlib.contextmanager
    def _locked(self):
        """Hold the folder's lock: one process at a time makes or changes what it holds."""
        self.root.mkdir(parents=True, exist_ok=True)
        with open(self.root / "rig.lock", "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            try:
                yield
            finally:
                fcntl.flock(lock, fcntl.LOCK_UN)

    def _scratch(self, name: str) -> Path:
        """A fresh path beside ``name`` in the rig's folder, for making something whole first."""
        return self.root / f".{name}.{os.getpid()}.tmp"

    def _make_repository(self) -> None:
        """The repository, made once (call with the lock held). It is made beside its place and
        moved there when complete, so no process ever sees it half-made."""
        if (self.repo_dir / ".git").exists():
            return
        work = self._scratch(self.repo_dir.name)
        shutil.rmtree(work, ignore_errors=True)
        work.mkdir(parents=True)
        (work / "lean-toolchain").write_text(TOOLCHAIN, encoding="utf-8")
        (work / "lakefile.lean").write_text(
            "import Lake\nopen Lake DSL\n\npackage fake\n\n@[default_target]\nlean_lib Example\n",
            encoding="utf-8")
        (work / self.file).parent.mkdir(parents=True, exist_ok=True)
        (work / self.file).write_text(_theorem_file(self.theorems), encoding="utf-8")
        _git(work, "init", "-q")
        _git(work, "add", ".")
        _git(work, "commit", "-q", "-m", "theorems")
        try:
            os.rename(work, self.repo_dir)  # also onto an empty folder
        except OSError as e:
            shutil.rmtree(work, ignore_errors=True)
            raise RuntimeError(f"{self.repo_dir} exists and is not the rig's repository ({e.strerror}); "
                               "remove it or give the rig another folder") from None

    def _write_whole(self, path: Path, text: str, mode: int = 0o644) -> None:
        """Write ``path`` by replacing it: a reader (or ``exec``) sees the old or the new file."""
        if path.exists() and path.read_text(encoding="utf-8") == text \
                and path.stat().st_mode & 0o777 == mode:
            return
        work = self._scratch(path.name)
        work.write_text(text, encoding="utf-8")
        os.chmod(work, mode)
        os.replace(work, path)

    def _make_lake(self) -> Path:
        bin_dir = self.root / "bin"
        bin_dir.mkdir(parents=True, exist_ok=True)
        lake = bin_dir / "lake"
        command = f"exec {shlex.quote(sys.executable)} {shlex.quote(str(_REPL_SCRIPT))}"
        self._write_whole(lake, f'#!/bin/sh\n{command} "$@"\n', mode=0o755)
        return bin_dir

    def _set(self, obj, name: str, value) -> None:
        self._undo.append((obj, name, getattr(obj, name)))
        setattr(obj, name, value)

    def _setenv(self, name: str, value: str) -> None:
        self._undo.append((os.environ, name, os.environ.get(name)))
        os.environ[name] = value

    def _traced_path(self, repo, build_deps: bool = True) -> Path:
        """Stands in for LeanDojo's tracing: a copy of the repository with Lean4Repl.lean."""
        from lean_dojo.data_extraction import trace

        traced = self.root / "traced" / f"{repo.name}-{repo.commit}"
        if traced.exists():
            return traced
        with self._locked():
            if not traced.exists():
                work = self._scratch(traced.name)
                shutil.rmtree(work, ignore_errors=True)
                shutil.copytree(repo.repo.working_dir, work, ignore=shutil.ignore_patterns(".git"))
                shutil.copyfile(trace.LEAN4_REPL_PATH, work / "Lean4Repl.lean")
                traced.parent.mkdir(parents=True, exist_ok=True)
                os.rename(work, traced)
        return traced

    def start(self) -> "FakeLean":
        """Make the repository (once) and apply the patches."""
        import tarnwick
        from tarnwick.lean import _require_lean_dojo

        _require_lean_dojo()
        import lean_dojo
        from lean_dojo.data_extraction import cache as cache_module
        from lean_dojo.data_extraction import lean as lean_module
        from lean_dojo.interaction import dojo as dojo_module

        if shutil.which("git") is None:  # pragma: no cover - LeanDojo would not have imported
            raise RuntimeError("the fake Lean rig needs git on PATH, as LeanDojo does")
        with self._locked():
            self._make_repository()
            bin_dir = self._make_lake()
            self._setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ.get('PATH', '')}")
            self._setenv("DISABLE_REMOTE_CACHE", "1")
            self._setenv(PLAN_VARIABLE, str(self.plan_path))
            self._set(cache_module, "DISABLE_REMOTE_CACHE", True)
            # LeanDojo's cache makes its folder unless it exists, and fills it unlocked.
            (self.root / "cache").mkdir(exist_ok=True)
            self._set(lean_module, "repo_cache", cache_module.Cache(self.root / "cache"))
            self._set(dojo_module, "get_traced_repo_path", self._traced_path)
            self._set(dojo_module.Dojo, "_locate_traced_file",
                      lambda dojo, traced_repo_path: _TracedFile(traced_repo_path, dojo.file_path))
            if not self.plan_path.exists():
                self._write_plan()
            self.repo = lean_dojo.LeanGitRepo(str(self.repo_dir),
                                              _git(self.repo_dir, "rev-parse", "HEAD"))
        del tarnwick
        return self

    def stop(self) -> None:
        """Put back everything :meth:`start` changed."""
        while self._undo:
            obj, name, value = self._undo.pop()
            if obj is os.environ:
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value
            else:
                setattr(obj, name, value)

    def __enter__(self) -> "FakeLean":
        try:
            return self.start()
        except BaseException:
            self.stop()
            raise

    def __exit__(self, *exc) -> None:
        self.stop()

    # -------------------------------------------------------------- use

    def theorem(self, name: str, file: Optional[str] = None):
        """LeanDojo's ``Theorem`` for ``name`` in the rig's repository."""
        from lean_dojo import Theorem

        if self.repo is None:
            raise RuntimeError("start the rig first (use it as a context manager)")
        return Theorem(self.repo, Path(file) if file else self.file, name)

    def set_plan(self, *, startup: Optional[str] = None,
                 tactics: Optional[Mapping[str, str]] = None) -> None:
        """What the fake REPL does from its next start on: a fault at start (``"exit"``,
        ``"hang"``, ``"garbage"``, ``"oom"``) and faults for given tactics (``"hang"``, ``"oom"``,
        ``"exit N"``, ``"garbage"``, ``"crash_after"``). No arguments: behave. The plan is the
        folder's: every process sharing the rig sees it."""
        with self._locked():
            self._write_plan(startup, tactics)

    def _write_plan(self, startup: Optional[str] = None,
                    tactics: Optional[Mapping[str, str]] = None) -> None:
        plan = {"log": str(self.log_path), "startup": startup, "tactics": dict(tactics or {})}
        self._write_whole(self.plan_path, json.dumps(plan))

    @property
    def starts(self) -> List[str]:
        """The theorems the fake REPL was started for, in order, since the rig was made."""
        if not self.log_path.exists():
            return []
        return self.log_path.read_text(encoding="utf-8").split()
