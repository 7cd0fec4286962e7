"""The examples run, print what their .out files hold, and the outputs the README shows are theirs."""

import os
import subprocess
import sys
from pathlib import Path

import importlib.util

import pytest

import tarnwick

ROOT = Path(__file__).resolve().parents[1]
EXAMPLES = ROOT / "examples"
PACKAGE_ROOT = str(Path(tarnwick.__file__).resolve().parents[1])


def _run(script, *args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([PACKAGE_ROOT, os.environ.get("PYTHONPATH", "")]))
    return subprocess.run([sys.executable, str(script), *args], capture_output=True, text=True, env=env,
                          timeout=600, cwd=script.parent)


# what an example needs beyond the package, by example (pip install "tarnwick[...]")
NEEDS = {"offline_evaluation": ("lean_interact", "repl"), "served_model": ("httpx", "served")}


@pytest.mark.parametrize("name", sorted(p.stem for p in EXAMPLES.glob("*.out")))
def test_an_example_prints_what_its_out_file_holds(name):
    module, extra = NEEDS.get(name, (None, None))
    if module is not None and importlib.util.find_spec(module) is None:
        pytest.skip(f"needs {module} (pip install 'tarnwick[{extra}]')")
    args = []
    if name == "served_model":  # against the server the served generator's tests use
        if not os.environ.get("TARNWICK_TEST_VLLM_URL"):
            pytest.skip("no model server given (TARNWICK_TEST_VLLM_URL; see .ci/vllm.sh)")
        args = [os.environ["TARNWICK_TEST_VLLM_URL"]]
    done = _run(EXAMPLES / f"{name}.py", *args)
    assert done.returncode == 0, done.stderr
    assert done.stdout == (EXAMPLES / f"{name}.out").read_text(encoding="utf-8")


def test_every_example_has_its_output_and_the_readme_shows_it_as_printed():
    assert sorted(p.stem for p in EXAMPLES.glob("*.py")) == sorted(p.stem for p in EXAMPLES.glob("*.out"))
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    assert (EXAMPLES / "own_generator.out").read_text(encoding="utf-8") in readme
