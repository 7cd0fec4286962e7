"""Shared test set-up.

The suite runs on the LeanDojo stand-in that ships with the package, or on the real ``lean_dojo``
where it is installed (CI runs it both ways). Importing ``tarnwick`` loads the stand-in as
``lean_dojo`` when the real package is missing.

``TARNWICK_TEST_BASE=/path/to/base_mcts_cy.<abi>.so`` runs the suite against another build of the
search base (the Cython-compiled fixture in tests/cython_base): that module is loaded under the
base's import path before anything imports the policy, and the tests marked ``our_base`` (they
check choices of our own C++ base, such as its search loop) are skipped.
"""

import importlib.util
import os
import sys

import pytest

import tarnwick

BASE_NAME = "tarnwick.agent.mcts.mcts_cy.base_mcts_cy"
ALT_BASE = os.environ.get("TARNWICK_TEST_BASE")

if ALT_BASE:
    _spec = importlib.util.spec_from_file_location(BASE_NAME, ALT_BASE)
    if _spec is None:
        raise RuntimeError(f"TARNWICK_TEST_BASE={ALT_BASE!r} is not a loadable module")
    _mod = importlib.util.module_from_spec(_spec)
    sys.modules[BASE_NAME] = _mod
    _spec.loader.exec_module(_mod)

if not tarnwick.USING_LEAN_DOJO_STANDIN:  # pragma: no cover - only on machines with LeanDojo
    import warnings

    warnings.warn("running the suite against a real lean_dojo installation", stacklevel=1)


def pytest_configure(config):
    config.addinivalue_line("markers", "our_base: checks a choice of our own C++ search base")


def pytest_collection_modifyitems(config, items):
    if not ALT_BASE:
        return
    skip = pytest.mark.skip(reason="checks our own C++ base; running on TARNWICK_TEST_BASE")
    for item in items:
        if "our_base" in item.keywords:
            item.add_marker(skip)


# ---------------------------------------------------------------- shared helpers

import ctypes  # noqa: E402
import shutil  # noqa: E402
import struct  # noqa: E402
import subprocess  # noqa: E402
import sysconfig  # noqa: E402
from pathlib import Path  # noqa: E402

# Re-exported: the test files take the LeanDojo types from here.
from lean_dojo import LeanError, ProofFinished, ProofGivenUp, TacticState  # noqa: E402, F401

TESTS = Path(__file__).resolve().parent
# The tests' root and its folders: a child interpreter imports the shared helpers and test modules
# by name from these.
TEST_PATHS = [str(TESTS)] + [str(d) for d in sorted(TESTS.iterdir())
                             if d.is_dir() and any(d.glob("test_*.py"))]
SRC = Path(tarnwick.__file__).resolve().parents[1]  # where the tarnwick package is imported from
NODE = f"{BASE_NAME}.Node"  # the node type's name, as error messages give it


def f32(x):
    """The 32-bit float nearest to x, widened back to a Python float."""
    return struct.unpack("f", struct.pack("f", x))[0]


def bits(x):
    """The bytes of x as a 32-bit float: compares scores bit for bit (NaN and -0.0 included)."""
    return struct.pack("f", x)


def ts(pp, id=0):
    return TacticState(pp, id)


def odd_state(pp, id=0, cls=TacticState):
    """A TacticState (or subclass) holding a text that is not a string, made without the
    constructor, which refuses one (LeanDojo parses the goals of the text there)."""
    state = cls.__new__(cls)
    for name, value in (("pp", pp), ("id", id), ("message", None), ("goals", [])):
        object.__setattr__(state, name, value)
    return state


class Boom(Exception):
    """Raised by test collaborators on purpose."""


capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer  # (capsule, name) -> its pointer
capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
capsule_pointer.restype = ctypes.c_void_p


def table_of(cls):
    """The address of a native class's table of operations (its ``__pyx_vtable__`` capsule)."""
    return capsule_pointer(cls.__dict__["__pyx_vtable__"], None)


def child_env(base=None):
    """The environment of a child interpreter that imports this tarnwick and the test modules,
    on our base or, given its path, on another build of it (``TARNWICK_TEST_BASE``)."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(SRC), *TEST_PATHS] + (
        [env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    env.pop("TARNWICK_TEST_BASE", None)
    if base:
        env["TARNWICK_TEST_BASE"] = base
    return env


def build_cython_fixture(outdir, *options):
    """Compiles modules of tests/cython_base into `outdir` (``build.py OUTDIR OPTIONS...``) and
    returns the path of the last one built. Skips the test when Cython >= 3, setuptools or a C
    compiler is missing."""
    try:
        import Cython
    except ImportError:
        pytest.skip("Cython is not installed (pip install 'cython>=3' setuptools)")
    if int(Cython.__version__.split(".")[0]) < 3:
        pytest.skip(f"needs Cython >= 3, found {Cython.__version__}")
    pytest.importorskip("setuptools", reason="setuptools is needed to compile the Cython fixture")
    cc = (os.environ.get("CC") or sysconfig.get_config_var("CC") or "cc").split()[0]
    if shutil.which(cc) is None:
        pytest.skip(f"no C compiler: {cc!r} is not on PATH")
    command = [sys.executable, str(TESTS / "cython_base" / "build.py"), str(outdir), *options]
    proc = subprocess.run(command, capture_output=True, text=True)
    if proc.returncode != 0:
        pytest.fail(f"{' '.join(command[1:])} failed:\n{proc.stderr[-6000:]}")
    return proc.stdout.split()[-1]


# ---------------------------------------------------------------- shared fakes


class ScriptedEnv:
    """Runs tactics from a table {(state text, tactic): result}; unknown pairs fail.

    A result in the table may be a callable, called with (state, tactic). Every call is logged.
    """

    def __init__(self, table=None):
        self.table = dict(table or {})
        self.calls = []

    def run_tactic_stateless(self, state, tactic):
        self.calls.append((state, tactic))
        result = self.table.get((getattr(state, "pp", None), tactic))
        if result is None:
            return LeanError(f"unknown tactic {tactic!r}")
        return result(state, tactic) if callable(result) else result


class ScriptedGen:
    """Proposes tactics from a table {state text: [(tactic, prob), ...]}; logs every call.

    `rollout` maps a state text to the tactic list returned by generate_tactics.
    """

    def __init__(self, probs=None, rollout=None, batch=None):
        self.probs = dict(probs or {})
        self.rollout = dict(rollout or {})
        self.batch = batch
        self.calls = []

    def generate_tactics_with_probs(self, state_str, n):
        self.calls.append(("probs", state_str, n))
        return list(self.probs.get(state_str, []))

    def generate_tactics_with_probs_batch(self, state_strs, n):
        self.calls.append(("batch", list(state_strs), n))
        if self.batch is not None:
            return self.batch(state_strs, n)
        return [list(self.probs.get(s, [])) for s in state_strs]

    def generate_tactics(self, state_str, n):
        self.calls.append(("rollout", state_str, n))
        return list(self.rollout.get(state_str, ["fail"]))


@pytest.fixture
def mcts_modules():
    from tarnwick.agent.mcts.mcts_cy import base_mcts_cy, guidedrollout_cy

    return base_mcts_cy, guidedrollout_cy


@pytest.fixture
def Node(mcts_modules):
    return mcts_modules[0].Node


@pytest.fixture
def Policy(mcts_modules):
    return mcts_modules[1].MCTS_GuidedRollout


@pytest.fixture
def env():
    return ScriptedEnv()


@pytest.fixture
def gen():
    return ScriptedGen()


@pytest.fixture
def search(Policy, env, gen):
    return Policy(env, gen)


def make_child(Node, parent, state, *, prior=0.0, visits=0, value=0.0):
    """A child linked below `parent` the way expansion links it."""
    child = Node(state, parent=parent, action=f"t{len(parent.children)}")
    child.prior_p = prior
    child.visit_count = visits
    child.max_value = value
    parent.children.append(child)
    return child
