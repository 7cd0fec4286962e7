"""A proof environment for the search over Lean's community REPL, through LeanInteract.

:class:`ReplEnv` proves one standalone statement (a miniF2F or ProofNet problem: a header of
imports and options, and a ``theorem ... := by``) in a REPL process started by LeanInteract's
``LeanServer`` (the ``lean-interact`` package, ``pip install 'tarnwick[repl]'``). The header is
run once per REPL process: the environment it makes is kept in a bounded cache by header text and
reused by every later statement with the same header. Processes are shared within a Python
process by their configuration, so a runner worker keeps its REPL, and the imported header, from
one theorem to the next (``reuse=False`` gives each environment a process of its own).

:func:`proof_source` writes a found proof out as Lean source and :class:`ProofChecker` checks
such sources in a REPL of its own.

This module imports without LeanInteract; making a :class:`ReplEnv` then raises
:class:`LeanInteractUnavailable` saying why. :mod:`tarnwick.lean.fake_community` is an offline
rig that runs LeanInteract's real servers on a fake REPL.
"""

from __future__ import annotations

import atexit
import collections
import copy
import json
import os
import re
import weakref
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Dict, Optional, Sequence, Tuple, cast

from tarnwick.errors import (LeanInteractUnavailable, ReplEnvError, ReplInitError, ReplRestartLimitError, first_line,
                             one_line)
from .env import _positive, _whole, bring_back, replay_state, restore_replay_state

if TYPE_CHECKING:
    from lean_dojo import TacticState

__all__ = ["ReplEnv", "ReplEnvError", "ReplInitError", "ReplRestartLimitError", "LeanInteractUnavailable",
           "ProofChecker", "CheckResult", "proof_source", "theorem_command", "SERVER_CLASSES",
           "REPL_TIMEOUT_ERROR", "REPL_CRASH_ERROR", "REPL_LOST_ERROR"]

# The texts of the LeanError results ReplEnv makes itself, starting with the same words as
# DojoEnv's ("timeout:", "crash:", "lost:").
REPL_TIMEOUT_ERROR = ("timeout: the tactic ran longer than {timeout:g} s; the REPL was stopped and will be "
                      "restarted")
REPL_CRASH_ERROR = "crash: the REPL {what} while running the tactic; it will be restarted"
REPL_LOST_ERROR = ("lost: the REPL was restarted and this state could not be brought back (replaying "
                   "{tactic!r} gave {result})")
SERVER_CLASSES = ("LeanServer", "AutoLeanServer")


def _require_lean_interact():
    try:
        import lean_interact
    except Exception as e:  # ImportError, or a broken install
        raise LeanInteractUnavailable(f"proving through the Lean REPL needs LeanInteract "
                                      f"(pip install 'tarnwick[repl]'): {type(e).__name__}: {e}") from None
    return lean_interact


def _result_types():
    import lean_dojo

    return lean_dojo.TacticState, lean_dojo.ProofFinished, lean_dojo.LeanError


# ---------------------------------------------------------------------------- Lean source

def theorem_command(statement: str) -> str:
    """``statement`` (``theorem name ... : type := by``, with or without the ``by``) with its
    proof replaced by ``sorry``."""
    return _statement_head(statement) + "\n  sorry"


def _statement_head(statement: str) -> str:
    """The statement up to and including ``:= by``."""
    text = statement.rstrip()
    if re.search(r":=\s*by$", text):
        return text
    if text.endswith(":="):
        return text + " by"
    return text + " := by"


def proof_source(statement: str, tactics: Sequence[str], header: str = "") -> str:
    """A proof as Lean source: the header, the statement, ``by`` and the tactics, each indented
    by two spaces (the lines of a tactic of several lines all are)."""
    lines = [_statement_head(statement)]
    for tactic in tactics:
        for line in str(tactic).split("\n"):
            lines.append("  " + line if line.strip() else "")
    body = "\n".join(lines) + "\n"
    header = header.strip("\n")
    return f"{header}\n\n{body}" if header.strip() else body


def _messages_text(messages) -> str:
    return "\n".join(m.data for m in messages)


# ---------------------------------------------------------------------------- REPL processes

class _Failure(Exception):
    """A request that got no answer: ``kind`` is "timeout" or "crash", ``what`` says how."""

    def __init__(self, kind: str, what: str):
        super().__init__(what)
        self.kind, self.what = kind, what

    @classmethod
    def ended(cls, server, error: Optional[BaseException] = None) -> "_Failure":
        """The crash of a REPL process that ended (of ``error``, when that is how it showed)."""
        return cls("crash", _ended(server, error))


_SERVER_TYPES: Dict[str, type] = {}


def _server_type(name: str) -> type:
    """LeanInteract's server class ``name``, with a ``kill`` that first keeps the exit status of
    a REPL that ended by itself (LeanInteract reaps it through psutil, after which ``Popen``
    reports 0): an out-of-memory kill must not read as a clean exit."""
    cls = _SERVER_TYPES.get(name)
    if cls is None:
        import subprocess

        import lean_interact

        base = getattr(lean_interact, name)

        def kill(self):
            proc = getattr(self, "_proc", None)
            if proc is not None and getattr(self, "exit_status", None) is None:
                try:
                    self.exit_status = proc.wait(timeout=0.1)
                except (subprocess.TimeoutExpired, OSError):
                    pass
            base.kill(self)

        cls = _SERVER_TYPES[name] = type(name, (base,), {"kill": kill, "exit_status": None,
                                                          "__module__": base.__module__})
    return cls


class _Process:
    """One REPL process (started again when it dies) and the environments of the headers it ran,
    a bounded cache by header text, least recently used first out."""

    def __init__(self, config, server_class: str, header_cache_size: int):
        self.config = config
        self.server_class = server_class
        self.header_cache_size = header_cache_size
        self.server: Any = None  # LeanInteract's server, once started
        self.generation = 0      # bumped at each start: ids of an older generation mean nothing
        self.headers: "collections.OrderedDict[str, Optional[int]]" = collections.OrderedDict()
        _ALL.add(self)

    @property
    def alive(self) -> bool:
        return self.server is not None and self.server.is_alive()

    def start(self) -> None:
        self.kill()
        cls = _server_type(self.server_class)
        try:
            self.server = cls(self.config)
        except Exception as e:
            raise _Failure("crash", f"could not be started ({one_line(e)[:300]})") from e
        self.generation += 1
        self.headers.clear()

    def kill(self) -> None:
        server, self.server = self.server, None
        if server is not None:
            try:
                server.kill()
            except Exception:
                pass

    def memory_mb(self) -> float:
        try:
            return self.server.get_memory_usage() if self.server is not None else 0.0
        except Exception:
            return 0.0

    def run(self, request, timeout: Optional[float]):
        """The REPL's answer to ``request`` (LeanInteract's response or its LeanError); raises
        _Failure when the process timed out or died, after which it is stopped."""
        from pydantic import ValidationError

        if self.server is None:
            self.start()
        server = self.server
        proc = getattr(server, "_proc", None)
        if not server.is_alive():
            self.kill()
            raise _Failure.ended(server)
        try:
            answer = server.run(request, timeout=timeout)
            if getattr(server, "_proc", None) is not proc:
                # AutoLeanServer restarted the REPL to free memory before sending the request,
                # which then named ids of the old process.
                self.kill()
                raise _Failure("crash", "was restarted by LeanInteract to free memory")
            return answer
        except _Failure:
            raise
        except TimeoutError:
            self.kill()
            raise _Failure("timeout", "did not answer in time") from None
        except (ConnectionAbortedError, ChildProcessError, OSError, MemoryError) as e:
            self.kill()
            raise _Failure.ended(server, e) from None
        except (json.JSONDecodeError, ValidationError) as e:
            self.kill()
            raise _Failure("crash", f"gave an answer that is not the REPL's ({type(e).__name__})") from None
        except BaseException:
            # Interrupted half-way (Ctrl-C): the next answer could be this one's.
            self.kill()
            raise

    def header_env(self, header: str, timeout: Optional[float]) -> Optional[int]:
        """The environment of ``header`` in this process (running it if it is not cached);
        None for an empty header. Raises ReplInitError if the header gives errors."""
        from lean_interact import Command
        from lean_interact.interface import LeanError as ReplError

        if not header.strip():
            return None
        if header in self.headers:
            self.headers.move_to_end(header)
            return self.headers[header]
        answer = self.run(Command(cmd=header), timeout)
        if isinstance(answer, ReplError):
            raise ReplInitError(f"the REPL refused the header: {answer.message}")
        errors = answer.get_errors()
        if errors:
            raise ReplInitError(f"the header gives errors: {_messages_text(errors)}")
        self.headers[header] = answer.env
        while len(self.headers) > self.header_cache_size:
            self.headers.popitem(last=False)
        return answer.env


def _repl_config(owner):
    """The REPL's configuration of an environment or checker: its ``repl`` (LeanInteract's
    default, made once, when None) with its ``memory_limit_mb``, on a copy when that differs."""
    config = owner.repl
    if config is None:
        from lean_interact import LeanREPLConfig

        config = owner.repl = LeanREPLConfig()
    if owner.memory_limit_mb is not None and getattr(config, "memory_hard_limit_mb", None) != owner.memory_limit_mb:
        config = copy.copy(config)
        config.memory_hard_limit_mb = owner.memory_limit_mb
    return config


def _status(server) -> Optional[int]:
    status = getattr(server, "exit_status", None)
    if status is None:
        proc = getattr(server, "_proc", None)
        status = proc.poll() if proc is not None else None
    return status


def _out_of_memory(server, error) -> bool:
    return _status(server) in (137, -9) or "out of memory" in str(error).lower()


def _ended(server, error) -> str:
    status = _status(server)
    if _out_of_memory(server, error):
        return "ran out of memory"
    if status is not None and status < 0:
        return f"was killed by signal {-status}"
    if status is not None:
        return f"exited with status {status}"
    if error is None:
        return "stopped answering"
    return f"stopped answering ({(first_line(str(error)) or type(error).__name__)[:300]})"


_ALL: "weakref.WeakSet[_Process]" = weakref.WeakSet()  # every process object of this Python process
_SHARED: Dict[tuple, _Process] = {}
_SHARED_PID = [os.getpid()]


def _config_key(config, server_class: str) -> tuple:
    return (server_class, str(getattr(config, "lake_path", "")), str(getattr(config, "cache_repl_dir", "")),
            str(getattr(config, "working_dir", "")), getattr(config, "memory_hard_limit_mb", None),
            getattr(config, "enable_incremental_optimization", None),
            getattr(config, "enable_parallel_elaboration", None))


def shared_process(config, server_class: str = "LeanServer", header_cache_size: int = 8) -> _Process:
    """The REPL process this Python process keeps for ``config`` (one per configuration)."""
    if _SHARED_PID[0] != os.getpid():  # forked: the parent's processes are not ours to use
        _SHARED.clear()
        _SHARED_PID[0] = os.getpid()
    key = _config_key(config, server_class)
    process = _SHARED.get(key)
    if process is None:
        process = _SHARED[key] = _Process(config, server_class, header_cache_size)
    process.header_cache_size = max(process.header_cache_size, header_cache_size)
    return process


def stop_shared() -> None:
    """Stop every REPL process this Python process keeps for reuse."""
    if _SHARED_PID[0] == os.getpid():
        for process in _SHARED.values():
            process.kill()
    _SHARED.clear()


def _stop_all() -> None:
    if _SHARED_PID[0] == os.getpid():
        for process in list(_ALL):
            process.kill()
    _SHARED.clear()


atexit.register(_stop_all)  # shared ones, a checker's, and those of environments not closed


# ---------------------------------------------------------------------------- the environment

class ReplEnv:
    """The search's proof environment for one standalone statement, over the Lean REPL.

    ``ReplEnv(statement, header="", *, name=None, repl=None, tactic_timeout=600,
    startup_timeout=600, max_restarts=3, memory_limit_mb=None, memory_restart_mb=None,
    header_cache_size=8, reuse=True, server_class="LeanServer")``. ``statement`` is a
    ``theorem``/``lemma`` ending in ``:= by`` (or ``:=``), as miniF2F's ``formal_statement``;
    ``header`` the imports, options and ``open`` lines it needs. ``repl`` is LeanInteract's
    ``LeanREPLConfig`` (default: ``LeanREPLConfig()``, made when the REPL first starts, which
    downloads and builds the REPL). A context manager; the REPL also starts on first use.

    Starting runs the header (once per REPL process, see the module) and the statement with
    ``sorry``; the goal of that ``sorry`` is the initial ``TacticState``. A header or statement
    with errors raises :class:`ReplInitError`, and so does a REPL that does not answer within
    ``startup_timeout`` seconds.

    ``run_tactic_stateless(state, tactic)`` answers LeanDojo's ``TacticState`` (the goals, joined
    by blank lines as LeanDojo prints them), ``ProofFinished`` (no goal left, no error, and the
    REPL calls the proof complete: a proof closed by ``sorry`` is a ``LeanError``) or
    ``LeanError`` (the REPL's error messages). Besides, as :class:`DojoEnv
    <tarnwick.lean.DojoEnv>` does:

    - a tactic that runs longer than ``tactic_timeout`` seconds gives a ``LeanError`` starting
      with ``timeout:``; LeanInteract kills the REPL, which is started again on next use (the
      header imported again, the state rebuilt by replaying the tactics that led to it);
    - a crash of the REPL (an exit, an answer that is not the REPL's) gives a ``LeanError``
      starting with ``crash:`` that says whether it ran out of memory; the crash after
      ``max_restarts`` raises :class:`ReplRestartLimitError`. Timeouts are not counted;
    - a state that cannot be brought back after a restart gives a ``LeanError`` starting with
      ``lost:``; a state this environment never returned raises ValueError.

    Memory: ``memory_limit_mb`` is the hard limit of each REPL process (LeanInteract's
    ``memory_hard_limit_mb``, an address-space limit: the REPL fails once it is reached, and
    that is reported as running out of memory). ``memory_restart_mb`` restarts the REPL before a
    tactic when it uses more than that (resident memory of its process tree), which frees what
    the REPL's states held; such restarts are not crashes.

    Pickling keeps the statement, the settings, the initial state, the record used for replay and
    the counters, never the process. Not safe for use from several threads.
    """

    _SETTINGS = ("statement", "header", "name", "repl", "tactic_timeout", "startup_timeout", "max_restarts",
                 "memory_limit_mb", "memory_restart_mb", "header_cache_size", "reuse", "server_class")
    _COUNTERS = ("starts", "crashes", "timeouts", "replayed", "recycled")

    def __init__(self, statement: str, header: str = "", *, name: Optional[str] = None, repl=None,
                 tactic_timeout: float = 600.0, startup_timeout: float = 600.0, max_restarts: int = 3,
                 memory_limit_mb: Optional[int] = None, memory_restart_mb: Optional[float] = None,
                 header_cache_size: int = 8, reuse: bool = True, server_class: str = "LeanServer"):
        _require_lean_interact()
        if not isinstance(statement, str) or not re.search(r"\b(theorem|lemma)\b", statement):
            raise ValueError(f"a statement must be a Lean theorem or lemma, not {statement!r:.200}")
        if not isinstance(header, str):
            raise TypeError(f"a header must be a string, not {type(header).__name__}")
        if server_class not in SERVER_CLASSES:
            raise ValueError(f"server_class must be one of {', '.join(SERVER_CLASSES)}, not {server_class!r}")
        self.statement = statement
        self.header = header
        m = re.search(r"\b(?:theorem|lemma)\s+([^\s(:{\[]+)", statement)
        if name is None and m is None:
            raise ValueError(f"a statement must name its theorem ('theorem NAME ...'), or give name=, "
                             f"not {statement!r:.200}")
        self.name = name if name is not None else cast("re.Match[str]", m).group(1)
        self.repl = repl
        self.tactic_timeout = _positive("tactic_timeout", tactic_timeout)
        self.startup_timeout = _positive("startup_timeout", startup_timeout)
        self.max_restarts = _whole("max_restarts", max_restarts, 0)
        self.memory_limit_mb = None if memory_limit_mb is None else _whole("memory_limit_mb", memory_limit_mb, 1)
        self.memory_restart_mb = (None if memory_restart_mb is None
                                  else _positive("memory_restart_mb", memory_restart_mb))
        self.header_cache_size = _whole("header_cache_size", header_cache_size, 1)
        self.reuse = bool(reuse)
        self.server_class = server_class
        self._reset_history()
        self._process: Optional[_Process] = None
        self._generation = -1
        self._finalizer: Optional[weakref.finalize] = None

    def _reset_history(self) -> None:
        self._initial: Optional[TacticState] = None
        self._origin: Dict[str, Optional[Tuple[str, str]]] = {}
        self._live: Dict[str, int] = {}
        self.starts = 0      # times the statement was started in a REPL (first start, restarts)
        self.crashes = 0
        self.timeouts = 0
        self.replayed = 0
        self.recycled = 0    # restarts for memory_restart_mb

    # ------------------------------------------------------------------ process

    def _get_process(self) -> _Process:
        if self._process is None:
            if self.reuse:
                self._process = shared_process(_repl_config(self), self.server_class, self.header_cache_size)
            else:
                self._process = _Process(_repl_config(self), self.server_class, self.header_cache_size)
                self._finalizer = weakref.finalize(self, self._process.kill)
        return self._process

    @property
    def running(self) -> bool:
        """Whether this environment's statement is live in a running REPL."""
        p = self._process
        return p is not None and p.alive and self._generation == p.generation

    @property
    def initial_state(self):
        """The statement's first ``TacticState`` (starts the REPL if it never ran)."""
        if self._initial is None:
            self._start()
        return self._initial

    def _start(self) -> None:
        """Put the statement in the running REPL (starting the REPL if needed)."""
        from lean_interact import Command
        from lean_interact.interface import LeanError as ReplError

        TacticState = _result_types()[0]
        process = self._get_process()
        try:
            if not process.alive:
                process.start()
            env = process.header_env(self.header, self.startup_timeout)
            answer = process.run(Command(cmd=theorem_command(self.statement), env=env), self.startup_timeout)
        except _Failure as f:
            what = "did not answer within startup_timeout" if f.kind == "timeout" else f.what
            raise ReplInitError(f"the REPL {what} while starting {self.name}") from None
        if isinstance(answer, ReplError):
            raise ReplInitError(f"the REPL refused the statement {self.name}: {answer.message}")
        errors = answer.get_errors()
        if errors:
            raise ReplInitError(f"the statement {self.name} gives errors: {_messages_text(errors)}")
        sorries = [s for s in answer.sorries if s.proof_state is not None]
        if len(sorries) != 1:
            raise ReplInitError(f"the statement {self.name} gave {len(sorries)} proof states, not one")
        state = TacticState(sorries[0].goal, sorries[0].proof_state)
        if self._initial is not None and state.pp != self._initial.pp:
            raise ReplEnvError(f"the REPL started {self.name} in another state than before: {state.pp!r} "
                               f"instead of {self._initial.pp!r}")
        if self._initial is None:
            self._initial = state
            self._origin[state.pp] = None
        self._live = {state.pp: state.id}
        self._generation = process.generation
        self.starts += 1

    def _restart(self) -> None:
        try:
            self._start()
        except ReplInitError as e:
            raise ReplEnvError(f"the REPL could not be restarted for {self.name}: {e}") from e

    def close(self) -> None:
        """Leave the REPL: a REPL of this environment's own (``reuse=False``) is stopped, a shared
        one keeps running for the next statement. The environment stays usable."""
        process, self._process = self._process, None
        self._live, self._generation = {}, -1
        if self._finalizer is not None:
            self._finalizer.detach()
            self._finalizer = None
        if process is not None and not self.reuse:
            process.kill()

    def __enter__(self) -> "ReplEnv":
        if self._initial is None or not self.running:
            self._start()
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    # ------------------------------------------------------------------ tactics

    def run_tactic_stateless(self, state, tactic: str):
        """The result of ``tactic`` on ``state`` (see the class for timeouts, crashes, replay)."""
        TacticState, _, LeanError = _result_types()
        if not isinstance(state, TacticState):
            raise TypeError(f"run_tactic_stateless needs a TacticState, not {type(state).__name__}")
        if not isinstance(tactic, str):
            raise TypeError(f"a tactic must be a string, not {type(tactic).__name__}")
        pp = state.pp
        if pp not in self._origin:
            raise ValueError(f"this state was never returned by this environment ({self.name}): {pp[:200]!r}")
        if not tactic.strip():
            return LeanError("the tactic is empty")  # LeanInteract refuses to send one
        process = self._get_process()
        if self._generation == process.generation and process.server is not None and not process.alive:
            # The REPL died after its last answer (it ends after very many commands, or was
            # killed): this tactic never ran, so restart and run it rather than blame it.
            self._crashed(_Failure.ended(process.server), process)
        elif (self.memory_restart_mb is not None and process.alive
              and process.memory_mb() > self.memory_restart_mb):
            process.kill()
            self.recycled += 1
        if not (process.alive and self._generation == process.generation):
            self._restart()
        sid = self._live.get(pp)
        if sid is None:
            sid, failure = self._bring_back(pp)
            if sid is None:
                return LeanError(failure)
        return self._run(pp, sid, tactic)

    def _run(self, pp: str, sid: int, tactic: str):
        from lean_interact import ProofStep
        from lean_interact.interface import LeanError as ReplError

        TacticState, ProofFinished, LeanError = _result_types()
        process = cast(_Process, self._process)  # started by the caller
        try:
            answer = process.run(ProofStep(proof_state=sid, tactic=tactic), self.tactic_timeout)
        except _Failure as f:
            if f.kind == "timeout":
                self.timeouts += 1
                self._generation = -1
                return LeanError(REPL_TIMEOUT_ERROR.format(timeout=self.tactic_timeout))
            return self._crashed(f, process)
        except BaseException:
            self._generation = -1
            raise
        if isinstance(answer, ReplError):
            return LeanError(answer.message)
        errors = answer.get_errors()
        if errors:
            return LeanError(_messages_text(errors))
        goals = list(answer.goals)
        if not goals:
            status = getattr(answer, "proof_status", None) or "Completed"
            if not status.startswith("Completed"):
                return LeanError(f"no goals are left, but the proof is not complete: {status}")
            return ProofFinished(answer.proof_state, _messages_text(answer.messages) or None)
        text = "\n\n".join(goals)
        self._live.setdefault(text, answer.proof_state)
        self._origin.setdefault(text, (pp, tactic))
        message = "\n".join(list(getattr(answer, "traces", []) or []) + [m.data for m in answer.messages]) or None
        return TacticState(text, answer.proof_state, message)

    def _crashed(self, failure: "_Failure", process: _Process):
        LeanError = _result_types()[2]
        process.kill()
        self._generation = -1
        self.crashes += 1
        what = failure.what
        if self.crashes > self.max_restarts:
            raise ReplRestartLimitError(
                f"the REPL crashed {self.crashes} times on {self.name} (the last time it {what}); "
                f"max_restarts={self.max_restarts} allows no further restart")
        return LeanError(REPL_CRASH_ERROR.format(what=what))

    def _bring_back(self, pp: str):
        """Replay the tactics that first led to ``pp``: (its id, None) or (None, why not)."""
        return bring_back(self, pp, REPL_LOST_ERROR)

    # ------------------------------------------------------------------ proofs

    def proof_source(self, tactics: Sequence[str]) -> str:
        """A proof of this statement by ``tactics`` as Lean source (see :func:`proof_source`)."""
        return proof_source(self.statement, tactics, self.header)

    # ------------------------------------------------------------------ pickling

    def __getstate__(self):
        return replay_state(self)

    def __setstate__(self, state) -> None:
        restore_replay_state(self, state)
        self._process = None
        self._generation = -1
        self._finalizer = None

    def __repr__(self) -> str:
        return (f"ReplEnv({self.name!r}, {'running' if self.running else 'stopped'}, starts={self.starts}, "
                f"crashes={self.crashes}, timeouts={self.timeouts})")


# ---------------------------------------------------------------------------- checking proofs

@dataclass(frozen=True)
class CheckResult:
    """Whether a proof checked, and if not, why (the REPL's errors, the ``sorry`` warning...)."""

    ok: bool
    error: Optional[str] = None


class ProofChecker:
    """Checks proofs written by :func:`proof_source` in a REPL process of its own, never the
    search's: a proof checks when the REPL reports no error, no ``sorry`` and no warning that
    the declaration is incomplete. The header of each proof is run once per process (a bounded
    cache, as in :class:`ReplEnv`). ``timeout`` bounds each check; a check that times out or
    crashes the REPL is not passed, and the REPL is started again for the next."""

    def __init__(self, repl=None, *, timeout: float = 600.0, memory_limit_mb: Optional[int] = None,
                 header_cache_size: int = 8):
        _require_lean_interact()
        self.repl = repl
        self.timeout = _positive("timeout", timeout)
        self.memory_limit_mb = memory_limit_mb
        self.header_cache_size = _whole("header_cache_size", header_cache_size, 1)
        self._process: Optional[_Process] = None

    def _get_process(self) -> _Process:
        if self._process is None:
            self._process = _Process(_repl_config(self), "LeanServer", self.header_cache_size)
        return self._process

    def check(self, body: str, header: str = "") -> CheckResult:
        """Check ``body`` (a theorem with its proof) after ``header``."""
        from lean_interact import Command
        from lean_interact.interface import LeanError as ReplError

        process = self._get_process()
        try:
            env = process.header_env(header, self.timeout)
            answer = process.run(Command(cmd=body, env=env), self.timeout)
        except ReplInitError as e:
            return CheckResult(False, str(e))
        except _Failure as f:
            return CheckResult(False, f"{f.kind}: the REPL {f.what} while checking the proof")
        if isinstance(answer, ReplError):
            return CheckResult(False, f"the REPL refused the proof: {answer.message}")
        errors = answer.get_errors()
        if errors:
            return CheckResult(False, _messages_text(errors))
        if answer.sorries:
            return CheckResult(False, "the proof contains sorry")
        incomplete = [m for m in answer.messages if m.severity == "warning"
                      and "sorry" in m.data]
        if incomplete:
            return CheckResult(False, _messages_text(incomplete))
        return CheckResult(True)

    def check_source(self, source: str, header: str = "") -> CheckResult:
        """Check a whole source; ``header``, when ``source`` starts with it, is run apart (and
        cached)."""
        if header.strip() and source.startswith(header.strip("\n")):
            return self.check(source[len(header.strip("\n")):].lstrip("\n"), header)
        return self.check(source)

    def close(self) -> None:
        if self._process is not None:
            self._process.kill()
            self._process = None

    def __enter__(self) -> "ProofChecker":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __getstate__(self):
        return {"repl": self.repl, "timeout": self.timeout, "memory_limit_mb": self.memory_limit_mb,
                "header_cache_size": self.header_cache_size}

    def __setstate__(self, state) -> None:
        self.__dict__.update(state)
        self._process = None
