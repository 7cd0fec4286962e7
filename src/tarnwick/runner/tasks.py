"""The theorems a run proves, and the files they are read from.

A :class:`Task` is one theorem: either a propositional formula for the example prover, or a
Lean theorem named the way LeanDojo names it (repository ``url`` and ``commit``, ``file_path``,
``full_name``, and optionally ``start``, the ``[line, column]`` where it begins). Tasks are
plain data, so they travel to worker processes and Ray actors as they are.

Three file formats are read (:func:`read_tasks` tells them apart by their first character):

- the example prover's theorem lists: ``name : formula`` (or a bare formula) per line;
- JSON lines, one Lean theorem object per line (blank lines and ``#`` lines skipped);
- LeanDojo's benchmark files: one JSON list of theorem objects (``train.json``, ``test.json``).
"""

from __future__ import annotations

import json
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple

__all__ = ["Task", "TaskFileError", "read_tasks", "parse_tasks", "example_tasks", "propositional_tasks",
           "lean_tasks"]

LEAN_FIELDS = ("url", "commit", "file_path", "full_name")


class TaskFileError(ValueError):
    """A theorem file that cannot be read; the message names the file and, where it can, the line."""


@dataclass(frozen=True)
class Task:
    """One theorem to prove. ``name`` identifies it in the results (unique within a run)."""

    name: str
    kind: str                            # "propositional" or "lean"
    formula: Optional[str] = None        # propositional: the formula, in Lean syntax
    url: Optional[str] = None            # lean: the repository
    commit: Optional[str] = None
    file_path: Optional[str] = None
    full_name: Optional[str] = None
    start: Optional[Tuple[int, int]] = None
    source: Optional[str] = None         # where it was read from ("file:line"); not part of its identity

    def identity(self) -> Dict[str, Any]:
        """What makes this theorem this theorem (kept in each record and in checkpoints)."""
        if self.kind == "propositional":
            return {"kind": self.kind, "name": self.name, "formula": self.formula}
        ident = {"kind": self.kind, "name": self.name}
        ident.update({f: getattr(self, f) for f in LEAN_FIELDS})
        if self.start is not None:
            ident["start"] = list(self.start)
        return ident

    def lean_theorem(self):
        """The ``lean_dojo.Theorem`` this task names (needs LeanDojo)."""
        if self.kind != "lean":
            raise TypeError(f"{self.name} is a {self.kind} theorem, not a Lean one")
        from pathlib import Path as _Path

        from lean_dojo import LeanGitRepo, Theorem
        return Theorem(LeanGitRepo(self.url, self.commit), _Path(self.file_path), self.full_name)


def propositional_tasks(theorems: Iterable, source: Optional[str] = None) -> List[Task]:
    """Tasks from :class:`tarnwick.prover.Theorem` objects."""
    return [Task(t.name, "propositional", formula=str(t.formula),
                 source=f"{source}:{t.line}" if source and t.line else source) for t in theorems]


def example_tasks() -> List[Task]:
    """The example prover's bundled theorems."""
    from tarnwick.prover.theorems import load_examples
    return propositional_tasks(load_examples(), "examples")


def _lean_task(obj: Any, where: str) -> Task:
    if not isinstance(obj, dict):
        raise TaskFileError(f"{where}: a theorem must be a JSON object, not {type(obj).__name__}")
    missing = [f for f in LEAN_FIELDS if not isinstance(obj.get(f), str) or not obj.get(f)]
    if missing:
        raise TaskFileError(f"{where}: missing or empty {', '.join(missing)} "
                            f"(a Lean theorem needs {', '.join(LEAN_FIELDS)})")
    start = obj.get("start")
    if start is not None:
        if (not isinstance(start, (list, tuple)) or len(start) != 2
                or not all(isinstance(x, int) and not isinstance(x, bool) and x >= 0 for x in start)):
            raise TaskFileError(f"{where}: 'start' must be [line, column], not {json.dumps(start)}")
        start = (start[0], start[1])
    return Task(obj["full_name"], "lean", url=obj["url"], commit=obj["commit"], file_path=obj["file_path"],
                full_name=obj["full_name"], start=start, source=where)


def lean_tasks(objects: Sequence[Any], source: str = "<input>") -> List[Task]:
    """Tasks from theorem objects as LeanDojo's benchmark files hold them."""
    return _unique([_lean_task(o, f"{source}[{i}]") for i, o in enumerate(objects)])


def _unique(tasks: List[Task]) -> List[Task]:
    seen: Dict[str, Task] = {}
    for t in tasks:
        if t.name in seen:
            raise TaskFileError(f"{t.source}: the theorem '{t.name}' is already listed at {seen[t.name].source}")
        seen[t.name] = t
    return tasks


def _json_lines(text: str, source: str) -> List[Task]:
    tasks = []
    for number, line in enumerate(text.splitlines(), start=1):
        stripped = line.strip()
        if not stripped or stripped.startswith("#"):
            continue
        try:
            obj = json.loads(stripped)
        except json.JSONDecodeError as e:
            raise TaskFileError(f"{source}:{number}: not JSON ({e.msg})") from None
        tasks.append(_lean_task(obj, f"{source}:{number}"))
    return _unique(tasks)


def detect_format(text: str) -> str:
    head = text.lstrip("\ufeff \t\r\n")
    if head.startswith("["):
        return "leandojo"
    if head.startswith("{"):
        return "jsonl"
    return "text"


def parse_tasks(text: str, source: str = "<input>", fmt: str = "auto") -> List[Task]:
    """Tasks from a file's text; ``fmt`` is "auto", "text", "jsonl" or "leandojo". A byte-order
    mark at the start of the text is ignored."""
    if text.startswith("\ufeff"):
        text = text[1:]
    if fmt == "auto":
        fmt = detect_format(text)
    if fmt == "leandojo":
        try:
            objects = json.loads(text)
        except json.JSONDecodeError as e:
            raise TaskFileError(f"{source}:{e.lineno}: not JSON ({e.msg})") from None
        if not isinstance(objects, list):
            raise TaskFileError(f"{source}: a LeanDojo benchmark file holds a JSON list of theorems")
        return lean_tasks(objects, source)
    if fmt == "jsonl":
        return _json_lines(text, source)
    if fmt == "text":
        from tarnwick.prover.theorems import TheoremListError, parse_theorems
        try:
            return propositional_tasks(parse_theorems(text, source), source)
        except TheoremListError as e:
            raise TaskFileError(str(e)) from None
    raise ValueError(f"unknown theorem file format {fmt!r} (auto, text, jsonl, leandojo)")


def read_tasks(path, fmt: str = "auto") -> List[Task]:
    """Tasks from the file at ``path`` (see the module's description for the formats)."""
    try:
        text = Path(path).read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError) as e:
        raise TaskFileError(f"cannot read {path}: {getattr(e, 'strerror', None) or e}") from None
    return parse_tasks(text, str(path), fmt)
