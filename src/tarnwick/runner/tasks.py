"""The theorems a run proves, and the files they are read from.

A :class:`Task` is one theorem: either a propositional formula for the example prover, or a
Lean theorem named the way LeanDojo names it (repository ``url`` and ``commit``, ``file_path``,
``full_name``, and optionally ``start``, the ``[line, column]`` where it begins). Tasks are
plain data, so they travel to worker processes and Ray actors as they are.

A third kind is a standalone statement, for Lean's community REPL: ``statement`` (a
``theorem ... := by``) and the ``header`` it needs (imports, options, ``open`` lines), as
miniF2F and ProofNet give them.

These file formats are read (:func:`read_tasks` tells them apart by their first character, and a
``.lean`` file by its name):

- the example prover's theorem lists: ``name : formula`` (or a bare formula) per line;
- JSON lines, one object per line (blank lines and ``#`` lines skipped): a Lean theorem as
  LeanDojo names it, or a standalone statement with ``name``, ``formal_statement``, and
  optionally ``header``, ``split`` and ``informal_prefix`` (miniF2F's and ProofNet's files);
- LeanDojo's benchmark files: one JSON list of theorem objects (``train.json``, ``test.json``);
- a ``.lean`` file: each theorem proved by ``sorry`` is a statement, with everything before it
  that is not such a theorem (imports, options, definitions, proved lemmas) as its header.
"""

from __future__ import annotations

import bisect
import json
import re
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple

from tarnwick.errors import TaskFileError

__all__ = ["Task", "TaskFileError", "read_tasks", "parse_tasks", "example_tasks", "propositional_tasks",
           "lean_tasks", "statement_tasks", "lean_file_tasks"]

LEAN_FIELDS = ("url", "commit", "file_path", "full_name")


@dataclass(frozen=True)
class Task:
    """One theorem to prove. ``name`` identifies it in the results (unique within a run)."""

    name: str
    kind: str                            # "propositional", "lean" or "statement"
    formula: Optional[str] = None        # propositional: the formula, in Lean syntax
    url: Optional[str] = None            # lean: the repository
    commit: Optional[str] = None
    file_path: Optional[str] = None
    full_name: Optional[str] = None
    start: Optional[Tuple[int, int]] = None
    source: Optional[str] = None         # where it was read from ("file:line"); not part of its identity
    statement: Optional[str] = None      # statement: "theorem name ... := by"
    header: Optional[str] = None         # statement: the imports and options before it ("" for none)
    split: Optional[str] = None          # statement: the benchmark's split ("valid", "test"), if given
    informal: Optional[str] = None       # statement: the informal text it came with, if any

    def identity(self) -> Dict[str, Any]:
        """What makes this theorem this theorem (kept in each record and in checkpoints)."""
        if self.kind == "propositional":
            return {"kind": self.kind, "name": self.name, "formula": self.formula}
        if self.kind == "statement":
            ident: Dict[str, Any] = {"kind": self.kind, "name": self.name, "statement": self.statement,
                                     "header": self.header}
            if self.split is not None:
                ident["split"] = self.split
            return ident
        ident = {"kind": self.kind, "name": self.name}
        ident.update({f: getattr(self, f) for f in LEAN_FIELDS})
        if self.start is not None:
            ident["start"] = list(self.start)
        return ident

    def lean_theorem(self):
        """The ``lean_dojo.Theorem`` this task names (needs LeanDojo)."""
        if self.kind != "lean":
            raise TypeError(f"{self.name} is a {self.kind} theorem, not a Lean one")
        from lean_dojo import LeanGitRepo, Theorem
        return Theorem(LeanGitRepo(self.url, self.commit), Path(self.file_path), self.full_name)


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


STATEMENT_FIELDS = ("name", "formal_statement")


def _statement_task(obj: dict, where: str) -> Task:
    bad = [f for f in STATEMENT_FIELDS if not isinstance(value := obj.get(f), str) or not value.strip()]
    if bad:
        raise TaskFileError(f"{where}: missing or empty {', '.join(bad)} (a statement needs "
                            f"{', '.join(STATEMENT_FIELDS)}; header, split and informal_prefix are optional)")
    for f in ("header", "split", "informal_prefix"):
        if obj.get(f) is not None and not isinstance(obj[f], str):
            raise TaskFileError(f"{where}: '{f}' must be a string, not {json.dumps(obj[f])[:80]}")
    statement = obj["formal_statement"]
    if not re.search(r"\b(theorem|lemma)\b", statement):
        raise TaskFileError(f"{where}: formal_statement is not a theorem or lemma: {statement[:80]!r}")
    return Task(obj["name"], "statement", statement=statement.rstrip(), header=obj.get("header") or "",
                split=obj.get("split"), informal=obj.get("informal_prefix"), source=where)


def statement_tasks(objects: Sequence[Any], source: str = "<input>") -> List[Task]:
    """Tasks from standalone statements (objects with ``name``, ``formal_statement`` and
    optionally ``header``, ``split``, ``informal_prefix``)."""
    return _unique([_task(o, f"{source}[{i}]") for i, o in enumerate(objects)])


def _task(obj: Any, where: str) -> Task:
    return _statement_task(obj, where) if _is_statement(obj) else _lean_task(obj, where)


def _is_statement(obj: Any) -> bool:
    """Whether a theorem object is a standalone statement rather than a LeanDojo theorem."""
    return isinstance(obj, dict) and ("formal_statement" in obj
                                      or ("name" in obj and not any(f in obj for f in LEAN_FIELDS)))


# A declaration starts at the beginning of a line; a theorem "proved by sorry" ends in
# ":= by sorry", ":= sorry" or ":= by" and an indented "sorry".
_DECLARATION = re.compile(r"^(?:@\[[^\]\n]*\]\s*)?(?:private |protected )?(?:theorem|lemma)\s+(?P<name>[^\s(:{\[]+)",
                          re.M)
_TOP_LEVEL = re.compile(r"^(?=\S)(?!--|/-|-/)", re.M)
_SORRY_PROOF = re.compile(r"^(?P<statement>.*:=)\s*(?:by\s+)?sorry\s*$", re.S)


def _strip_comments(text: str) -> str:
    text = re.sub(r"/-.*?-/", lambda m: re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.S)
    return re.sub(r"--[^\n]*", "", text)


def _rstrip_lines(text: str) -> str:
    return "\n".join(line.rstrip() for line in text.split("\n"))


def lean_file_tasks(text: str, source: str = "<input>") -> List[Task]:
    """The theorems of a Lean file that are proved by ``sorry``, each a statement whose header is
    what comes before it in the file, less such theorems."""
    code = _strip_comments(text.lstrip("\ufeff"))
    tops = [m.start() for m in _TOP_LEVEL.finditer(code)] + [len(code)]
    header_parts: List[str] = []
    tasks = []
    last = 0
    for m in _DECLARATION.finditer(code):
        begin = m.start()
        end = tops[bisect.bisect_right(tops, begin)]
        # Each piece begins at the start of a line: its lines are stripped once, as it is kept.
        header_parts.append(_rstrip_lines(code[last:begin]))
        chunk = code[begin:end]
        proof = _SORRY_PROOF.match(chunk.rstrip())
        if proof is None:  # proved here: part of the header of the theorems after it
            header_parts.append(_rstrip_lines(chunk))
        else:
            line = code.count("\n", 0, begin) + 1
            header = re.sub(r"\n{3,}", "\n\n", "".join(header_parts)).strip("\n")
            statement = _rstrip_lines(proof["statement"])
            tasks.append(Task(m["name"], "statement", statement=statement + " by", header=header,
                              source=f"{source}:{line}"))
        last = end
    if not tasks:
        raise TaskFileError(f"{source}: no theorem proved by sorry (each theorem to prove ends in ':= by sorry')")
    return _unique(tasks)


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
        tasks.append(_task(obj, f"{source}:{number}"))
    return _unique(tasks)


def detect_format(text: str) -> str:
    head = text.lstrip("\ufeff \t\r\n")
    if head.startswith("["):
        return "leandojo"
    if head.startswith("{"):
        return "jsonl"
    return "text"


def parse_tasks(text: str, source: str = "<input>", fmt: str = "auto") -> List[Task]:
    """Tasks from a file's text; ``fmt`` is "auto", "text", "jsonl", "leandojo" or "lean".
    A byte-order mark at the start of the text is ignored."""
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
        return statement_tasks(objects, source)
    if fmt == "lean":
        return lean_file_tasks(text, source)
    if fmt == "jsonl":
        return _json_lines(text, source)
    if fmt == "text":
        from tarnwick.prover.theorems import TheoremListError, parse_theorems
        try:
            return propositional_tasks(parse_theorems(text, source), source)
        except TheoremListError as e:
            raise TaskFileError(str(e)) from None
    raise ValueError(f"unknown theorem file format {fmt!r} (auto, text, jsonl, leandojo, lean)")


def read_tasks(path, fmt: str = "auto") -> List[Task]:
    """Tasks from the file at ``path`` (see the module's description for the formats)."""
    try:
        text = Path(path).read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError) as e:
        raise TaskFileError(f"cannot read {path}: {getattr(e, 'strerror', None) or e}") from None
    if fmt == "auto" and Path(path).suffix == ".lean":
        fmt = "lean"
    return parse_tasks(text, str(path), fmt)
