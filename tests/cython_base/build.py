"""Compile the Cython build of the search base, and a native subclass of the base, for the tests.

    python tests/cython_base/build.py OUTDIR              # the base; prints the path of its .so
    python tests/cython_base/build.py OUTDIR --subclass   # only the native subclass
    python tests/cython_base/build.py OUTDIR --base --subclass   # both, one path per line

Needs Cython >= 3.0, setuptools and a C compiler for the running interpreter. The base is built
as ``tarnwick.agent.mcts.mcts_cy.base_mcts_cy`` (entry ``PyInit_base_mcts_cy``, types named
``tarnwick.agent.mcts.mcts_cy.base_mcts_cy.Node`` and so on), exactly as a user's build would
name it. Point ``TARNWICK_TEST_BASE`` at the printed path to run the suite against it.

The subclass is the top-level module ``native_subclass``; it cimports the base's declarations
and at load imports whichever base ``tarnwick.agent.mcts.mcts_cy.base_mcts_cy`` resolves to.

Only the paths go to stdout; the compiler's chatter goes to stderr. Everything, the generated C
included, stays under OUTDIR (the staged sources are in OUTDIR/src).
"""

from __future__ import annotations

import argparse
import contextlib
import os
import shutil
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
PACKAGE = ("tarnwick", "agent", "mcts", "mcts_cy")
BASE_MODULE = ".".join(PACKAGE + ("base_mcts_cy",))
SUBCLASS_MODULE = "native_subclass"


@contextlib.contextmanager
def _stdout_to_stderr():
    # setuptools, Cython and the compiler all write to fd 1; keep it for the printed paths.
    sys.stdout.flush()
    saved = os.dup(1)
    try:
        os.dup2(2, 1)
        yield
    finally:
        sys.stdout.flush()
        os.dup2(saved, 1)
        os.close(saved)


def _stage(src_root: Path) -> Path:
    """Lay the declarations out under their package path, so that Cython names the module
    after it and `cimport tarnwick.agent.mcts.mcts_cy.base_mcts_cy` finds the .pxd."""
    pkg = src_root.joinpath(*PACKAGE)
    pkg.mkdir(parents=True, exist_ok=True)
    for depth in range(1, len(PACKAGE) + 1):
        src_root.joinpath(*PACKAGE[:depth], "__init__.py").touch()
    for name in ("base_mcts_cy.pxd", "base_mcts_cy.pyx"):
        shutil.copyfile(HERE / name, pkg / name)
    shutil.copyfile(HERE / "native_subclass.pyx", src_root / "native_subclass.pyx")
    return pkg


def build(outdir: str | os.PathLike, base: bool = True, subclass: bool = False) -> list[Path]:
    """Build the requested modules into `outdir`; returns the paths of the built .so files."""
    import Cython
    from Cython.Build import cythonize
    from setuptools import Distribution, Extension

    if int(Cython.__version__.split(".")[0]) < 3:
        raise SystemExit(f"Cython >= 3.0 is needed, found {Cython.__version__}")

    out = Path(outdir).resolve()
    src_root = out / "src"
    pkg = _stage(src_root)

    extensions = []
    if base:
        extensions.append(Extension(BASE_MODULE, [str(pkg / "base_mcts_cy.pyx")]))
    if subclass:
        extensions.append(Extension(SUBCLASS_MODULE, [str(src_root / "native_subclass.pyx")]))

    with _stdout_to_stderr():
        modules = cythonize(
            extensions,
            include_path=[str(src_root)],
            compiler_directives={"language_level": 3},
            force=True,
            quiet=True,
        )
        dist = Distribution({"name": "tarnwick-cython-base", "ext_modules": modules})
        cmd = dist.get_command_obj("build_ext")
        cmd.build_lib = str(out / "lib")
        cmd.build_temp = str(out / "tmp")
        cmd.ensure_finalized()
        cmd.run()

    built = []
    for ext in modules:
        so = Path(cmd.get_ext_fullpath(ext.name))
        target = out / so.name
        # Replace, never overwrite in place: another process may have the old file mapped.
        partial = target.with_name(target.name + ".partial")
        shutil.copyfile(so, partial)
        os.replace(partial, target)
        built.append(target)
    return built


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("outdir", help="directory for the built modules and the generated C")
    parser.add_argument("--base", action="store_true", help="build the search base (default)")
    parser.add_argument("--subclass", action="store_true", help="build the native subclass")
    args = parser.parse_args(argv)
    base = args.base or not args.subclass
    for path in build(args.outdir, base=base, subclass=args.subclass):
        print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
