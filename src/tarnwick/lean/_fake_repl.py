"""A fake ``lake env lean FILE`` that speaks LeanDojo's tactic REPL protocol, without Lean.

LeanDojo's ``Dojo`` writes a copy of the theorem's file whose proof is ``by lean_dojo_repl;
sorry``, runs ``lake env lean --threads=N --memory=M FILE`` in a pseudo-terminal and talks to
the ``lean_dojo_repl`` tactic: one JSON object per line each way. This program stands in for
that command. It reads the theorem's statement from the file (a propositional formula), proves
nothing itself, and answers each request with the example prover's environment
(:class:`tarnwick.prover.PropositionalEnv`), keeping every state it produced under its number as
the REPL does:

- it prints ``REPL> {"error": null, "sid": 0, "tacticState": "<goals>"}`` for the first state;
- for each line ``{"sid": N, "cmd": "<tactic>"}`` it prints ``REPL> {...}`` with the new state's
  number and text, ``"no goals"`` when the proof is complete, or ``"error"`` when the tactic
  fails; a proof closed by ``sorry`` is refused with "proof contains `sorry`";
- lines that ``trace "text"`` prints come before the answer, as Lean's messages do;
- an unknown state number, a request that is not JSON or the line ``exit`` end the program, as
  they end the real REPL.

Faults for tests, by tactic: ``fake_hang`` never answers, ``fake_oom`` exits with status 137
(what LeanDojo reads as out of memory) without answering, ``fake_exit N`` exits with status N,
``fake_garbage`` answers with a line that is not JSON, ``fake_crash_after`` answers and then
exits with status 137. Faults at start come from the JSON file named by
``TARNWICK_FAKE_LEAN_PLAN``, read at every start: ``{"startup": "exit" | "hang" | "garbage" |
"oom"}``, ``{"tactics": {"<tactic>": "<fault>"}}`` to give a real tactic one of the faults above,
and ``{"log": "<path>"}`` to append one line per start (the theorem's name) to a file.
"""

import io
import json
import os
import re
import sys
import time
from typing import TYPE_CHECKING, List, NoReturn, Optional, Tuple, cast

# Run as a script: import the package this file belongs to, never a module beside this file, and
# use the LeanDojo stand-in (all this program needs is the result types; it starts in a fraction
# of the time the real package takes to import).
_SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if __name__ == "__main__":
    sys.path[0] = _SRC
    import tarnwick

    tarnwick._load_standin()

from lean_dojo import LeanError, ProofFinished, ProofGivenUp, TacticState  # noqa: E402

if TYPE_CHECKING:
    from lean_dojo import TacticResult

from tarnwick.prover.env import PropositionalEnv, initial_state  # noqa: E402
from tarnwick.prover.logic import FormulaError  # noqa: E402

PROMPT = "REPL> "
KNOWN_IMPORTS = ("Lean4Repl", "Init", "Lean", "Std", "Mathlib", "Aesop", "Batteries")
_STATEMENT = re.compile(r"set_option maxHeartbeats 0 in\n(?P<stmt>.*?)by\n  lean_dojo_repl\n  sorry\n",
                        re.DOTALL)
_HEADER = re.compile(r"\s*(?:theorem|lemma)\s+(?P<name>\S+)(?P<rest>.*?):=\s*$", re.DOTALL)
_BINDER = re.compile(r"\s*(?:\([^()]*\)|\{[^{}]*\}|\[[^\[\]]*\])")
TRACE = re.compile(r'trace\s+"(?P<text>[^"\n]*)"\s*$')


def strip_binders(signature: str) -> str:
    """A declaration's signature without its leading binders (``(p q : Prop)``, ``{x}``,
    ``[inst]``), stripped: what is left of a readable one starts with ":"."""
    while True:
        binder = _BINDER.match(signature)
        if binder is None:
            return signature.strip()
        signature = signature[binder.end():]


def read_plan(variable: str) -> dict:
    """The plan of faults and delays in the JSON file the environment variable names ({} without)."""
    path = os.environ.get(variable)
    if path and os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    return {}


def fault_of(faults: dict, tactic: str) -> Optional[str]:
    """The fault a tactic sets off: the plan's for it, or what follows ``fake_`` in its name."""
    return faults.get(tactic) or (tactic[5:] if tactic.startswith("fake_") else None)


def _say(obj) -> None:
    sys.stdout.write(PROMPT + json.dumps(obj, ensure_ascii=False, sort_keys=True) + "\n")
    sys.stdout.flush()


def _fail(path: str, message: str, status: int = 1) -> NoReturn:
    """Report an error the way Lean reports one in a file, and stop."""
    sys.stdout.write(f"{path}:1:0: error: {message}\n")
    sys.stdout.flush()
    sys.exit(status)


def _fault(kind: str) -> None:
    """Misbehave as ``kind`` says (see the module's docstring)."""
    if kind == "hang":
        while True:
            time.sleep(3600)
    if kind == "oom":
        sys.stdout.flush()
        os._exit(137)
    if kind.startswith("exit"):
        os._exit(int(kind.split()[1]) if " " in kind else 0)
    if kind == "garbage":
        sys.stdout.write(PROMPT + "this is not JSON {\n")
        sys.stdout.flush()
        return
    raise SystemExit(f"unknown fault {kind!r}")


def _statement(path: str):
    """The theorem's name and the formula it states, read from the file Dojo wrote."""
    with open(path, encoding="utf-8") as f:
        code = f.read()
    for line in code.splitlines():
        if line.startswith("import "):
            module = line.split()[1]
            local = os.path.join(*module.split(".")) + ".lean"
            if module.split(".")[0] not in KNOWN_IMPORTS and not os.path.exists(local):
                _fail(path, f"unknown module prefix '{module}'")
    m = _STATEMENT.search(code)
    header = _HEADER.match(m["stmt"]) if m else None
    if header is None:
        _fail(path, "no theorem with a `lean_dojo_repl` proof in this file")
    rest = strip_binders(header["rest"])
    if not rest.startswith(":"):
        _fail(path, f"cannot read the statement of {header['name']}")
    return header["name"], rest[1:].strip()


def main(argv) -> int:
    if len(argv) < 3 or argv[:2] != ["env", "lean"]:
        sys.stderr.write("usage: lake env lean [--threads=N] [--memory=M] FILE\n")
        return 2
    path = argv[-1]
    plan = read_plan("TARNWICK_FAKE_LEAN_PLAN")
    name, formula = _statement(path)
    if plan.get("log"):
        with open(plan["log"], "a", encoding="utf-8") as f:
            f.write(name + "\n")
    try:
        start = initial_state(formula)
    except FormulaError as e:
        _fail(path, f"cannot elaborate the statement of {name}: {e}")
    if plan.get("startup"):
        _fault(plan["startup"])
        if plan["startup"] == "garbage":  # a Lean that printed nonsense waits, so its reader sees the line
            sys.stdin.read()
        return 1

    faults = dict(plan.get("tactics") or {})
    env = PropositionalEnv()
    # Every state made, by number: (the state, whether a goal of its proof was closed by sorry).
    # The example prover caches its answers, so a repeated request is answered at once.
    states: List[Tuple[Optional[TacticState], bool]] = [(start, False)]
    _say({"error": None, "sid": 0, "tacticState": start.pp})
    for line in sys.stdin:
        line = line.strip()
        if line == "exit":
            return 0
        try:
            request = json.loads(line)
            sid, tactic = request["sid"], request["cmd"]
        except (ValueError, KeyError, TypeError) as e:
            _fail(path, f"[fatal] failed to parse JSON {e}")
        if not isinstance(sid, int) or not 0 <= sid < len(states):
            _fail(path, f"[fatal] unknown tsid: {sid}")
        tactic = str(tactic)
        fault = fault_of(faults, tactic)
        after = fault == "crash_after"
        if fault and not after:
            _fault(fault)
            continue
        state, sorry = states[sid]
        trace = TRACE.match(tactic.strip())
        result: TacticResult
        if state is None:  # the proof was complete in this state
            result = LeanError("no goals to be proved")
        elif trace:
            sys.stdout.write(trace["text"] + "\n")
            result = state
        elif tactic.strip() in ("sorry", "admit"):
            goals = state.pp.split("\n\n")
            result = TacticState("\n\n".join(goals[1:]), 0) if len(goals) > 1 else ProofFinished(0)
            sorry = True
        else:
            result = env.run_tactic_stateless(state, tactic)
        if isinstance(result, LeanError):
            _say({"error": result.error, "sid": None, "tacticState": None})
        elif isinstance(result, ProofGivenUp) or (isinstance(result, ProofFinished) and sorry):
            _say({"error": "proof contains `sorry`", "sid": None, "tacticState": None})
        elif isinstance(result, ProofFinished):
            states.append((None, sorry))
            _say({"error": None, "sid": len(states) - 1, "tacticState": "no goals"})
        else:
            states.append((result, sorry))
            _say({"error": None, "sid": len(states) - 1, "tacticState": result.pp})
        if after:  # give Dojo time to read the answer before the process is gone
            time.sleep(0.2)
            _fault("oom")
    return 0


if __name__ == "__main__":
    cast(io.TextIOWrapper, sys.stdout).reconfigure(encoding="utf-8")
    cast(io.TextIOWrapper, sys.stdin).reconfigure(encoding="utf-8")
    sys.exit(main(sys.argv[1:]))
