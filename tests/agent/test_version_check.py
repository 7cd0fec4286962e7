"""The load-time version check, on an interpreter other than the one a module was compiled for.

Only CPython 3.11 runs here, so a tiny probe module is compiled from the same loading header as
both real modules, told at compile time that it was built for 3.12; loading it on 3.11 must warn
with the running version at the end of the text, and fail only when warnings are errors.
"""

import importlib.util
import shutil
import subprocess
import sys
import sysconfig
import warnings
from pathlib import Path

import pytest

import tarnwick.agent.mcts.mcts_cy as package

PROBE = r"""
#include <Python.h>
#undef PY_MINOR_VERSION
#define PY_MINOR_VERSION 12
#include "module_loading.hpp"

static PyObject *check(PyObject *, PyObject *name) {
  if (tw::check_binary_version(PyUnicode_AsUTF8(name)) < 0) return nullptr;
  Py_RETURN_NONE;
}
static PyMethodDef methods[] = {{"check", check, METH_O, nullptr}, {nullptr, nullptr, 0, nullptr}};
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "version_probe", nullptr, -1, methods};
PyMODINIT_FUNC PyInit_version_probe() { return PyModule_Create(&def); }
"""


@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    headers = Path(package.__path__[0])
    compiler = shutil.which("g++") or shutil.which("c++")
    if compiler is None or not (headers / "module_loading.hpp").exists():
        pytest.skip("needs a C++ compiler and the package's headers")
    out = tmp_path_factory.mktemp("probe")
    source = out / "probe.cpp"
    source.write_text(PROBE)
    target = out / ("version_probe" + sysconfig.get_config_var("EXT_SUFFIX"))
    subprocess.run([compiler, "-std=c++20", "-shared", "-fPIC", "-O1",
                    f"-I{sysconfig.get_paths()['include']}", f"-I{headers}",
                    str(source), "-o", str(target)], check=True)
    spec = importlib.util.spec_from_file_location("version_probe", target)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_mismatch_warns_and_goes_on(probe):
    running = f"{sys.version_info[0]}.{sys.version_info[1]}"
    with pytest.warns(RuntimeWarning) as record:
        probe.check("tarnwick.agent.mcts.mcts_cy.guidedrollout_cy")
    assert str(record[0].message) == (
        "compile time Python version 3.12 of module "
        f"'tarnwick.agent.mcts.mcts_cy.guidedrollout_cy' does not match runtime version {running}")


def test_mismatch_fails_when_warnings_are_errors(probe):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="does not match runtime version"):
            probe.check("m")
