"""Keeping a run's processes tied to it: workers end when the run's process dies, whatever
killed it, and take the processes their environments started (Lean) with them.

A worker process holds the reading end of a pipe (its *lifeline*) whose writing end only the
run's process holds. When that process dies, even by SIGKILL, the kernel closes the writing end
and a thread of the worker, blocked on the pipe, wakes up: it kills every process the worker
started (its descendants) and ends the worker. On Linux the worker also asks the kernel for
SIGTERM when its parent dies (``PR_SET_PDEATHSIG``), which the same clean-up answers; the run's
process is that parent under the ``spawn`` and ``fork`` start methods. SIGTERM from the run (at
its end, or on Ctrl-C) is answered the same way, so a Lean process never outlives its worker.

Once the workers have ended, the fork server and the resource tracker of ``multiprocessing``
end too: they stay up only while a process that shares their pipes lives.
"""

from __future__ import annotations

import contextlib
import os
import signal
import sys
import threading
from typing import Iterator, List

__all__ = ["descendants", "kill_tree", "set_parent_death_signal", "guard_worker", "sigint_deferred",
           "ignore_sigint"]

_PR_SET_PDEATHSIG = 1


def set_parent_death_signal(signum: int) -> bool:
    """Ask the kernel to send ``signum`` to this process when its parent dies (Linux only);
    whether it could."""
    if not sys.platform.startswith("linux"):
        return False
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        return libc.prctl(_PR_SET_PDEATHSIG, int(signum), 0, 0, 0) == 0
    except (OSError, AttributeError):
        return False


def _children_from_proc() -> dict:
    """Parent pid -> child pids, from /proc (Linux); empty where there is none."""
    tree: dict = {}
    try:
        names = os.listdir("/proc")
    except OSError:
        return tree
    for name in names:
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # "pid (command) state ppid ...": the command may hold spaces and parentheses.
        fields = stat[stat.rfind(b")") + 2:].split()
        if len(fields) >= 2:
            tree.setdefault(int(fields[1]), []).append(int(name))
    return tree


def descendants(pid: int) -> List[int]:
    """The processes below ``pid`` (children, their children...), parents before children."""
    tree = _children_from_proc()
    if not tree:
        try:
            import psutil
        except ImportError:
            return []
        try:
            return [p.pid for p in psutil.Process(pid).children(recursive=True)]
        except psutil.Error:
            return []
    found, todo = [], [pid]
    while todo:
        for child in tree.get(todo.pop(0), ()):
            if child not in found:
                found.append(child)
                todo.append(child)
    return found


def kill_tree(pid: int, *, include_self: bool = True) -> None:
    """SIGKILL ``pid`` (unless ``include_self`` is false) and every process below it. The tree
    is read first, so that processes whose parent dies first are still found."""
    below = descendants(pid)
    for p in ([pid] if include_self else []) + below:
        try:
            os.kill(p, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass


_ending = threading.Lock()


def _end_worker(signum: int = 0) -> None:
    """Kill what this worker started and end it at once (no clean-up of its own: its parent is
    gone or asked it to stop, and nothing it holds is worth saving). With ``signum`` it dies
    of that signal, as it would have without this handler."""
    if not _ending.acquire(blocking=False):
        return  # another thread is ending the worker already
    kill_tree(os.getpid(), include_self=False)
    if signum:
        signal.signal(signum, signal.SIG_DFL)
        os.kill(os.getpid(), signum)
    os._exit(1)


def _on_sigterm(signum, frame) -> None:
    _end_worker(signum)


def guard_worker(lifeline, parent_pid: int) -> None:
    """Ties this worker process to the run's process ``parent_pid``; ``lifeline`` is the reading
    end of a pipe (a ``multiprocessing`` connection) that only that process writes to."""
    signal.signal(signal.SIGTERM, _on_sigterm)
    ppid = os.getppid()
    if ppid == parent_pid:
        set_parent_death_signal(signal.SIGTERM)
        if os.getppid() != ppid:
            _end_worker()  # the parent died before the kernel was asked to say so

    def watch():
        # The lifeline ends (poll says "readable") when the run's process is gone. Under the fork
        # start method siblings may hold copies of its writing end; a new parent says it then.
        while True:
            try:
                if lifeline.poll(1.0):
                    break
            except (OSError, EOFError, ValueError):
                break
            if os.getppid() != ppid:
                break
        _end_worker()

    threading.Thread(target=watch, name="tarnwick-lifeline", daemon=True).start()


@contextlib.contextmanager
def sigint_deferred() -> Iterator[None]:
    """Holds SIGINT back from this thread while processes are started: they inherit the blocked
    signal, so a Ctrl-C while they import (the fork server's preloading, a worker's start) cannot
    interrupt them half-way with a traceback of their own; they ignore it once started. A Ctrl-C
    meanwhile reaches this process when the block ends."""
    mask = getattr(signal, "pthread_sigmask", None)
    if mask is None:
        yield
        return
    old = mask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        yield
    finally:
        if signal.SIGINT not in old:
            mask(signal.SIG_UNBLOCK, {signal.SIGINT})


def ignore_sigint() -> None:
    """In a worker: Ctrl-C on the terminal reaches the whole process group, and the run's process
    decides what stops. A SIGINT held back while the worker started is dropped here."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    mask = getattr(signal, "pthread_sigmask", None)
    if mask is not None:
        mask(signal.SIG_UNBLOCK, {signal.SIGINT})
