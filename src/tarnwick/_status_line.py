"""One status line on a terminal, rewritten in place (the prover's and the runner's progress)."""

from __future__ import annotations

from typing import TextIO

__all__ = ["StatusLine"]


class StatusLine:
    """Writes ``text`` over the line shown before; `clear` removes it. A closed or broken
    terminal never stops the work being reported."""

    def __init__(self, stream: TextIO):
        self.stream, self.shown = stream, False

    def show(self, text: str) -> None:
        try:
            self.stream.write("\r\x1b[2K" + text)
            self.stream.flush()
            self.shown = True
        except (OSError, ValueError):
            pass

    def clear(self) -> None:
        if self.shown:
            try:
                self.stream.write("\r\x1b[2K")
                self.stream.flush()
            except (OSError, ValueError):
                pass
            self.shown = False
