"""Checkpoints of a running search, and searches continued from them.

A checkpoint file holds, in this order: a first line ``tarnwick-checkpoint 1``, one line of JSON
saying what it was made from (package version, theorem, search class and settings, the
statistics so far), then the pickled search object: its graph, counters and settings, without
the environment and the tactic generator (those are supplied again on resume; a Lean
environment replays states on demand). The header is read and checked before the graph is
unpickled, so a checkpoint of another theorem is refused without loading it.

Files are written atomically: to a temporary file in the same directory (``.NAME.XXXX.tmp``
beside ``NAME``), flushed to disk, then renamed over the old checkpoint, so a kill at any
moment leaves the previous checkpoint or the new one, never half of one; the temporary file a
killed writer leaves behind is removed by :func:`remove_leftovers`. A checkpoint that cannot be
continued (damaged, or made for something else) is moved aside by :func:`set_aside`.

A checkpoint is a pickle: load only checkpoints you made (unpickling runs code named in the file).
"""

from __future__ import annotations

import copy
import json
import os
import tempfile
import time
from dataclasses import dataclass
from typing import Any, Dict, List, Mapping, Optional

import tarnwick
from tarnwick.agent.mcts import pickling
from tarnwick.errors import CheckpointError, one_line
from tarnwick.runner.records import search_result_fields

__all__ = ["CheckpointError", "Checkpoint", "save", "load", "snapshot_search", "SETTINGS", "BUDGETS",
           "search_settings", "set_aside", "remove_leftovers"]

MAGIC = b"tarnwick-checkpoint 1\n"
SETTINGS = ("exploration_weight", "max_tree_nodes", "batch_size", "num_tactics_to_expand",
            "max_rollout_depth", "max_time")
BUDGETS = ("max_tree_nodes", "max_time")  # may change between a checkpoint and its resume


def search_settings(search) -> Dict[str, Any]:
    """The settings of a search object that a checkpoint records (SETTINGS, and those a search
    class names in its ``extra_settings``)."""
    return {k: getattr(search, k) for k in SETTINGS + tuple(getattr(search, "extra_settings", ()))}


def _qualname(obj) -> str:
    cls = type(obj)
    return f"{cls.__module__}.{cls.__qualname__}"


def snapshot_search(search):
    """A copy of a search (it may be running: call this from its progress callback) that
    shares the graph and has neither environment nor generator, ready to pickle."""
    c = copy.copy(search)
    c.env = None
    c.transformer = None
    return c


def save(path, search, statistics=None, *, theorem: Mapping[str, Any], extra: Optional[dict] = None) -> None:
    """Writes a checkpoint of ``search`` (an object made by :func:`snapshot_search`, or a search
    that is not running) to ``path``, atomically. ``statistics`` is the SearchResult so far (a
    progress report or the result of an earlier search); ``theorem`` identifies what is proved."""
    if getattr(search, "env", None) is not None or getattr(search, "transformer", None) is not None:
        search = snapshot_search(search)
    stats = list(statistics) if statistics is not None else None
    header = {
        "tarnwick": tarnwick.__version__,
        "theorem": dict(theorem),
        "search_class": _qualname(search),
        "settings": search_settings(search),
        "statistics": dict(zip(search_result_fields(), stats)) if stats is not None else None,
        "saved": time.strftime("%Y-%m-%dT%H:%M:%S%z"),
        "extra": extra or {},
    }
    directory, name = os.path.split(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=f".{name}.", suffix=TEMPORARY_SUFFIX, dir=directory)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(MAGIC)
            f.write(json.dumps(header, ensure_ascii=False, default=str).encode("utf-8") + b"\n")
            pickling.dump(search, f, protocol=5)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


TEMPORARY_SUFFIX = ".tmp"


def remove_leftovers(directory, paths) -> List[str]:
    """Removes the temporary files that writers of the checkpoints ``paths`` (all in
    ``directory``) left behind when they were killed mid-write; the names of those removed."""
    names = {os.path.basename(os.fspath(p)) for p in paths}
    removed: List[str] = []
    try:
        entries = os.listdir(directory)
    except OSError:
        return removed
    for entry in entries:
        if not (entry.startswith(".") and entry.endswith(TEMPORARY_SUFFIX)):
            continue
        stem = entry[1:-len(TEMPORARY_SUFFIX)]  # NAME.XXXX
        if stem.rpartition(".")[0] in names:
            try:
                os.unlink(os.path.join(directory, entry))
                removed.append(entry)
            except OSError:
                pass
    return removed


def set_aside(path) -> str:
    """Renames a checkpoint that cannot be used to ``PATH.unusable`` (``PATH.unusable-2``...
    when that is taken), keeping it for a look, and returns the new path."""
    path = os.fspath(path)
    for n in range(1, 1000):
        target = f"{path}.unusable" + (f"-{n}" if n > 1 else "")
        try:
            os.link(path, target)  # fails rather than replace an earlier one
        except FileExistsError:
            continue
        except OSError:  # no hard links here: a rename, after checking the name is free
            if os.path.lexists(target):
                continue
            os.rename(path, target)
            return target
        os.unlink(path)
        return target
    raise CheckpointError(f"cannot set {path} aside: too many set-aside copies beside it")


@dataclass
class Checkpoint:
    header: dict
    search: Any                    # the search object, without env and generator
    statistics: Optional[tuple]    # the SearchResult fields when it was saved

    def search_result(self):
        """The saved statistics as a SearchResult (what ``search(resume=...)`` carries on)."""
        from tarnwick.agent.mcts.mcts_cy.base_mcts_cy import SearchResult
        return SearchResult(self.statistics) if self.statistics is not None else None


def read_header(path) -> dict:
    try:
        with open(path, "rb") as f:
            return _header(f, path)
    except OSError as e:
        raise CheckpointError(f"cannot read the checkpoint {path}: {e.strerror or e}") from None


def _header(f, path) -> dict:
    if f.read(len(MAGIC)) != MAGIC:
        raise CheckpointError(f"{path} is not a tarnwick checkpoint")
    try:
        header = json.loads(f.readline().decode("utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError):
        raise CheckpointError(f"{path}: the checkpoint's header is damaged") from None
    if (not isinstance(header, dict) or not isinstance(header.get("theorem"), dict)
            or not isinstance(header.get("settings"), (dict, type(None)))):
        raise CheckpointError(f"{path}: the checkpoint's header is damaged")
    return header


def _differences(saved: Mapping, wanted: Mapping, keys=None) -> list:
    keys = keys if keys is not None else sorted(set(saved) | set(wanted))
    return [f"{k}: {saved.get(k)!r} in the checkpoint, {wanted.get(k)!r} now" for k in keys
            if saved.get(k) != wanted.get(k)]


def load(path, *, theorem: Optional[Mapping[str, Any]] = None, settings: Optional[Mapping[str, Any]] = None,
         env=None, transformer=None) -> Checkpoint:
    """Reads a checkpoint. With ``theorem``, refuses one made for another theorem; with
    ``settings``, refuses one made with other search settings (budgets may differ: they are set
    to the new ones). ``env`` and ``transformer`` are put into the search object."""
    try:
        f = open(path, "rb")
    except OSError as e:
        raise CheckpointError(f"cannot read the checkpoint {path}: {e.strerror or e}") from None
    with f:
        header = _header(f, path)
        if header.get("tarnwick") != tarnwick.__version__:
            raise CheckpointError(f"{path} was made by tarnwick {header.get('tarnwick')}, "
                                  f"this is tarnwick {tarnwick.__version__}")
        if theorem is not None and dict(header["theorem"]) != dict(theorem):
            diff = "; ".join(_differences(header["theorem"], theorem))
            raise CheckpointError(f"{path} is a checkpoint of another theorem ({diff})")
        if settings is not None:
            saved = header.get("settings") or {}
            keys = [k for k in settings if k not in BUDGETS]
            changed = _differences(saved, settings, keys)
            if changed:
                raise CheckpointError(f"{path} was made with other search settings ({'; '.join(changed)})")
        stats = header.get("statistics")
        if stats is not None and not (isinstance(stats, dict) and all(k in stats for k in search_result_fields())
                                      and isinstance(stats["elapsed"], (int, float))):
            raise CheckpointError(f"{path}: the checkpoint's header is damaged (its statistics)")
        try:
            import pickle
            search = pickle.load(f)
        except Exception as e:
            raise CheckpointError(f"{path}: the search graph cannot be read ({one_line(e)})") from None
    if _qualname(search) != header.get("search_class"):
        raise CheckpointError(f"{path}: holds a {_qualname(search)}, its header says {header.get('search_class')}")
    if settings is not None:
        for k in BUDGETS:
            if k in settings:
                setattr(search, k, settings[k])
    search.env = env
    search.transformer = transformer
    return Checkpoint(header, search, tuple(stats[k] for k in search_result_fields()) if stats else None)
