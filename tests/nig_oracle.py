"""Independent truth for the NIG distribution, built without the extension.

`Oracle(a, b, loc, scale)` tabulates the distribution function on a grid of standard units
that follows the distribution out to where either tail holds less than 1e-40:

- the density, with the Bessel function scaled (`k1e`) and the exponent formed without
  cancellation and in long double, so it keeps its digits down to the smallest normal double;
- Gauss-Legendre integrals between consecutive grid points, each spanning a fifth of the
  density's local length scale, so each is exact to rounding;
- both tails anchored with mpmath and summed with compensation from their own end, so that
  `cdf` returns the lower tail F and the upper tail 1 - F each to its own relative accuracy.

Values between grid points take one more Gauss-Legendre integral from the nearest point.
The tables reach tails of 1e-310, below the smallest normal double. Beyond them two screens
work in logarithms: `log_pdf`, the log density in long double arithmetic, and `log_tail`,
the log of a far tail as the log density times a Gauss-Laguerre integral.
`mp_cdf` is the mpmath check: the normal variance-mean mixture over the inverse Gaussian, a
route that shares no formula with the table, nor with the Bessel-function reference of
tests/data/make_reference.py.
"""

import math
from functools import cached_property

import numpy as np
from mpmath import mp, mpf
from scipy.special import k1e, log_ndtr

GL_NODES, GL_WEIGHTS = np.polynomial.legendre.leggauss(10)
# Grid steps as a fraction of the local length scale; 10 nodes over a fifth of it leave the
# quadrature error far below rounding (shown against mpmath in tests/test_accuracy_scan.py).
STEP = 0.2
# Each table end lies where its tail holds less than this, below the smallest normal double
# (the targets' floor): the anchors barely matter there.
TAIL_END = 1e-310
# The tail screen's nodes: the integrand beyond the log density's own decay varies over a
# length rate*|z| >= 600 of the Laguerre variable wherever the screen is used, so 40 nodes
# leave its error far below rounding (tests/test_accuracy_scan.py shows it against mpmath).
LAGUERRE_NODES, LAGUERRE_WEIGHTS = np.polynomial.laguerre.laggauss(40)
MP_DPS = 30
# Beyond this exponent the density is taken in long double (standard_pdf).
LONG_EXPONENT = 16.0
CHUNK = 1 << 16


def two_sum(x, y):
    """s, e with s = fl(x + y) and x + y = s + e exactly."""
    s = x + y
    v = s - x
    return s, (x - (s - v)) + (y - v)


def split(x):
    c = 134217729.0 * x  # 2^27 + 1
    hi = c - (c - x)
    return hi, x - hi


def two_product(x, y):
    """p, e with p = fl(x * y) and x * y = p + e exactly (no fma in NumPy)."""
    p = x * y
    xh, xl = split(x)
    yh, yl = split(y)
    return p, xl * yl - (((p - xh * yh) - xl * yh) - xh * yl)


def compensated_prefix(first, terms):
    """first, first + terms[0], first + terms[0] + terms[1], ... each to about an ulp.

    np.cumsum adds strictly in order, so the rounding error of every addition is known
    exactly; summing those errors is the compensation.
    """
    values = np.concatenate([[first], terms])
    sums = np.cumsum(values)
    _, errors = two_sum(sums[:-1], values[1:])
    return sums + np.concatenate([[0.0], np.cumsum(errors)])


def mean_sd(a, b, loc, scale):
    """Mean and standard deviation of NIG(a, b, loc, scale)."""
    with mp.workdps(MP_DPS):
        a, b, loc, scale = (mpf(float(v)) for v in (a, b, loc, scale))
        gamma = mp.sqrt(a * a - b * b)
        return float(loc + scale * b / gamma), float(scale * mp.sqrt(a * a / gamma**3))


class Oracle:
    """Distribution function and quantile of NIG(a, b, loc, scale), independent of nig."""

    def __init__(self, a, b, loc=0.0, scale=1.0, span=None):
        self.a, self.b, self.loc, self.scale = (float(v) for v in (a, b, loc, scale))
        if not (self.a > 0 and abs(self.b) < self.a and self.scale > 0):
            raise ValueError(f"not a distribution: a={a}, b={b}, scale={scale}")
        with mp.workdps(MP_DPS):
            self.gamma = float(mp.sqrt(mpf(self.a) ** 2 - mpf(self.b) ** 2))
        self.mean, self.sd = mean_sd(a, b, loc, scale)
        self.gamma2 = (self.a - self.b) * (self.a + self.b)
        self.rate_left, self.rate_right = self.a + self.b, self.a - self.b

        wanted = [self.standardize(np.array([v]))[0][0] for v in (span or ())]
        self.z = self._grid(min(wanted, default=math.inf), max(wanted, default=-math.inf))
        pieces = self._integral(self.z[:-1], self.z[1:])
        # The anchors hold less than 1e-310 of each tail: 20 digits are plenty.
        lower_end = float(mp_cdf(self.a, self.b, self.z[0], dps=20))
        upper_end = float(mp_cdf(self.a, self.b, self.z[-1], upper=True, dps=20))
        self.lower = compensated_prefix(lower_end, pieces)
        self.upper = compensated_prefix(upper_end, pieces[::-1])[::-1]
        # The two tails are summed from opposite ends; where they fail to add up to 1, the
        # table is off by at least that much.
        self.closure = float(np.max(np.abs(self.lower + self.upper - 1)))

    # Standard units and density.

    def standardize(self, x):
        """z = (x - loc) / scale as hi + lo: the truth is for the double x, not its z."""
        x = np.asarray(x, dtype=float)
        d, dl = two_sum(x, -self.loc)
        z = d / self.scale
        p, pe = two_product(z, self.scale)
        return z, ((d - p) - pe + dl) / self.scale

    def double_pdf(self, z):
        """The density in double precision, and its exponent."""
        a, b = self.a, self.b
        z = np.asarray(z, dtype=float)
        s = np.hypot(1.0, z)
        # a*s - b*z - gamma = (a*z - b*s)^2 / (a*s - b*z + gamma), and a*s - b*z itself is
        # formed from terms of one sign: the exponent is never a difference of large numbers.
        bz = b * z
        with np.errstate(divide="ignore", invalid="ignore"):
            apart = np.where(bz > 0, (a * a + self.gamma2 * z * z) / (a * s + bz), a * s - bz)
        w = a * z - b * s
        exponent = -(w * w) / (apart + self.gamma)
        return (a / math.pi) * k1e(a * s) / s * np.exp(exponent), exponent

    def standard_pdf(self, z):
        z = np.asarray(z, dtype=float)
        value, exponent = (np.atleast_1d(v) for v in self.double_pdf(z))
        # Far out the exponent's rounding costs the density |exponent| ulp: there (in the
        # tails only, as long double is slow) the exponential of the long double log.
        far = np.abs(exponent) > LONG_EXPONENT
        if far.any():
            value[far] = np.exp(self.standard_log_pdf(np.atleast_1d(z)[far])).astype(float)
        return value.reshape(z.shape)

    def pdf(self, x):
        z, _ = self.standardize(x)
        return self.standard_pdf(z) / self.scale

    def standard_log_pdf(self, z):
        """The log density in standard units, in long double (x87 extended on x86-64).

        Only the Bessel factor is double, and its log is of order one, so the result keeps
        a few ulp of max(1, |log pdf|) however far out z lies.
        """
        ld = np.longdouble
        a, b, gamma = (
            ld(self.a),
            ld(self.b),
            np.sqrt((ld(self.a) - ld(self.b)) * (ld(self.a) + ld(self.b))),
        )
        z = np.asarray(z, dtype=ld)
        s = np.sqrt(1 + z * z)
        # a*s - b*z - gamma = (a*z - b*s)^2 / (a*s - b*z + gamma), and a*s - b*z itself is
        # formed from terms of one sign: the exponent is never a difference of large numbers.
        bz = b * z
        with np.errstate(divide="ignore", invalid="ignore"):
            apart = np.where(bz > 0, (a * a + gamma * gamma * z * z) / (a * s + bz), a * s - bz)
        w = a * z - b * s
        exponent = -(w * w) / (apart + gamma)
        # Beyond 1e8 (and where a*s overflows a double) the expansion of the scaled Bessel
        # function is exact to far below rounding: its next term is 15/(128 x^2).
        x = a * s
        with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
            near = np.log(k1e(np.minimum(x, 1e8).astype(float))).astype(ld)
            bessel = np.where(x < 1e8, near, np.log(ld(math.pi) / (2 * x)) / 2 + 3 / (8 * x))
        return np.log(a / ld(math.pi)) + bessel - np.log(s) + exponent

    def log_pdf(self, x):
        """log pdf(x) for the double x, in long double; -inf where it is below -DBL_MAX."""
        ld = np.longdouble
        z = (np.asarray(x, dtype=ld) - ld(self.loc)) / ld(self.scale)
        with np.errstate(over="ignore"):
            return (self.standard_log_pdf(z) - np.log(ld(self.scale))).astype(float)

    def log_tail(self, x, upper=False):
        """log P(X <= x) (log P(X > x) if upper) far out in that tail.

        The tail is the integral of the density outward from z; with t = u / rate, where rate
        is the log density's outward decay at z, it is pdf(z) / rate times the integral of
        e^-u * pdf(z + t) / pdf(z) * e^u, whose last factors vary slowly: Gauss-Laguerre.
        Right where rate * |z| is large, about the negative log of the tail; below 600 or
        so, use the tables.
        """
        ld = np.longdouble
        z = (np.asarray(x, dtype=ld) - ld(self.loc)) / ld(self.scale)
        outward = 1 if upper else -1
        s = np.sqrt(1 + z * z)
        rate = -outward * (ld(self.b) - ld(self.a) * z / s)
        if np.any(rate * np.abs(z) < 500):
            raise ValueError("not far enough in the tail for the screen")
        here = self.standard_log_pdf(z)
        t = LAGUERRE_NODES.astype(ld)[:, None] / rate
        with np.errstate(over="ignore", invalid="ignore"):
            ratio = np.exp(self.standard_log_pdf(z + outward * t) - here + t * rate)
        # So far out that z + t rounds to z, the integral is 1 to within 1/(rate*|z|).
        integral = np.where(rate * np.abs(z) < 1e15, LAGUERRE_WEIGHTS.astype(ld) @ ratio, 1)
        return (here - np.log(rate) + np.log(integral)).astype(float)

    def length_scale(self, z):
        """The distance over which the density changes by a factor of about e, or bends."""
        s = math.hypot(1.0, z)
        slope = abs(self.b - self.a * z / s)
        return min(s, math.sqrt(s**3 / self.a), 1 / slope if slope > 0 else math.inf)

    def _grid(self, want_low, want_high):
        centre = (self.mean - self.loc) / self.scale
        sides = []
        for direction, rate, want in (
            (-1, self.rate_left, want_low),
            (1, self.rate_right, want_high),
        ):
            points, z = [], centre
            while True:
                h = self.length_scale(z)
                h = STEP * min(h, self.length_scale(z + direction * STEP * h))
                z += direction * h
                points.append(z)
                beyond = z < want if direction < 0 else z > want
                if beyond and self.double_pdf(z)[0] / rate < TAIL_END:
                    break
            sides.append(points)
        return np.array([*sides[0][::-1], centre, *sides[1]])

    def _integral(self, lo, hi):
        """Gauss-Legendre integrals of the standard density over [lo, hi], elementwise."""
        lo, hi = np.broadcast_arrays(np.asarray(lo, dtype=float), np.asarray(hi, dtype=float))
        out = np.empty(lo.shape)
        flat_lo, flat_hi, flat_out = lo.ravel(), hi.ravel(), out.ravel()
        for start in range(0, flat_lo.size, CHUNK):
            part = slice(start, start + CHUNK)
            mid = (flat_lo[part] + flat_hi[part]) / 2
            half = (flat_hi[part] - flat_lo[part]) / 2
            values = self.standard_pdf(mid[:, None] + half[:, None] * GL_NODES)
            flat_out[part] = half * (values @ GL_WEIGHTS)
        return out

    # Distribution function and quantile.

    def _check_range(self, z):
        if np.any(z < self.z[0]) or np.any(z > self.z[-1]) or np.any(np.isnan(z)):
            raise ValueError("point outside the table; pass span= to widen it")

    def cdf(self, x):
        """(F(x), 1 - F(x)), each accurate relative to itself."""
        z, z_lo = self.standardize(x)
        self._check_range(z)
        j = np.clip(np.searchsorted(self.z, z), 1, self.z.size - 1)
        j = np.where(z - self.z[j - 1] < self.z[j] - z, j - 1, j)
        # The mass between the nearest grid point and the exact z, including the part of z
        # that its double does not hold.
        step = self._integral(self.z[j], z) + self.standard_pdf(z) * z_lo
        return self.lower[j] + step, self.upper[j] - step

    def ppf(self, q):
        """The x with F(x) = q."""
        q = np.asarray(q, dtype=float)
        upper = q > 0.5
        # 1 - q is exact there, and the upper tail keeps its digits.
        return self.quantile(np.where(upper, 1 - q, q), upper)

    def quantile(self, p, upper=False):
        """The x whose lower tail (upper tail where `upper`) holds probability p.

        Newton steps on the integral from the grid point below, inside that grid interval.
        """
        z, _ = self._standard_quantile(p, upper)
        return self.loc + self.scale * z

    def _standard_quantile(self, p, upper):
        """quantile in standard units, and the grid point below it."""
        p = np.asarray(p, dtype=float)
        upper = np.broadcast_to(upper, p.shape)
        last = self.z.size - 1
        j_low = np.searchsorted(self.lower, p, side="right") - 1
        j_up = last - np.searchsorted(self.upper[::-1], p, side="right")
        j = np.clip(np.where(upper, j_up, j_low), 0, last - 1)
        # The mass from grid point j up to the answer; it lies within interval j.
        target = np.where(upper, self.upper[j] - p, p - self.lower[j])
        lo, hi = self.z[j], self.z[j + 1]
        z = lo + (hi - lo) * np.clip(target / self._integral(lo, hi), 0, 1)
        for _ in range(8):
            z = np.clip(z - (self._integral(lo, z) - target) / self.standard_pdf(z), lo, hi)
        return z, j

    @cached_property
    def lower_moment(self):
        """E[Z; Z <= z] at each grid point: Gauss-Legendre pieces summed from the lower end.

        Below the first point lies less than 1e-310 of mass, whose mean is about 1 / (a + b)
        below it; from q = 1e-300 on, that estimate's error is below 1e-16 of the shortfall.
        """
        lo, hi = self.z[:-1], self.z[1:]
        pieces = self._moment_integral(lo, hi)
        first = (self.z[0] - 1 / self.rate_left) * self.lower[0]
        return compensated_prefix(first, pieces)

    def _moment_integral(self, lo, hi):
        mid, half = (lo + hi) / 2, (hi - lo) / 2
        t = mid[:, None] + half[:, None] * GL_NODES
        return half * ((t * self.standard_pdf(t)) @ GL_WEIGHTS)

    def shortfall(self, q):
        """E[X | X <= ppf(q)] for 1e-300 <= q <= 1 - 1e-9 or so, within about 1e-14.

        The first moment below the oracle's quantile, moved to the quantile of q itself to
        first order, over q: both tails' quantiles stay relative to their own tail.
        """
        q = np.asarray(q, dtype=float)
        upper = q > 0.5
        z, j = self._standard_quantile(np.where(upper, 1 - q, q), upper)
        step = self._integral(self.z[j], z)
        below = np.where(upper, (1 - q) - (self.upper[j] - step), q - (self.lower[j] + step))
        moment = self.lower_moment[j] + self._moment_integral(self.z[j], z) + z * below
        return self.loc + self.scale * moment / q


# mpmath check: the normal variance-mean mixture.


def mp_cdf(a, b, z, upper=False, dps=MP_DPS):
    """F(z) (or 1 - F(z)) of the standard NIG(a, b) with mpmath.

    X = b*W + sqrt(W)*N with W inverse Gaussian (mean 1/gamma, shape 1), so
    F(z) = E[Phi((z - b*W) / sqrt(W))]. In u = log W the integrand is a smooth bump; the
    quadrature is split around it and scaled by its peak, which makes the error target
    relative to the result, tails included.
    """
    with mp.workdps(dps):
        a, b, z = mpf(a), mpf(b), mpf(z)
        gamma = mp.sqrt(a * a - b * b)
        sign = -1 if upper else 1

        def log_integrand(u):  # double precision, for placing the pieces only
            w = np.exp(u)
            t = sign * (float(z) - float(b) * w) / np.sqrt(w)
            g = float(gamma)
            return log_ndtr(t) - u / 2 + g - (1 / w + g * g * w) / 2

        # Beyond the stretch where it exceeds e^-100 of its peak the integrand falls off
        # doubly exponentially (as exp(-1/(2W)) and exp(-gamma^2 W / 2)); leaving it out
        # costs far less than the 30 digits.
        u = np.linspace(-60, 60, 24001)
        with np.errstate(over="ignore", invalid="ignore", divide="ignore"):
            values = np.nan_to_num(log_integrand(u), nan=-np.inf)
        peak = values.max()
        inside = u[values > peak - 100]
        pieces = np.linspace(inside[0] - 0.005, inside[-1] + 0.005, 9).tolist()
        unit = mp.exp(mpf(float(peak)))

        def integrand(u):
            w = mp.exp(u)
            t = sign * (z - b * w) / mp.sqrt(w)
            return mp.ncdf(t) * mp.exp(gamma - u / 2 - (1 / w + gamma**2 * w) / 2) / unit

        value, error = mp.quad(integrand, pieces, method="gauss-legendre", error=True)
        if error > mpf(10) ** (-dps + 3) * max(1, abs(value)):
            raise ArithmeticError(f"mpmath quadrature error {error} at z={z}")
        return value * unit / mp.sqrt(2 * mp.pi)


def mp_quantile_check(a, b, loc, scale, q, x, dps=MP_DPS, upper=False):
    """mpmath's (F(x) - q) / (pdf(x) * max(|x|, scale)): x's relative error, to first order.

    With upper, q is the upper tail's probability, as for isf.
    """
    with mp.workdps(dps):
        z = (mpf(x) - mpf(loc)) / mpf(scale)
        q = mpf(q)
        if q <= 0.5:
            gap = mp_cdf(a, b, z, upper=upper, dps=dps) - q
        else:
            gap = (1 - q) - mp_cdf(a, b, z, upper=not upper, dps=dps)
        return float(gap / (mp_pdf(a, b, z) / mpf(scale) * max(abs(mpf(x)), mpf(scale))))


def mp_pdf(a, b, z):
    a, b, z = mpf(a), mpf(b), mpf(z)
    s = mp.sqrt(1 + z * z)
    return a * mp.besselk(1, a * s) / (mp.pi * s) * mp.exp(mp.sqrt(a * a - b * b) + b * z)
