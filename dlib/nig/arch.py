"""Normal-Inverse Gaussian innovations for the `arch` package's volatility models.

`NormalInverseGaussian` is the NIG standardized to mean 0 and variance 1, with two shape
parameters:

- ``zeta`` > 0, the steepness sqrt(a^2 - b^2) of the NIG(a, b) before standardizing: the excess
  kurtosis is 3 (1 + 4 rho^2) / zeta, and the distribution tends to the normal as zeta grows;
- ``rho`` in (-1, 1), the skew b / a: the skewness is 3 rho / sqrt(zeta).

In scipy.stats.norminvgauss's terms it is NIG(a, b, loc, scale) with a = zeta / sqrt(1 - rho^2),
b = rho a, loc = -rho sqrt(zeta) and scale = sqrt(zeta (1 - rho^2)). The pair (a, b) would need
the constraint |b| < a beside its bounds; (zeta, rho) ranges over a box, which is all arch's
optimizer takes, and the moments above are closed forms in it. Likelihood, distribution
function, quantiles, moments and draws are native (nig._native) and print nothing.

    from arch import arch_model
    from nig.arch import NormalInverseGaussian

    model = arch_model(returns, p=1, o=1, q=1)
    model.distribution = NormalInverseGaussian(seed=1)
"""

import math
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
from arch.univariate.distribution import Distribution, _check_pits, _check_size
from arch.utility._validation import check_array, check_bool, check_float, check_int
from arch.utility.array import AbstractDocStringInheritor, as_float64, ensure1d
from numpy.random import Generator, RandomState

import nig
from nig import _native

__all__ = ["NormalInverseGaussian"]

ZETA_BOUNDS = (0.01, 1000.0)
RHO_BOUNDS = (-0.999, 0.999)
# Where neither the fit nor the moments give a start: tails a little heavier than the normal's.
DEFAULT_START = (2.0, 0.0)


def _moment_start(x: np.ndarray) -> np.ndarray:
    """(zeta, rho) by the method of moments, or DEFAULT_START where the moments say nothing."""
    if x.size < 4:
        return np.array(DEFAULT_START)
    centred = x - x.mean()
    variance = float(np.mean(centred**2))
    if not variance > 0:
        return np.array(DEFAULT_START)
    skewness = float(np.mean(centred**3)) / variance**1.5
    kurtosis = float(np.mean(centred**4)) / variance**2 - 3.0
    excess = kurtosis - 4.0 * skewness**2 / 3.0
    if excess > 3.0 / 100.0:
        zeta = max(3.0 / excess, ZETA_BOUNDS[0])
        rho = skewness * math.sqrt(zeta) / 3.0
        if abs(rho) < 0.9:
            return np.array([zeta, rho])
    return np.array(DEFAULT_START)


def _clip(parameters: np.ndarray) -> tuple[float, float]:
    """The parameters at the nearest point of the bounds (NaN stays NaN)."""
    zeta, rho = (float(p) for p in parameters)
    zeta = min(max(zeta, ZETA_BOUNDS[0]), ZETA_BOUNDS[1])
    return zeta, min(max(rho, RHO_BOUNDS[0]), RHO_BOUNDS[1])


class NormalInverseGaussian(Distribution, metaclass=AbstractDocStringInheritor):
    """
    Standardized Normal-Inverse Gaussian distribution for use with ARCH models.

    Parameters
    ----------
    seed : int, Generator or RandomState, optional
        Random number generator instance or int to use. Set to ensure reproducibility. An int
        is passed to ``np.random.default_rng``. Each simulation draws one 64-bit key from it,
        which keys nig's exact draws: the same seed gives the same draws.

    Notes
    -----
    The shape parameters are ``zeta`` (steepness, > 0) and ``rho`` (skew, in (-1, 1)); see the
    module's docstring for the map to scipy.stats.norminvgauss(a, b, loc, scale).
    """

    def __init__(self, *, seed: int | RandomState | Generator | None = None) -> None:
        super().__init__(seed=seed)
        self._name = "Normal Inverse Gaussian"
        self.num_params: int = 2
        self._shape: Any = None

    def __getstate__(self) -> dict[str, Any]:
        # The native shape is a cache: a copy or an unpickled object builds its own.
        return {**self.__dict__, "_shape": None}

    def _standard(self, parameters: Sequence[float] | np.ndarray | None) -> Any:
        """The native shape of checked parameters, kept for the next call with the same ones."""
        zeta, rho = (float(p) for p in self._check_constraints(parameters))
        if self._shape is None or (self._shape.zeta, self._shape.rho) != (zeta, rho):
            self._shape = _native.StandardNIG(zeta, rho)
        return self._shape

    def constraints(self) -> tuple[np.ndarray, np.ndarray]:
        loadings = np.array([[1.0, 0.0], [-1.0, 0.0], [0.0, 1.0], [0.0, -1.0]])
        values = np.array([ZETA_BOUNDS[0], -ZETA_BOUNDS[1], RHO_BOUNDS[0], -RHO_BOUNDS[1]])
        return loadings, values

    def bounds(self, resids: Any) -> list[tuple[float, float]]:
        check_array("resids", resids, ndim=1, allow_nan=True, allow_inf=True)
        return [ZETA_BOUNDS, RHO_BOUNDS]

    def loglikelihood(
        self,
        parameters: Sequence[float] | np.ndarray,
        resids: Any,
        sigma2: Any,
        individual: bool = False,
    ) -> Any:
        r"""
        Compute the log-likelihood of standardized NIG distributed residuals.

        Parameters
        ----------
        parameters : array_like
            The shape parameters (zeta, rho).
        resids : array_like
            The residuals to use in the log-likelihood calculation.
        sigma2 : array_like
            Conditional variances of resids.
        individual : bool, optional
            Flag indicating whether to return the vector of individual log likelihoods (True)
            or the sum (False).

        Returns
        -------
        ll : float or ndarray
            The log-likelihood if individual is False, and otherwise the vector of individual
            log-likelihoods.

        Notes
        -----
        The log-likelihood of a single data point x is

        .. math::

            \ln f\left(x/\sigma\right) - \ln\sigma

        with f the density of the standardized NIG. The optimizer may probe beyond the bounds;
        there the parameters are taken at the nearest bound.
        """
        parameters = ensure1d(parameters, "parameters")
        self._check_loglikelihood_parameters(parameters)
        resids = as_float64(resids, "resids")
        sigma2 = as_float64(sigma2, "sigma2")
        if individual is not True and individual is not False:
            individual = check_bool("individual", individual)
        zeta, rho = _clip(parameters)
        return _native.loglikelihood(zeta, rho, resids, sigma2, individual)

    def starting_values(self, std_resid: Any) -> np.ndarray:
        """
        Construct starting values for use in optimization.

        Parameters
        ----------
        std_resid : array_like
            Estimated standardized residuals to use in computing starting values for the shape
            parameters. Must be 1-d and have at least one observation.

        Returns
        -------
        sv : ndarray
            The starting values of zeta and rho.

        Notes
        -----
        The shape of nig's maximum-likelihood fit of the residuals as an i.i.d. sample
        (``NIG.fit``, itself started by the method of moments where the sample's skewness and
        kurtosis lie inside the family): zeta = sqrt(a^2 - b^2) and rho = b / a of the fitted
        NIG(a, b, loc, scale), which do not depend on loc and scale. Where the fit refuses the
        sample, or lands beyond zeta = 100 or |rho| = 0.9, the method of moments: with S the
        skewness and K the excess kurtosis, zeta = 3 / (K - 4 S^2 / 3) and rho = S sqrt(zeta) / 3;
        and where neither applies, (2, 0). Started from the fit, arch's optimizer needs fewer
        steps than from the moments alone.
        """
        std_resid = check_array(
            "std_resid", std_resid, ndim=1, min_length=1, allow_nan=True, allow_inf=True
        )
        x = std_resid[np.isfinite(std_resid)]
        try:
            a, b, _, _ = nig.NIG.fit(x)
        except (ValueError, RuntimeError):
            pass
        else:
            zeta, rho = math.sqrt((a - b) * (a + b)), b / a
            if ZETA_BOUNDS[0] < zeta < 100.0 and abs(rho) < 0.9:
                return np.array([zeta, rho])
        return _moment_start(x)

    def _simulator(self, size: int | tuple[int, ...]) -> np.ndarray:
        assert self._parameters is not None
        shape = self._standard(self._parameters)
        size = _check_size(size)
        dims = size if isinstance(size, tuple) else (size,)
        generator = self._generator
        if isinstance(generator, Generator):
            key = generator.integers(0, 2**64, dtype=np.uint64)
        else:
            key = generator.randint(0, 2**64, dtype=np.uint64)
        draws = shape.draws(int(np.prod(dims)), int(key))
        return draws.reshape(dims) if isinstance(size, tuple) else draws

    def simulate(
        self, parameters: float | Sequence[float | int] | np.ndarray
    ) -> Callable[[int | tuple[int, ...]], np.ndarray]:
        params = self._check_simulate_parameters(parameters)
        self._check_constraints(params)
        self._parameters = params
        return self._simulator

    def parameter_names(self) -> list[str]:
        return ["zeta", "rho"]

    def cdf(
        self,
        resids: Sequence[float] | np.ndarray,
        parameters: Sequence[float] | np.ndarray | None = None,
    ) -> Any:
        shape = self._standard(parameters)
        scalar = np.isscalar(resids)
        values = check_array("resids", resids, ndim=1, allow_inf=True)
        p = shape.cdf(values)
        return float(p[0]) if scalar else p

    def ppf(
        self,
        pits: float | Sequence[float] | np.ndarray,
        parameters: Sequence[float] | np.ndarray | None = None,
    ) -> Any:
        shape = self._standard(parameters)
        scalar = np.ndim(pits) == 0
        values = _check_pits(pits)
        x = shape.ppf(values.ravel()).reshape(values.shape)
        return float(x.reshape(-1)[0]) if scalar else x

    def moment(self, n: int, parameters: Sequence[float] | np.ndarray | None = None) -> float:
        n = check_int("n", n)
        return float(self._standard(parameters).moment(n))

    def partial_moment(
        self,
        n: int,
        z: float = 0.0,
        parameters: Sequence[float] | np.ndarray | None = None,
    ) -> float:
        n = check_int("n", n)
        z = check_float("z", z, allow_inf=True)
        return float(self._standard(parameters).partial_moment(n, z))
