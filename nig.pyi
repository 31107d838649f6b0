from collections.abc import Sequence
from typing import Any

import numpy
import numpy.typing

# What the methods are given: NumPy arrays, lists and tuples of numbers. A scalar converts
# too, but only to be refused for not being one-dimensional, so it is left out here.
type _Values = (
    numpy.typing.NDArray[numpy.floating[Any] | numpy.integer[Any] | numpy.bool] | Sequence[float]
)

__version__: str

class NIG:
    def __init__(
        self,
        a: float = 1.5,
        b: float = 0.5,
        loc: float = 0.0,
        scale: float = 1.0,
        spline_points: int = 200,
    ) -> None: ...
    @property
    def a(self) -> float: ...
    @property
    def b(self) -> float: ...
    @property
    def loc(self) -> float: ...
    @property
    def scale(self) -> float: ...
    @property
    def spline_points(self) -> int: ...
    def __reduce__(self) -> tuple[type[NIG], tuple[float, float, float, float, int]]: ...
    def pdf(self, arg0: _Values, /) -> numpy.typing.NDArray[numpy.float64]: ...
    def cdf(self, arg0: _Values, /) -> numpy.typing.NDArray[numpy.float64]: ...
    def ppf(self, arg0: _Values, /) -> numpy.typing.NDArray[numpy.float64]: ...
    def nig_values_from_normal_values(
        self, arg0: _Values, /
    ) -> numpy.typing.NDArray[numpy.float64]: ...
