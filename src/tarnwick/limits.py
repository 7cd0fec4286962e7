"""The ranges of the numbers a search holds, checked alike by the command's options
(:mod:`tarnwick.cli.arguments`) and by ``prove_many``'s arguments
(:mod:`tarnwick.runner.arguments`)."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Type, Union

__all__ = ["INT_MAX", "TIME_MAX", "FLOAT32_MAX", "Range", "COUNT", "COUNT_OR_ZERO", "SECONDS", "SECONDS_OR_ZERO",
           "WEIGHT", "WEIGHT_OR_ZERO"]

INT_MAX = 2**31 - 1  # the search keeps its counts as 32-bit integers
TIME_MAX = 1e9  # seconds (about 31 years); the search keeps times as 32-bit floats
FLOAT32_MAX = 3.4028234663852886e38


@dataclass(frozen=True)
class Range:
    """Numbers of ``kind`` above 0 (from 0 with ``allow_zero``) up to ``most``."""

    kind: Type[Union[int, float]]
    allow_zero: bool
    most: float

    def holds(self, value: float) -> bool:
        return (value >= 0 if self.allow_zero else value > 0) and value <= self.most

    @property
    def least(self) -> int:
        """The smallest whole number in range (for counts)."""
        return 0 if self.allow_zero else 1


COUNT = Range(int, False, INT_MAX)  # nodes, tactics, workers, ...
COUNT_OR_ZERO = Range(int, True, INT_MAX)  # a depth or a budget, where 0 means none
SECONDS = Range(float, False, TIME_MAX)
SECONDS_OR_ZERO = Range(float, True, TIME_MAX)  # a time limit, where 0 means none
WEIGHT = Range(float, False, FLOAT32_MAX)  # an exploration weight, CPUs, megabytes
WEIGHT_OR_ZERO = Range(float, True, FLOAT32_MAX)
