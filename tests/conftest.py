"""Shared test set-up.

The suite runs on the LeanDojo stand-in that ships with the package (real LeanDojo needs Lean and
refuses to run as root). Importing ``tarnwick`` puts the stand-in on ``sys.path`` when the real
package is missing.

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

    warnings.warn("running the suite against a real lean_dojo installation")


def pytest_configure(config):
    config.addinivalue_line("markers", "our_base: checks a choice of our own C++ search base")


def pytest_collection_modifyitems(config, items):
    if not ALT_BASE:
        return
    skip = pytest.mark.skip(reason="checks our own C++ base; running on TARNWICK_TEST_BASE")
    for item in items:
        if "our_base" in item.keywords:
            item.add_marker(skip)
