"""What ``prove-many`` and ``check`` share: the options of where theorems run and of Lean's REPL,
LeanInteract's configuration made from them, a fake rig's folder, and SIGTERM as Ctrl-C."""

from __future__ import annotations

import signal
import threading

from tarnwick.errors import UsageError

from .arguments import number, seconds

__all__ = ["env_options", "repl_config", "fake_repl_root", "StopOnTerm"]


def env_options(p, check: bool = False) -> None:
    from tarnwick.runner.factories import ENVS
    g = p.add_argument_group("where theorems run (--env) and Lean's REPL")
    if check:
        g.add_argument("--env", choices=("repl", "fake-repl"), default="repl",
                       help="the REPL to check in: Lean's (default) or the offline fake")
    else:
        g.add_argument("--env", choices=tuple(ENVS), metavar="ENV",
                       help="where the theorems are proved: " + "; ".join(f"{k}: {v}" for k, v in ENVS.items())
                       + " (default: by the kind of theorem: LeanDojo theorems in dojo, statements in repl, "
                       "formulas in propositional)")
    g.add_argument("--lean-project", metavar="DIR", help="repl: a Lean project (lakefile and built dependencies, "
                   "e.g. Mathlib) whose modules the headers import")
    g.add_argument("--mathlib", metavar="LEAN_VERSION", help="repl: a temporary project requiring Mathlib for this "
                   "Lean version (LeanInteract's TempRequireProject; made and built the first time)")
    g.add_argument("--lean-version", metavar="VERSION", help="repl: the Lean version, without a project")
    g.add_argument("--memory-limit", type=number(int), metavar="MB",
                   help="repl: hard memory limit of each REPL process")
    if not check:
        g.add_argument("--memory-restart", type=number(float), metavar="MB",
                       help="repl: restart a REPL that uses more memory than this (between tactics)")
        g.add_argument("--startup-timeout", type=seconds(), metavar="SECONDS",
                       help="repl: time limit of a header's import and of starting a statement")
        g.add_argument("--header-cache", type=number(int), metavar="N",
                       help="repl: headers whose environments a REPL keeps (default: 8)")
        g.add_argument("--fresh-repl", action="store_true",
                       help="repl: a new REPL for each theorem instead of one per worker kept across theorems")



def repl_config(args):
    """LeanInteract's LeanREPLConfig for --env repl, made here once as LeanInteract asks."""
    from tarnwick.lean.repl import _require_lean_interact
    if sum(x is not None for x in (args.lean_project, args.mathlib, args.lean_version)) > 1:
        raise UsageError("give one of --lean-project, --mathlib and --lean-version")
    try:
        li = _require_lean_interact()
    except ImportError as e:
        raise UsageError(str(e)) from None
    options: dict = {}
    if args.memory_limit is not None:
        options["memory_hard_limit_mb"] = args.memory_limit
    if args.lean_project is not None:
        options["project"] = li.LocalProject(directory=args.lean_project)
    elif args.mathlib is not None:
        options["project"] = li.TempRequireProject(lean_version=args.mathlib, require="mathlib")
    elif args.lean_version is not None:
        options["lean_version"] = args.lean_version
    return li.LeanREPLConfig(**options)


def fake_repl_root(kind: str):
    """A folder for a fake rig, and what removes it (after stopping the REPLs this process kept
    on it, for a serial run)."""
    import shutil
    import tempfile
    root = tempfile.mkdtemp(prefix=f"tarnwick-{kind}-")

    def cleanup():
        if kind == "fake-repl":
            from tarnwick.lean.repl import stop_shared
            stop_shared()
        shutil.rmtree(root, ignore_errors=True)
    return root, cleanup




class StopOnTerm:
    """SIGTERM (a batch system stopping the job) stops the run as Ctrl-C does."""

    def __enter__(self):
        self.old = None
        if threading.current_thread() is threading.main_thread():
            def stop(signum, frame):
                raise KeyboardInterrupt
            self.old = signal.signal(signal.SIGTERM, stop)
        return self

    def __exit__(self, *exc):
        if self.old is not None:
            signal.signal(signal.SIGTERM, self.old)

