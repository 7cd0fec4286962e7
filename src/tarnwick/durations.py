"""Times as people read them, in the command's output and progress lines."""

from __future__ import annotations

import math
from typing import Literal, Optional

__all__ = ["format_duration"]


def format_duration(seconds: Optional[float], style: Literal["clock", "precise"] = "clock") -> str:
    """``seconds`` for people.

    ``clock`` (progress bars, estimates): whole seconds, ``42s``, ``1m50s``, ``2h05m``; ``?``
    when unknown (None, NaN or infinite). ``precise`` (a search's time): ``0.25 s``, ``12.3 s``,
    and ``less than 0.01 s`` rather than ``0.00 s``.
    """
    if seconds is None or math.isnan(seconds) or math.isinf(seconds):
        return "?"
    if style == "precise":
        if seconds < 0.01:
            return "less than 0.01 s"
        return f"{seconds:.2f} s" if seconds < 10 else f"{seconds:.1f} s"
    whole = int(round(seconds))
    if whole < 60:
        return f"{whole}s"
    if whole < 3600:
        return f"{whole // 60}m{whole % 60:02d}s"
    return f"{whole // 3600}h{whole // 60 % 60:02d}m"
