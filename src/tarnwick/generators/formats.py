"""Prompt formats of step provers: how a proof state becomes a prompt, and where in the model's
answer the tactic is.

A format is a template with the field ``{state}`` (the state's text) and optionally ``{name}``
(the theorem's name, known once a generator is bound to a theorem) and ``{proof_before}`` (the
tactics so far, where the search passes them; empty otherwise), plus the stops that end the
tactic. The tactic is the model's continuation with any echo of the prompt removed, up to the
first stop (or the end of the continuation).
"""

from __future__ import annotations

import functools
import string
from dataclasses import dataclass
from typing import Optional, Tuple

__all__ = ["PromptFormat", "PRESETS", "prompt_format"]

_FIELDS = ("state", "name", "proof_before")


@dataclass(frozen=True)
class PromptFormat:
    template: str = "{state}"
    stop: Tuple[str, ...] = ()

    def __post_init__(self):
        if not isinstance(self.template, str):
            raise TypeError(f"a template must be a string, not {type(self.template).__name__}")
        try:
            fields = [f for _, f, _, _ in string.Formatter().parse(self.template) if f is not None]
        except ValueError as e:
            raise ValueError(f"template {self.template!r}: {e} (write a literal brace as {{{{ or }}}})") from None
        unknown = sorted(set(fields) - set(_FIELDS))
        if unknown:
            raise ValueError(f"template {self.template!r} has unknown fields {unknown}; "
                             f"it may use {{state}}, {{name}} and {{proof_before}}")
        if "state" not in fields:
            raise ValueError(f"template {self.template!r} lacks the field {{state}}")
        stop = (self.stop,) if isinstance(self.stop, str) else tuple(self.stop)
        if not all(isinstance(s, str) and s for s in stop):
            raise ValueError(f"stops must be non-empty strings, not {self.stop!r}")
        object.__setattr__(self, "stop", stop)

    def render(self, state: str, name: Optional[str] = None, proof_before: str = "") -> str:
        return self.template.format(state=state, name=name or "", proof_before=proof_before)

    @property
    def answer_marker(self) -> str:
        """The template's text after its last field (":::", "PROOFSTEP", ...), stripped: a model
        that repeats it before the tactic has it removed."""
        return _answer_marker(self.template)

    def extract(self, continuation: str, prompt: str, state: str) -> Tuple[str, int, int]:
        """(the tactic, where in ``continuation`` it starts, where it ends: the start of the stop,
        or the continuation's length)."""
        start = len(continuation) - len(continuation.lstrip())
        for echo in (prompt.strip(), state.strip()):
            if echo and continuation.startswith(echo, start):
                start += len(echo)
                break
        marker = self.answer_marker
        rest = continuation[start:]
        if marker and rest.lstrip().startswith(marker):
            start += len(rest) - len(rest.lstrip()) + len(marker)
        # Whitespace before the tactic (a newline after the marker) neither ends nor belongs to it.
        rest = continuation[start:]
        start += len(rest) - len(rest.lstrip())
        end = len(continuation)
        for s in self.stop:
            i = continuation.find(s, start)
            if i != -1:
                end = min(end, i)
        return continuation[start:end].rstrip(), start, end


@functools.lru_cache(maxsize=64)
def _answer_marker(template: str) -> str:  # asked for every token a model generates
    literal = ""
    for text, field, _, _ in string.Formatter().parse(template):
        literal = text if field is None else ""
    return literal.strip()


PRESETS = {
    # LeanDojo's ReProver (ByT5): the state in, the tactic out.
    "reprover": PromptFormat("{state}"),
    # BFS-Prover: the state, then ":::"; one tactic per line.
    "bfs-prover": PromptFormat("{state}:::", ("\n",)),
    # InternLM2.5-StepProver: sections separated by "---"; the tactic ends before the next one.
    "internlm2.5-stepprover": PromptFormat(
        "---\nNAME: {name}\n\n---\nPROOF_BEFORE: {proof_before}\n\n---\nSTATE_BEFORE: {state}\n\n---\nTACTIC: ",
        ("\n---", "\n\n")),
    # InternLM2-StepProver: "DECL name", "GOAL state", answered by "PROOFSTEP tactic".
    "internlm2-stepprover": PromptFormat("DECL {name}\nGOAL {state}\nPROOFSTEP ", ("\n",)),
}


def prompt_format(preset: Optional[str] = None, template: Optional[str] = None,
                  stop=None, *, causal: bool = False) -> PromptFormat:
    """The format of a preset, or of a template of one's own (``stop`` overrides either's stops).
    Without either: ReProver's for sequence-to-sequence models, BFS-Prover's for causal ones."""
    if preset is not None and template is not None:
        raise ValueError("give a preset or a template, not both")
    if template is not None:
        base = PromptFormat(template, ("\n",) if causal else ())
    else:
        name = preset if preset is not None else ("bfs-prover" if causal else "reprover")
        if name not in PRESETS:
            raise ValueError(f"no preset named {name!r}; the presets are {', '.join(PRESETS)}")
        base = PRESETS[name]
    return base if stop is None else PromptFormat(base.template, stop)
