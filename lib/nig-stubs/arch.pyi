from collections.abc import Callable, Sequence

from arch._typing import ArrayLike, ArrayLike1D, Float64Array, Float64Array1D
from arch.univariate.distribution import Distribution
from numpy.random import Generator, RandomState

__all__ = ["NormalInverseGaussian"]

class NormalInverseGaussian(Distribution):
    def __init__(self, *, seed: int | RandomState | Generator | None = None) -> None: ...
    def constraints(self) -> tuple[Float64Array, Float64Array]: ...
    def bounds(self, resids: ArrayLike1D) -> list[tuple[float, float]]: ...
    def loglikelihood(
        self,
        parameters: Sequence[float] | ArrayLike1D,
        resids: ArrayLike,
        sigma2: ArrayLike,
        individual: bool = False,
    ) -> float | Float64Array1D: ...
    def starting_values(self, std_resid: ArrayLike1D) -> Float64Array1D: ...
    def _simulator(self, size: int | tuple[int, ...]) -> Float64Array: ...
    def simulate(
        self, parameters: float | Sequence[float | int] | ArrayLike1D
    ) -> Callable[[int | tuple[int, ...]], Float64Array]: ...
    def parameter_names(self) -> list[str]: ...
    def cdf(
        self,
        resids: Sequence[float] | ArrayLike1D,
        parameters: Sequence[float] | ArrayLike1D | None = None,
    ) -> float | Float64Array: ...
    def ppf(
        self,
        pits: float | Sequence[float] | ArrayLike1D,
        parameters: Sequence[float] | ArrayLike1D | None = None,
    ) -> float | Float64Array: ...
    def moment(self, n: int, parameters: Sequence[float] | ArrayLike1D | None = None) -> float: ...
    def partial_moment(
        self,
        n: int,
        z: float = 0.0,
        parameters: Sequence[float] | ArrayLike1D | None = None,
    ) -> float: ...
