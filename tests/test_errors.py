"""The package's exceptions: one root, the built-in bases callers catch, the places they are
imported from (and pickles name), and errors shown in one line."""

import importlib
import pickle
import pkgutil

import pytest

import tarnwick
from tarnwick import errors
from tarnwick.errors import TarnwickError, first_line, one_line

# (class, the built-in base callers catch, where else it is imported from)
TREE = [
    ("UsageError", Exception, ["tarnwick.cli"]),
    ("FormulaError", ValueError, ["tarnwick.prover.logic", "tarnwick.prover"]),
    ("GoalTextError", ValueError, ["tarnwick.prover.goals"]),
    ("TheoremListError", ValueError, ["tarnwick.prover.theorems", "tarnwick.prover"]),
    ("TacticFailure", Exception, ["tarnwick.prover.terms", "tarnwick.prover.tactics"]),
    ("TaskFileError", ValueError, ["tarnwick.runner.tasks", "tarnwick.runner"]),
    ("ResultsFileError", Exception, ["tarnwick.runner.results", "tarnwick.runner"]),
    ("CheckFileError", ValueError, ["tarnwick.runner.check"]),
    ("CheckpointError", Exception, ["tarnwick.runner.checkpoint"]),
    ("WorkerStartError", RuntimeError, ["tarnwick.runner.backends", "tarnwick.runner"]),
    ("ModelLoadError", OSError, ["tarnwick.generators.hf", "tarnwick.generators", "tarnwick"]),
    ("ServerError", RuntimeError, ["tarnwick.generators.served"]),
    ("LeanDojoUnavailable", ImportError, ["tarnwick.lean.env", "tarnwick.lean"]),
    ("LeanInteractUnavailable", ImportError, ["tarnwick.lean.repl", "tarnwick.lean"]),
    ("DojoEnvError", RuntimeError, ["tarnwick.lean.env", "tarnwick.lean"]),
    ("RestartLimitError", RuntimeError, ["tarnwick.lean.env", "tarnwick.lean"]),
    ("ReplEnvError", RuntimeError, ["tarnwick.lean.repl", "tarnwick.lean"]),
    ("ReplInitError", RuntimeError, ["tarnwick.lean.repl", "tarnwick.lean"]),
    ("ReplRestartLimitError", RuntimeError, ["tarnwick.lean.repl", "tarnwick.lean"]),
]


@pytest.mark.parametrize("name, base, modules", TREE, ids=[row[0] for row in TREE])
def test_each_error_has_the_root_its_built_in_base_and_its_old_homes(name, base, modules):
    cls = getattr(errors, name)
    assert issubclass(cls, TarnwickError) and issubclass(cls, base)
    assert name in errors.__all__ and name in errors.__doc__  # drawn in the tree
    for module in modules:
        assert getattr(importlib.import_module(module), name) is cls, module
    copy = pickle.loads(pickle.dumps(cls("it went wrong")))
    assert type(copy) is cls and str(copy) == "it went wrong"
    # A pickle made when the class lived in its first module still loads.
    old = f"c{modules[0]}\n{name}\n(S'it went wrong'\ntR.".encode()
    assert type(pickle.loads(old)) is cls


def test_tactic_error_is_the_old_name_of_tactic_failure_and_old_pickles_load():
    from tarnwick.prover import tactics, terms

    assert terms.TacticError is tactics.TacticError is errors.TacticError is errors.TacticFailure
    assert type(pickle.loads(b"ctarnwick.prover.terms\nTacticError\n(S'no'\ntR.")) is errors.TacticFailure


def test_a_formula_error_keeps_its_fields_through_pickling():
    error = errors.FormulaError("expected a proposition", "p ∧", None)
    copy = pickle.loads(pickle.dumps(error))
    assert (str(copy), copy.reason, copy.text, copy.column) == (
        "expected a proposition at end of input", "expected a proposition", "p ∧", None)


def _public_exception_classes():
    """Every exception class with a public name in a public module of the package."""
    found = {}
    for info in pkgutil.walk_packages(tarnwick.__path__, "tarnwick."):
        if any(part.startswith("_") for part in info.name.split(".")[1:]):
            continue
        module = importlib.import_module(info.name)
        for name, value in vars(module).items():
            if (isinstance(value, type) and issubclass(value, Exception) and not issubclass(value, Warning)
                    and value.__module__.startswith("tarnwick") and not value.__name__.startswith("_")):
                found.setdefault(value, f"{info.name}.{name}")
    return found


def test_every_public_exception_class_of_the_package_is_in_the_tree():
    found = _public_exception_classes()
    outside = sorted(where for cls, where in found.items() if not issubclass(cls, TarnwickError))
    assert outside == []
    assert {cls.__name__ for cls in found} - {"TarnwickError"} == {row[0] for row in TREE}


@pytest.mark.parametrize("error, line", [
    (ValueError("bad value\n  in detail\n"), "ValueError: bad value"),
    (OSError("\r\n\n  starts late  \r\nmore"), "OSError: starts late"),
    (RuntimeError(), "RuntimeError"),
    (RuntimeError(" \n\t"), "RuntimeError"),
])
def test_errors_and_texts_in_one_line(error, line):
    assert one_line(error) == line
    assert first_line(str(error)) == line.partition(": ")[2]
