"""A fake of Lean's community REPL (``lake env repl``), without Lean.

The REPL reads JSON commands on standard input, each ended by a blank line, and answers each with
one JSON object followed by a blank line. This program speaks that protocol for the example
prover's propositional logic (:mod:`tarnwick.prover`):

- ``{"cmd": "<Lean source>", "env": N}`` elaborates the source: ``import`` lines (only without
  ``env``), ``set_option``, ``open``, comments, and ``theorem``/``lemma``/``example``
  declarations of propositional statements ``(p q : Prop) : <formula>``, proved by ``by`` and
  tactics, or by ``sorry``. The answer has the new ``env``, the ``messages`` (errors of a tactic
  or a statement, the warning "declaration uses 'sorry'") and the ``sorries``, each with the
  ``proofState`` of its goal;
- ``{"tactic": "<tactic>", "proofState": N}`` runs one tactic on a proof state and answers the
  new ``proofState``, its ``goals``, ``proofStatus`` (``Completed``, ``Incomplete: open goals
  remain``, ``Incomplete: contains sorry``, ``Error``), error ``messages``, and ``traces`` (what
  ``trace "text"`` prints);
- an unknown environment or proof state, or a request that is not JSON, is answered with
  ``{"message": "..."}`` as the REPL does.

Faults, by tactic: ``fake_hang`` never answers, ``fake_sleep S`` answers after S seconds,
``fake_exit N`` exits with status N, ``fake_oom`` runs out of memory (it allocates until the
process's address-space limit stops it and then exits as Lean does, with "out of memory" on
standard error; with no limit set it exits with status 137, as after the kernel's out-of-memory
kill), ``fake_garbage`` answers with text that is not JSON, ``fake_crash_after`` answers and
then exits with status 137.

The JSON file named by ``TARNWICK_FAKE_REPL_PLAN`` (read at every start) sets more: ``startup``
("hang" or "exit": before reading anything), ``import_seconds`` (the time one ``import`` command
takes, as importing Mathlib does), ``tactic_seconds`` (a number, or ``[least, most]`` for a time
drawn per tactic), ``max_commands`` (the process ends after answering that many requests),
``tactics`` (a fault above for a given tactic, e.g. ``{"intro h": "hang"}``) and ``log`` (a file
that gets one line per start, ``start``, and one per import, ``import <modules>``).
"""

import io
import json
import os
import random
import re
import sys
import time
from typing import cast

# Run as a script: import the package this file belongs to, never a module beside this file, and
# the LeanDojo stand-in (all this program needs is the example prover's result types, and the
# real package takes about half a second to import).
_SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if __name__ == "__main__":
    sys.path[0] = _SRC
    import tarnwick

    tarnwick._load_standin()

from lean_dojo import LeanError, ProofFinished, ProofGivenUp, TacticState  # noqa: E402

from tarnwick.prover.env import PropositionalEnv, initial_state  # noqa: E402
from tarnwick.lean._fake_repl import TRACE, fault_of, read_plan, strip_binders  # noqa: E402
from tarnwick.prover.logic import FormulaError  # noqa: E402

PLAN_VARIABLE = "TARNWICK_FAKE_REPL_PLAN"
KNOWN_IMPORTS = ("Init", "Lean", "Std", "Mathlib", "Aesop", "Batteries")
SORRY_WARNING = "declaration uses 'sorry'"
_DECL = re.compile(r"^(?:@\[[^\]]*\]\s*)?(?:private\s+|protected\s+)?(theorem|lemma|example)\b", re.M)


def _pos(line, column):
    return {"line": line, "column": column}


def _message(severity, data, line=1, column=0, end=None):
    msg = {"severity": severity, "pos": _pos(line, column), "data": data}
    msg["endPos"] = _pos(*end) if end else None
    return msg


def _pp(goals):
    return "\n\n".join(g.pp for g in goals)


class Repl:
    """The REPL's state: environments (the declarations each holds) and proof states."""

    def __init__(self, plan):
        self.plan = plan
        self.faults = dict(plan.get("tactics") or {})
        self.prover = PropositionalEnv()
        self.envs = []          # env id -> (set of declared names, whether imports were run)
        self.states = []        # proof state id -> (TacticState or None when no goal is left, sorry used)
        self.answered = 0

    def log(self, line):
        if self.plan.get("log"):
            with open(self.plan["log"], "a", encoding="utf-8") as f:
                f.write(line + "\n")

    # ------------------------------------------------------------ commands

    def command(self, request):
        cmd = request.get("cmd")
        env = request.get("env")
        if not isinstance(cmd, str):
            return {"message": "Could not parse as a valid JSON command: 'cmd' must be a string"}
        if env is not None and not (isinstance(env, int) and 0 <= env < len(self.envs)):
            return {"message": f"Unknown environment {env}."}
        declared = set(self.envs[env][0]) if env is not None else set()
        messages, sorries = [], []
        first = _DECL.search(cmd)
        head = cmd[:first.start()] if first else cmd
        imports = []
        for number, line in enumerate(head.split("\n"), start=1):
            text = line.split("--", 1)[0].strip()
            if text.startswith("import "):
                if env is not None:
                    messages.append(_message("error", "invalid 'import' command, it must be used in the "
                                             "beginning of the file", number))
                    continue
                for module in text.split()[1:]:
                    if module.split(".")[0] not in KNOWN_IMPORTS:
                        messages.append(_message("error", f"unknown module prefix '{module.split('.')[0]}'",
                                                 number))
                    imports.append(module)
        if imports and not any(m["severity"] == "error" for m in messages):
            self.log("import " + " ".join(imports))
            time.sleep(float(self.plan.get("import_seconds") or 0))
        starts = [m.start() for m in _DECL.finditer(cmd)] + [len(cmd)]
        for begin, end in zip(starts, starts[1:]):
            line = cmd.count("\n", 0, begin) + 1
            self._declaration(cmd[begin:end], line, declared, messages, sorries)
        self.envs.append((declared, env is None))
        answer = {"env": len(self.envs) - 1}
        if messages:
            answer["messages"] = messages
        if sorries:
            answer["sorries"] = sorries
        return answer

    def _declaration(self, text, line, declared, messages, sorries):
        m = re.match(r"(?:@\[[^\]]*\]\s*)?(?:private\s+|protected\s+)?(theorem|lemma|example)\s*", text)
        kind = m.group(1)
        rest = text[m.end():]
        name = None
        if kind != "example":
            m = re.match(r"[^\s(:{\[]+", rest)
            if m is None:
                messages.append(_message("error", "expected a name for the declaration", line))
                return
            name, rest = m.group(0), rest[m.end():]
        if ":=" not in rest:
            messages.append(_message("error", "unexpected end of input; expected ':='", line))
            return
        signature, _, body = rest.partition(":=")
        signature = strip_binders(signature)
        if not signature.startswith(":"):
            messages.append(_message("error", f"cannot read the statement of {name or 'example'}", line))
            return
        try:
            state = initial_state(signature[1:].strip())
        except FormulaError as e:
            messages.append(_message("error", f"cannot elaborate the statement: {e}", line))
            return
        if name is not None:
            if name in declared:
                messages.append(_message("error", f"'{name}' has already been declared", line))
                return
        body_line = line + text[:len(text) - len(body)].count("\n")
        body = body.split("\n--", 1)[0]
        tactics = _tactics(body)
        if tactics is None:  # a term proof: only `sorry` is understood
            if body.strip() == "sorry":
                sid = self._new_state(state, False)
                sorries.append({"pos": _pos(body_line, 0), "endPos": _pos(body_line, 5), "goal": state.pp,
                                "proofState": sid})
                messages.append(_message("warning", SORRY_WARNING, line))
                if name:
                    declared.add(name)
                return
            messages.append(_message("error", "the fake REPL understands only `by` proofs and `sorry`",
                                     body_line))
            return
        used_sorry = False
        for offset, tactic in tactics:
            where = body_line + offset
            fault = fault_of(self.faults, tactic)
            if fault in ("hang", "oom") or (fault or "").startswith("exit"):
                _fault(fault)
            if tactic in ("sorry", "admit"):
                sid = self._new_state(state, False)
                sorries.append({"pos": _pos(where, 2), "endPos": _pos(where, 2 + len(tactic)), "goal": state.pp,
                                "proofState": sid})
                goals = state.pp.split("\n\n")
                state = TacticState("\n\n".join(goals[1:]), 0) if len(goals) > 1 else None
                used_sorry = True
                if state is None:
                    break
                continue
            result = self.prover.run_tactic_stateless(state, tactic)
            if isinstance(result, LeanError):
                messages.append(_message("error", result.error, where, 2))
                if name:
                    declared.add(name)
                return
            if isinstance(result, (ProofFinished, ProofGivenUp)):
                state = None
                break
            state = result
        if state is not None:
            messages.append(_message("error", f"unsolved goals\n{state.pp}", line))
        elif used_sorry:
            messages.append(_message("warning", SORRY_WARNING, line))
        if name:
            declared.add(name)

    def _new_state(self, state, sorry):
        self.states.append((state, sorry))
        return len(self.states) - 1

    # ------------------------------------------------------------ tactics

    def tactic(self, request):
        sid, tactic = request.get("proofState"), request.get("tactic")
        if not isinstance(sid, int) or not 0 <= sid < len(self.states):
            return {"message": f"Unknown proof state {sid}."}
        if not isinstance(tactic, str):
            return {"message": "Could not parse as a valid JSON command: 'tactic' must be a string"}
        tactic = tactic.strip()
        fault = fault_of(self.faults, tactic)
        after = fault == "crash_after"
        if fault and not after:
            if fault.startswith("sleep"):
                time.sleep(float(fault.split()[1]))
                return {"message": "Lean error:\nunknown tactic"}
            _fault(fault)
            return None  # only what the fault printed
        seconds = self.plan.get("tactic_seconds")
        if isinstance(seconds, list):
            time.sleep(random.uniform(*seconds))
        elif seconds:
            time.sleep(float(seconds))
        state, sorry = self.states[sid]
        answer = {"messages": [], "traces": []}
        trace = TRACE.match(tactic)
        if state is None:
            result = LeanError("no goals to be proved")
        elif trace:
            answer["traces"].append(trace["text"])
            result = state
        elif tactic in ("sorry", "admit"):
            goals = state.pp.split("\n\n")
            result = TacticState("\n\n".join(goals[1:]), 0) if len(goals) > 1 else ProofFinished(0)
            sorry = True
        else:
            result = self.prover.run_tactic_stateless(state, tactic)
        if isinstance(result, LeanError):
            answer.update(proofState=self._new_state(state, sorry),
                          goals=state.pp.split("\n\n") if state is not None else [], proofStatus="Error")
            answer["messages"].append(_message("error", result.error, 1, 0, (1, len(tactic))))
        elif isinstance(result, (ProofFinished, ProofGivenUp)):
            answer.update(proofState=self._new_state(None, sorry), goals=[],
                          proofStatus="Incomplete: contains sorry" if sorry else "Completed")
        else:
            answer.update(proofState=self._new_state(result, sorry), goals=result.pp.split("\n\n"),
                          proofStatus="Incomplete: open goals remain")
        if not answer["messages"]:
            del answer["messages"]
        if not answer["traces"]:
            del answer["traces"]
        if after:
            _say(answer)
            time.sleep(0.2)
            _fault("exit 137")
        return answer


def _tactics(body):
    """The tactics of a ``by`` block as (line offset, text), continuation lines joined to the
    tactic they continue; None for a term proof."""
    text = body.lstrip(" ")
    if not text.startswith("by"):
        return None
    text = text[2:]
    lines = text.split("\n")
    out = []
    first = lines[0].strip()
    if first:
        out.extend((0, t.strip()) for t in first.split(";") if t.strip())
    indent = None
    for offset, line in enumerate(lines[1:], start=1):
        if not line.strip() or line.strip().startswith("--"):
            continue
        depth = len(line) - len(line.lstrip(" "))
        if indent is None:
            indent = depth
        if depth > indent and out:
            out[-1] = (out[-1][0], out[-1][1] + "\n" + line.strip())
        else:
            out.append((offset, line.strip()))
    return out


def _say(obj):
    sys.stdout.write(json.dumps(obj, ensure_ascii=False, indent=2) + "\n\n")
    sys.stdout.flush()


def _fault(kind):
    """Misbehave as ``kind`` says (see the module's docstring)."""
    if kind == "hang":
        while True:
            time.sleep(3600)
    if kind == "oom":
        import resource

        if resource.getrlimit(resource.RLIMIT_AS)[0] == resource.RLIM_INFINITY:
            os._exit(137)
        hoard = []
        try:
            while True:
                hoard.append(bytearray(64 << 20))
        except MemoryError:
            del hoard
            os.write(2, b"INTERNAL PANIC: out of memory\n")
            os._exit(1)
    if kind.startswith("exit"):
        sys.stdout.flush()
        os._exit(int(kind.split()[1]) if " " in kind else 0)
    if kind == "garbage":
        sys.stdout.write("this is not JSON {\n\n")
        sys.stdout.flush()
        return
    raise SystemExit(f"unknown fault {kind!r}")


def _requests(stream):
    """The requests on ``stream``: blocks of text separated by blank lines."""
    block = []
    for line in stream:
        if line.strip():
            block.append(line)
        elif block:
            yield "".join(block)
            block = []
    if block:
        yield "".join(block)


def main(argv):
    plan = read_plan(PLAN_VARIABLE)
    random.seed(plan.get("seed", 0))  # the tactics' times are the same sequence in every process
    repl = Repl(plan)
    repl.log("start")
    if plan.get("startup") == "hang":
        _fault("hang")
    if plan.get("startup") == "exit":
        sys.stderr.write("uncaught exception: the REPL could not start\n")
        return 1
    limit = plan.get("max_commands")
    for text in _requests(sys.stdin):
        try:
            request = json.loads(text)
        except ValueError as e:
            _say({"message": f"Could not parse JSON:\n{e}"})
            continue
        if not isinstance(request, dict):
            answer = {"message": "Could not parse as a valid JSON command"}
        elif "tactic" in request:
            answer = repl.tactic(request)
        elif "cmd" in request:
            answer = repl.command(request)
        else:
            answer = {"message": "Could not parse as a valid JSON command"}
        if answer is not None:
            _say(answer)
        repl.answered += 1
        if limit and repl.answered >= limit:
            return 0
    return 0


if __name__ == "__main__":
    cast(io.TextIOWrapper, sys.stdout).reconfigure(encoding="utf-8")
    cast(io.TextIOWrapper, sys.stdin).reconfigure(encoding="utf-8")
    sys.exit(main(sys.argv[1:]))
