from collections.abc import Sequence
from typing import Any

import numpy
import numpy.typing

# What the methods are given: NumPy arrays, lists and tuples of numbers. A scalar converts
# too, but only to be refused for not being one-dimensional, so it is left out here.
type _Values = (
    numpy.typing.NDArray[numpy.floating[Any] | numpy.integer[Any] | numpy.bool] | Sequence[float]
)

class NIG:
    def __init__(
        self,
        a: float = 1.5,
        b: float = 0.5,
        loc: float = 0.0,
        scale: float = 1.0,
        spline_points: int = 200,
    ) -> None: ...
    def pdf(self, arg0: _Values, /) -> numpy.typing.NDArray[numpy.float64]: ...
    def cdf(self, arg0: _Values, /) -> numpy.typing.NDArray[numpy.float64]: ...
    def ppf(self, arg0: _Values, /) -> numpy.typing.NDArray[numpy.float64]: ...
    def nig_values_from_normal_values(
        self, arg0: _Values, /
    ) -> numpy.typing.NDArray[numpy.float64]: ...
    @staticmethod
    def fit(
        data: _Values, *, floc: float | None = None, fscale: float | None = None
    ) -> tuple[float, float, float, float]: ...
