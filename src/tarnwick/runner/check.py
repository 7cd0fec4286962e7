"""Checking the proofs of a results file in Lean (``tarnwick check``).

prove-many's records of statements proved through the REPL hold the proof as Lean source
(``lean``: the header, the statement, ``by`` and the tactics). :func:`check_results_file` checks
each such source with a :class:`tarnwick.lean.ProofChecker` and marks its record: ``checked``
true or false, ``check_error`` saying why not; a ``proved`` record whose proof does not check
becomes ``check_failed`` (keeping ``search_outcome``), and a ``check_failed`` one that checks
now is ``proved`` again. Every other line of the file is kept as it was.
"""

from __future__ import annotations

import json
import os
import tempfile
from typing import Any, Dict, Optional

from tarnwick.errors import CheckFileError

__all__ = ["CheckFileError", "check_results_file", "mark"]


def mark(record: dict, ok: bool, error: Optional[str]) -> None:
    """Mark ``record`` checked (``ok``) or not, with the reason ``error``."""
    record["checked"] = bool(ok)
    if ok:
        record.pop("check_error", None)
        if record.get("outcome") == "check_failed":
            record["outcome"] = record.pop("search_outcome", "proved")
    else:
        record["check_error"] = error
        if record.get("outcome") == "proved":
            record.update(search_outcome="proved", outcome="check_failed")


def check_results_file(path, checker, output=None) -> dict:
    """Check every proof of the results file at ``path`` with ``checker`` and write the marked
    file to ``output`` (default: ``path``, replaced at once when all is written). Returns counts:
    ``checked``, ``failed``, ``skipped`` (records without a proof to check), ``failures``
    ((name, error) pairs)."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
    except (OSError, UnicodeDecodeError) as e:
        raise CheckFileError(f"cannot read {path}: {getattr(e, 'strerror', None) or e}") from None
    counts: Dict[str, Any] = {"checked": 0, "failed": 0, "skipped": 0, "failures": []}
    out_lines = []
    for line in lines:
        try:
            record = json.loads(line) if line.strip() else None
        except json.JSONDecodeError:
            record = None  # a line cut short by a killed run: kept as it is
        if not isinstance(record, dict) or "name" not in record or "outcome" not in record:
            out_lines.append(line)
            continue
        source = record.get("lean")
        if not isinstance(source, str) or record.get("outcome") not in ("proved", "check_failed"):
            counts["skipped"] += 1
            out_lines.append(line)
            continue
        header = (record.get("theorem") or {}).get("header") or ""
        result = checker.check_source(source, header)
        mark(record, result.ok, result.error)
        if result.ok:
            counts["checked"] += 1
        else:
            counts["failed"] += 1
            counts["failures"].append((record["name"], result.error))
        out_lines.append(json.dumps(record, ensure_ascii=False))
    target = os.fspath(output if output is not None else path)
    try:
        fd, tmp = tempfile.mkstemp(dir=os.path.dirname(os.path.abspath(target)), prefix=".check-")
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write("\n".join(out_lines))
        os.replace(tmp, target)
    except OSError as e:
        raise CheckFileError(f"cannot write {target}: {e.strerror or e}") from None
    finally:
        close = getattr(checker, "close", None)
        if callable(close):
            close()
    return counts
