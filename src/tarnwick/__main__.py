"""``python -m tarnwick``: the command line (see :mod:`tarnwick.cli`)."""

from tarnwick.cli import run

run()
