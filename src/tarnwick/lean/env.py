"""A proof environment for the search over LeanDojo's ``Dojo`` (see :class:`DojoEnv`)."""

from __future__ import annotations

import math
import numbers
import termios
import time
import weakref
from typing import TYPE_CHECKING, Any, Dict, Iterable, Optional, Tuple, cast

import tarnwick
from tarnwick.errors import DojoEnvError, LeanDojoUnavailable, RestartLimitError
from tarnwick.limits import TIME_MAX

if TYPE_CHECKING:
    from lean_dojo import TacticState

__all__ = ["DojoEnv", "DojoEnvError", "RestartLimitError", "LeanDojoUnavailable"]

# The texts of the LeanError results DojoEnv makes itself; each starts with a word a program can
# test for ("timeout:", "crash:", "lost:").
TIMEOUT_ERROR = ("timeout: the tactic ran longer than {timeout:g} s; Lean was stopped and will be "
                 "restarted")
CRASH_ERROR = "crash: Lean {what} while running the tactic; it will be restarted"
LOST_ERROR = ("lost: Lean was restarted and this state could not be brought back (replaying "
              "{tactic!r} gave {result})")


def _require_lean_dojo():
    """The real ``lean_dojo`` module; LeanDojoUnavailable (one line naming why) if there is none."""
    problem = tarnwick.lean_dojo_problem()
    if problem is not None:
        raise LeanDojoUnavailable(f"proving in Lean needs LeanDojo: {problem}")
    import lean_dojo

    return lean_dojo


def _discard(dojo) -> None:
    """Stop a Dojo's Lean process (and its children), reap it, and delete its modified file.

    Does what ``Dojo.__exit__`` does, also for a Dojo whose ``__enter__`` failed half-way, and
    closes the pseudo-terminal at once instead of leaving it to the garbage collector.
    """
    from lean_dojo.interaction.dojo import kill_descendants

    proc = getattr(dojo, "proc", None)
    if proc is not None and not proc.closed:
        try:
            kill_descendants(proc.pid)
            proc.wait()
        except Exception:  # already reaped, or never started
            pass
        try:
            proc.ptyproc.delayafterclose = 0
            proc.close(force=True)
        except Exception:
            pass
    modified = getattr(dojo, "modified_file", None)
    if modified is not None:
        try:
            modified.__exit__(None, None, None)
        except OSError:
            pass


def _exit_status(proc, wait: float) -> Tuple[Optional[int], Optional[int]]:
    """(exit status, signal) of a Lean process that stopped answering, waiting up to ``wait``
    seconds for it to end; (None, None) if it still runs."""
    deadline = time.monotonic() + wait
    try:
        while proc.isalive():
            if time.monotonic() > deadline:
                return None, None
            time.sleep(0.005)
    except Exception:
        pass
    return proc.exitstatus, proc.signalstatus


def _pass_input_unchanged(proc) -> None:
    """Take the input side of Lean's pseudo-terminal out of line mode.

    ``Dojo`` opens the terminal in the default (canonical) mode, where the kernel edits each line
    before Lean reads it: a line is cut at 4,095 bytes, DEL (which JSON leaves unescaped) erases
    the character before it, and further bytes stop or signal the process. Without line mode
    every byte of a request reaches Lean as sent; a long request waits until Lean reads it.
    Echo and the output side stay as ``Dojo`` set them.
    """
    fd = proc.child_fd
    iflag, oflag, cflag, lflag, ispeed, ospeed, cc = termios.tcgetattr(fd)
    iflag &= ~(termios.ICRNL | termios.INLCR | termios.IGNCR | termios.ISTRIP | termios.IXON
               | termios.IXOFF | termios.BRKINT | termios.INPCK | termios.PARMRK)
    lflag &= ~(termios.ICANON | termios.ISIG | termios.IEXTEN | termios.ECHO)
    cc = list(cc)
    cc[termios.VMIN], cc[termios.VTIME] = 1, 0
    termios.tcsetattr(fd, termios.TCSANOW, [iflag, oflag, cflag, lflag, ispeed, ospeed, cc])


# The longest time limit taken (about 31 years, as the command line's limits): pexpect turns a
# timeout into nanoseconds of a 64-bit count, which longer ones overflow.
LONGEST_TIMEOUT = TIME_MAX
# The largest read of Lean's output: each read allocates a buffer of this size first.
LARGEST_READ = 1 << 20


def _positive(name: str, value) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real) \
            or not 0 < cast(float, value) <= LONGEST_TIMEOUT:
        raise ValueError(f"{name} must be a positive number of seconds, at most "
                         f"{LONGEST_TIMEOUT:g}, not {value!r}")
    return float(value)


def _whole(name: str, value, least: int, most: float = math.inf) -> int:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) \
            or not least <= cast(int, value) <= most:
        within = f"{least} or more" if most == math.inf else f"from {least} to {most}"
        raise ValueError(f"{name} must be a whole number, {within}, not {value!r}")
    return int(value)


class DojoEnv:
    """The search's proof environment for one theorem, over LeanDojo's ``Dojo``.

    ``DojoEnv(theorem, tactic_timeout=600, additional_imports=(), max_restarts=3,
    startup_timeout=600, build_deps=True, pexpect_delays=False, pexpect_maxread=4096)``, where
    ``theorem`` is a LeanDojo ``Theorem`` and the settings are keywords (``build_deps`` goes to
    ``Dojo``); the time limits are at most 1e9 s and ``pexpect_maxread`` at most 1,048,576 bytes,
    and settings out of range raise ValueError. A context manager: entering starts Lean
    (``Dojo.__enter__``) and leaving stops it; Lean is also started on first use, so the
    environment works outside ``with`` (call :meth:`close` then) and after unpickling.

    ``run_tactic_stateless(state, tactic)`` answers LeanDojo's ``TacticState``,
    ``ProofFinished``, ``LeanError`` or ``ProofGivenUp``, as ``Dojo.run_tac`` returns them.
    Besides:

    - a tactic that runs longer than ``tactic_timeout`` seconds gives a ``LeanError`` starting
      with ``timeout:``, and Lean is restarted (LeanDojo's process answers nothing but timeouts
      after one);
    - a crash of Lean (an exit, malformed output) gives a ``LeanError`` starting with
      ``crash:`` that says whether Lean ran out of memory, and Lean is restarted; the crash after
      ``max_restarts`` crash restarts raises :class:`RestartLimitError`. Timeouts restart Lean
      without counting towards ``max_restarts``;
    - a state of an earlier Lean process is brought back by replaying, from the initial state,
      the tactics that first led to its text (the environment records, for each state text it
      returned, the state and tactic it came from). Should a replay not reach the same text
      again, the tactic gives a ``LeanError`` starting with ``lost:``;
    - a state this environment never returned raises ValueError; one that is not a
      ``TacticState`` raises TypeError;
    - an exception that interrupts a tactic (KeyboardInterrupt) is raised after Lean is stopped,
      since its next answer could be the interrupted one's; it restarts on next use.

    Starting: ``startup_timeout`` bounds Lean's start (loading the file's imports); a start that
    fails raises LeanDojo's ``DojoInitError`` (other errors of ``Dojo.__enter__`` are raised as
    one, with the original as its cause), so a runner can record the theorem as not started. A
    restart that fails raises :class:`DojoEnvError`.

    Tactics reach Lean byte for byte, however long and whatever characters they hold: the input
    side of Lean's pseudo-terminal is taken out of line mode (where the kernel would cut a
    request at 4,095 bytes and let DEL erase characters). A tactic that is no valid text (a lone
    surrogate) gives a ``LeanError`` without reaching Lean.

    Exchanges: once Lean has started, pexpect's fixed delays (``delaybeforesend``, 50 ms per
    tactic, and ``delayafterread``, a sleep after every read) are removed, and Lean's answers are
    read up to ``pexpect_maxread`` bytes at a time instead of one byte at a time as ``Dojo``
    sets it up (which costs about 15 µs per byte of the state's text). ``pexpect_delays=True``
    keeps the delays and ``pexpect_maxread=1`` the byte-wise reading.

    Pickling keeps the theorem, the settings, the initial state, the record used for replay and
    the counters, never the process: a restored environment starts Lean on first use, so a
    whole search pickles while its environment runs. Not safe for use from several threads.
    """

    _SETTINGS = ("theorem", "tactic_timeout", "additional_imports", "max_restarts",
                 "startup_timeout", "build_deps", "pexpect_delays", "pexpect_maxread")
    _COUNTERS = ("starts", "crashes", "timeouts", "replayed")

    def __init__(self, theorem, *, tactic_timeout: float = 600.0,
                 additional_imports: Iterable[str] = (), max_restarts: int = 3,
                 startup_timeout: float = 600.0, build_deps: bool = True,
                 pexpect_delays: bool = False, pexpect_maxread: int = 4096):
        lean_dojo = _require_lean_dojo()
        if not isinstance(theorem, lean_dojo.Theorem):
            raise TypeError(f"DojoEnv needs a lean_dojo.Theorem, not {type(theorem).__name__}")
        if isinstance(additional_imports, (str, bytes)):
            raise TypeError("additional_imports must be a sequence of module names, not one string")
        imports = tuple(additional_imports)
        for module in imports:
            if not isinstance(module, str) or not module.strip():
                raise TypeError(f"additional_imports must hold module names, not {module!r}")
        self.theorem = theorem
        self.tactic_timeout = _positive("tactic_timeout", tactic_timeout)
        self.additional_imports = imports
        self.max_restarts = _whole("max_restarts", max_restarts, 0)
        self.startup_timeout = _positive("startup_timeout", startup_timeout)
        self.build_deps = bool(build_deps)
        self.pexpect_delays = bool(pexpect_delays)
        self.pexpect_maxread = _whole("pexpect_maxread", pexpect_maxread, 1, LARGEST_READ)
        self._reset_history()
        self._dojo: Any = None  # LeanDojo's Dojo, entered, while Lean runs
        self._finalizer: Optional[weakref.finalize] = None
        self._must_restart = False  # Lean was stopped by a timeout or a crash

    def _reset_history(self) -> None:
        self._initial: Optional[TacticState] = None
        self._origin: Dict[str, Optional[Tuple[str, str]]] = {}  # text -> (parent text, tactic)
        self._live: Dict[str, int] = {}  # text -> its id in the running process
        self.starts = 0     # Lean processes started (first start, restarts, starts after pickling)
        self.crashes = 0    # crashes seen (each asks for a restart)
        self.timeouts = 0   # tactics that timed out (each asks for a restart)
        self.replayed = 0   # tactics replayed to bring states back

    # ------------------------------------------------------------------ process

    @property
    def running(self) -> bool:
        """Whether a Lean process is running for this environment now."""
        return self._dojo is not None

    @property
    def initial_state(self):
        """The theorem's first ``TacticState`` (starts Lean if it never ran)."""
        if self._initial is None:
            self._start()
        return self._initial

    def _start(self) -> None:
        import lean_dojo

        dojo = lean_dojo.Dojo(self.theorem, timeout=self.startup_timeout,
                              additional_imports=list(self.additional_imports),
                              build_deps=self.build_deps)
        try:
            _, state = dojo.__enter__()
        except lean_dojo.DojoInitError:
            _discard(dojo)
            raise
        except Exception as e:
            _discard(dojo)
            raise lean_dojo.DojoInitError(
                f"Lean did not start for {self.theorem.full_name}: {type(e).__name__}: {e}") from e
        except BaseException:
            _discard(dojo)
            raise
        if not isinstance(state, lean_dojo.TacticState):  # pragma: no cover - Theorem entries only
            _discard(dojo)
            raise lean_dojo.DojoInitError(f"Lean started in {state!r}, not in a tactic state")
        if self._initial is not None and state.pp != self._initial.pp:
            _discard(dojo)
            raise DojoEnvError(f"Lean started {self.theorem.full_name} in another state than before:"
                               f" {state.pp!r} instead of {self._initial.pp!r}")
        proc = dojo.proc
        try:
            _pass_input_unchanged(proc)
        except (OSError, termios.error) as e:
            _discard(dojo)
            raise lean_dojo.DojoInitError(
                f"Lean's terminal could not be set to pass tactics unchanged: {e}") from e
        proc.timeout = self.tactic_timeout
        if not self.pexpect_delays:
            proc.delaybeforesend = None
            proc.delayafterread = None
        proc.maxread = self.pexpect_maxread
        if self._initial is None:
            self._initial = state
            self._origin[state.pp] = None
        self._live = {state.pp: state.id}
        self._dojo = dojo
        self._finalizer = weakref.finalize(self, _discard, dojo)
        self._must_restart = False
        self.starts += 1

    def _stop(self) -> None:
        dojo, self._dojo, self._live = self._dojo, None, {}
        if self._finalizer is not None:
            self._finalizer.detach()
            self._finalizer = None
        if dojo is not None:
            _discard(dojo)

    def close(self) -> None:
        """Stop Lean. The environment stays usable: the next tactic starts Lean again."""
        self._stop()

    def __enter__(self) -> "DojoEnv":
        if self._dojo is None:
            self._start()
        return self

    def __exit__(self, *exc) -> None:
        self._stop()

    def _restart(self) -> None:
        try:
            self._start()
        except Exception as e:
            raise DojoEnvError(f"Lean could not be restarted for {self.theorem.full_name}: "
                               f"{type(e).__name__}: {e}") from e

    # ------------------------------------------------------------------ tactics

    def run_tactic_stateless(self, state, tactic: str):
        """The result of ``tactic`` on ``state`` (see the class for timeouts, crashes, replay)."""
        import lean_dojo

        if not isinstance(state, lean_dojo.TacticState):
            raise TypeError(f"run_tactic_stateless needs a TacticState, not {type(state).__name__}")
        if not isinstance(tactic, str):
            raise TypeError(f"a tactic must be a string, not {type(tactic).__name__}")
        pp = state.pp
        if pp not in self._origin:
            raise ValueError(f"this state was never returned by this environment "
                             f"({self.theorem.full_name}): {pp[:200]!r}")
        try:
            tactic.encode("utf-8")
        except UnicodeEncodeError as e:  # a lone surrogate: no text Lean could be sent
            return lean_dojo.LeanError(f"the tactic is not valid text ({e.reason} at position "
                                       f"{e.start}); it was not sent to Lean")
        if self._dojo is not None and not self._dojo.proc.isalive():
            # Lean died after its last answer (an out-of-memory kill, say): this tactic never
            # ran, so restart and run it rather than blame it.
            self._crashed(None)
        if self._dojo is None:
            self._restart() if self._must_restart else self._start()
        sid = self._live.get(pp)
        if sid is None:
            sid, failure = self._bring_back(pp)
            if sid is None:
                return lean_dojo.LeanError(failure)
        return self._run(pp, sid, tactic, state)

    def _run(self, pp: str, sid: int, tactic: str, state=None):
        """``run_tac`` on the state of text ``pp`` (id ``sid`` in the running process)."""
        from lean_dojo import DojoCrashError, DojoTacticTimeoutError, LeanError, TacticState

        dojo = self._dojo
        query = state if state is not None and state.id == sid else TacticState(pp, sid)
        try:
            result = dojo.run_tac(query, tactic)
        except DojoTacticTimeoutError:
            self.timeouts += 1
            self._stop()
            self._must_restart = True
            return LeanError(TIMEOUT_ERROR.format(timeout=self.tactic_timeout))
        except (DojoCrashError, EOFError, OSError, AssertionError, KeyError, TypeError) as e:
            if isinstance(e, AssertionError) and dojo.proc.isalive():
                # LeanDojo could not read a state Lean printed (its goal count check).
                return LeanError(f"LeanDojo could not read Lean's answer: AssertionError {e}")
            return self._crashed(e)  # also JSON without the fields of an answer
        except BaseException:
            # Interrupted half-way (Ctrl-C): Lean's next answer could be this one's, so the
            # process cannot be trusted again. Not a crash of Lean: nothing is counted.
            self._stop()
            self._must_restart = True
            raise
        if isinstance(result, TacticState):
            self._live.setdefault(result.pp, result.id)
            self._origin.setdefault(result.pp, (pp, tactic))
        return result

    def _crashed(self, error: Optional[BaseException]):
        """Count a crash, stop what is left of Lean, and give the tactic's LeanError (or raise
        RestartLimitError). ``error`` is what LeanDojo raised; None when Lean was found dead
        between two tactics."""
        from lean_dojo import LeanError

        # After malformed output Lean may run on; otherwise its output ended and it is exiting.
        garbled = str(error).startswith("Invalid JSON")
        status, signal = _exit_status(self._dojo.proc, wait=0.0 if garbled else 1.0)
        out_of_memory = getattr(error, "is_out_of_memory", False) or status == 137 or signal == 9
        detail = f" ({error or type(error).__name__})" if error is not None else ""
        if out_of_memory:
            what = "ran out of memory"
        elif status is not None:
            what = f"exited with status {status}{detail}"
        elif signal is not None:
            what = f"was killed by signal {signal}"
        else:
            what = f"stopped answering{detail}"
        self._stop()
        self._must_restart = True
        self.crashes += 1
        if self.crashes > self.max_restarts:
            raise RestartLimitError(
                f"Lean crashed {self.crashes} times on {self.theorem.full_name} (the last time it "
                f"{what}); max_restarts={self.max_restarts} allows no further restart") from error
        return LeanError(CRASH_ERROR.format(what=what))

    def _bring_back(self, pp: str):
        """Replay the tactics that first led to ``pp``: (its id, None) or (None, why not)."""
        return bring_back(self, pp, LOST_ERROR)

    # ------------------------------------------------------------------ pickling

    def __getstate__(self):
        return replay_state(self)

    def __setstate__(self, state) -> None:
        restore_replay_state(self, state)
        self._dojo = None
        self._finalizer = None
        self._must_restart = False

    def __repr__(self) -> str:
        return (f"DojoEnv({self.theorem.full_name!r}, {'running' if self.running else 'stopped'}, "
                f"starts={self.starts}, crashes={self.crashes}, timeouts={self.timeouts})")


def replay_state(env: Any) -> Dict[str, Any]:
    """What an environment over a Lean process pickles as: its settings and counters
    (``_SETTINGS``, ``_COUNTERS``), the initial state and the record of where each state came
    from, so that a copy starts a Lean of its own and brings states back by replay. DojoEnv and
    ReplEnv share this."""
    state = {name: getattr(env, name) for name in env._SETTINGS + env._COUNTERS}
    state.update(initial=env._initial, origin=dict(env._origin))
    return state


def restore_replay_state(env: Any, state: Dict[str, Any]) -> None:
    """The inverse of :func:`replay_state`; the process fields are the environment's to reset."""
    env._reset_history()
    for name in env._SETTINGS + env._COUNTERS:
        setattr(env, name, state[name])
    env._initial = state["initial"]
    env._origin = dict(state["origin"])


def bring_back(env: Any, pp: str, lost_error: str) -> Tuple[Any, Optional[str]]:
    """Brings the state ``pp`` back into the Lean process ``env`` runs now, by replaying the
    tactics that first led to it from a state still live there (the initial state always is):
    (its id, None), or (None, ``lost_error`` saying why not). ``env`` keeps ``_live`` (state text
    to id in this process), ``_origin`` (state text to the (parent text, tactic) it came from),
    ``_run(parent, id, tactic)`` and the count ``replayed``; DojoEnv and ReplEnv share this."""
    from lean_dojo import TacticState

    path = []
    text = pp
    while text not in env._live:
        parent, tactic = cast(Tuple[str, str], env._origin[text])
        path.append((text, parent, tactic))
        text = parent
    for text, parent, tactic in reversed(path):
        result = env._run(parent, env._live[parent], tactic)
        env.replayed += 1
        if not isinstance(result, TacticState) or result.pp != text:
            return None, lost_error.format(tactic=tactic, result=_describe(result))
    return env._live[pp], None


def _describe(result) -> str:
    from lean_dojo import LeanError, TacticState

    if isinstance(result, LeanError):
        return f"the error {result.error[:200]!r}"
    if isinstance(result, TacticState):
        return f"another state, {result.pp[:200]!r}"
    return type(result).__name__
