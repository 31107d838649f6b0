/*
 * Holds the help texts as compile-time string constants, which the binding code hands to pybind11
 * when it registers the module, its submodule and the methods of the class. Nothing is computed
 * from them: the formulas, limits and NaN rules they promise are kept by the kernels registered
 * beside them, so a change there has to be carried over here by hand. The raw literals use the
 * empty delimiter, so a closing parenthesis directly followed by a double quote inside a text
 * would end it early.
 */
#pragma once

// The texts of the module, its class and their methods, as help() shows them, each as written.
// Raw literals throughout, a paragraph on one line however long: each is the text the reader
// sees, to the byte (the tests compare them as exact strings).

namespace docstrings {

// The module's own; nig.__doc__.
constexpr const char* module = R"(Module that implements the NIG distribution with two PPF functions: Additionally, nig_values_from_normal_values(x) computes nig.ppf(norm.cdf(x)) to map normal variables to NIG.)";

// nig._native, the functions the Python faces call.
constexpr const char* native = R"(The native functions of nig's Python faces.)";

// The NIG class's array methods, help(nig.NIG.pdf) and the others after their signature line.
constexpr const char* pdf = R"(Compute the NIG pdf for each element in the provided 1-D NumPy array)";
// Registered with NIG::prepare_integrator, which runs on the calling thread before the element
// loop and is skipped for an empty array.
constexpr const char* cdf = R"(Compute the NIG cdf for each element in the provided 1-D NumPy array)";
constexpr const char* ppf = R"(Compute the NIG ppf (inverse cdf) for each element in the provided 1-D NumPy array using a cubic spline approximation)";
// For NIG(1, 0) at x = 1000 the log density is about -1010.28. The density itself would be near
// e^-1010, below the smallest double at about e^-745, so taking the log of pdf would give -inf
// there.
constexpr const char* logpdf = R"(Log of the probability density function.

Parameters
----------
x : array_like
    One-dimensional array of points.

Returns
-------
numpy.ndarray
    ``log f(x)`` for each element, where
    ``f(x) = a K1(a s) / (pi s scale) exp(gamma + b z)``, ``z = (x - loc) / scale``,
    ``s = sqrt(1 + z**2)`` and ``gamma = sqrt(a**2 - b**2)``.

Notes
-----
Formed as logs throughout, so it stays finite where ``pdf`` underflows to 0.
Accurate to 2e-15 of ``max(1, |log f(x)|)``. NaN gives NaN, ``x = +-inf`` gives
``-inf``, and invalid parameters give NaN.

Examples
--------
>>> NIG(1.0, 0.0).logpdf([0.0, 1000.0])  # doctest: +SKIP
)";

// A separate function because 1 - cdf(x) loses the upper tail to rounding. For NIG(1, 0), sf(100)
// is about 4e-47, while doubles just below 1 are about 1.1e-16 apart, so the subtraction would
// give 0.
constexpr const char* sf = R"(Survival function, ``P(X > x) = 1 - cdf(x)``.

Parameters
----------
x : array_like
    One-dimensional array of points.

Returns
-------
numpy.ndarray
    ``S(x) = integral of f from x to infinity`` for each element.

Notes
-----
Within 1e-12 of the smaller of ``S(x)`` and ``1 - S(x)``, relative, down to the
smallest normal double, and 2e-15 absolute everywhere. ``sf(-inf) = 1``,
``sf(inf) = 0``, NaN gives NaN, and invalid parameters give NaN.

Examples
--------
>>> NIG(1.0, 0.0).sf([100.0])  # doctest: +SKIP
)";

// Takes q itself because 1 - q cannot carry a small q: 1 - 1e-300 rounds to exactly 1. It shares
// its preparation step, NIG::prepare_quantiles, with ppf.
constexpr const char* isf = R"(Inverse survival function: the x with ``sf(x) = q``.

Parameters
----------
q : array_like
    One-dimensional array of probabilities.

Returns
-------
numpy.ndarray
    ``x`` with ``P(X > x) = q`` for each element.

Notes
-----
Within 1e-12 of ``max(|x|, scale)``, or the spacing of doubles near q over the
density where that is larger, for q from the smallest normal double to 1, including
the far upper tail that ``ppf(1 - q)`` cannot resolve. ``isf(0) = inf``,
``isf(1) = -inf``; q outside [0, 1], NaN and invalid parameters give NaN.

Examples
--------
>>> NIG(1.0, 0.0).isf([1e-300])  # doctest: +SKIP
)";

// The log1p form matters where F(x) is close to 1: with sf(x) = 1e-20, F(x) rounds to 1 and its
// log to 0, while log1p(-1e-20) keeps -1e-20.
constexpr const char* logcdf = R"(Log of the cumulative distribution function.

Parameters
----------
x : array_like
    One-dimensional array of points.

Returns
-------
numpy.ndarray
    ``log F(x)``, ``F(x) = P(X <= x)``, for each element.

Notes
-----
Within 1e-12 of ``log F(x)``, relative, everywhere, also where ``F(x)`` is below the
smallest double (from an asymptotic form of the tail there), and ``log1p(-sf(x))``
near the centre. ``logcdf(-inf) = -inf``, ``logcdf(inf) = 0``; NaN and invalid
parameters give NaN.

Examples
--------
>>> NIG(1.0, 0.0).logcdf([-1000.0])  # doctest: +SKIP
)";

// The mirror of logcdf: with b = 0 and loc = 0 the density is symmetric, so logsf(1000) equals
// logcdf(-1000) in exact arithmetic.
constexpr const char* logsf = R"(Log of the survival function.

Parameters
----------
x : array_like
    One-dimensional array of points.

Returns
-------
numpy.ndarray
    ``log S(x)``, ``S(x) = P(X > x)``, for each element.

Notes
-----
Within 1e-12 of ``log S(x)``, relative, everywhere, also where ``S(x)`` is below the
smallest double (from an asymptotic form of the tail there), and ``log1p(-cdf(x))``
near the centre. ``logsf(-inf) = 0``, ``logsf(inf) = -inf``; NaN and invalid
parameters give NaN.

Examples
--------
>>> NIG(1.0, 0.0).logsf([1000.0])  # doctest: +SKIP
)";

// Shown for nig_values_from_normal_values. Its loop takes the whole array at once and builds the
// spline on the first call, even an empty one. An input of 0 has norm.cdf 0.5 and so maps to the
// median, up to the spline's error.
constexpr const char* mapping = R"(Given an array of values from a normal variable, map them to NIG quantiles via y = nig.ppf(norm.cdf(x)).)";
// At q = 1 the condition holds for every X, so the value is the plain mean; q = 0 is left out
// because it would condition on an event of probability 0.
constexpr const char* expected_shortfall = R"(Compute the expected shortfall E[X | X <= ppf(q)] for each probability q in (0, 1] of the provided 1-D NumPy array (NaN for any other q))";

// Its other methods.
constexpr const char* sum_of = R"(The distribution of the sum of h independent copies, NIG(h*a, h*b, h*loc, h*scale), for any real h > 0: d.sum_of(10) is the 10-day distribution of a daily d. A new NIG with the same spline_points, which prints its construction line like any NIG)";
// A negative size raises before the key is taken from random_state, so a refused call does not
// touch a passed Generator.
constexpr const char* rvs = R"(Draw size exact NIG variates into a new 1-D NumPy array (a normal variance-mean mixture, not the spline). random_state, None, an int or a numpy.random.Generator, keys a counter-based generator: element i comes from counter i, so the draws are the same at any thread count and in any process)";
constexpr const char* mean = R"(The mean of the distribution (NaN for invalid parameters))";
constexpr const char* var = R"(The variance of the distribution (NaN for invalid parameters))";
constexpr const char* standard_deviation = R"(The standard deviation of the distribution (NaN for invalid parameters))";
constexpr const char* median = R"(The median of the distribution, ppf(0.5))";
// The order is that of the code's checks, not of the argument: "kv" gives (variance, excess
// kurtosis). A single match is returned bare, not as a tuple, and a string with none of the
// letters gives an empty tuple.
constexpr const char* stats = R"(Mean ('m'), variance ('v'), skewness ('s') and excess kurtosis ('k'), those of the letters given, in this order, as scipy.stats gives them)";
// A confidence of 0.95 gives ppf(0.025) and ppf(0.975). For a valid object 1 gives the infinite
// ends without solving for a quantile; a value below 0 or above 1 raises, and NaN gives NaN ends.
constexpr const char* interval = R"(The interval (ppf((1 - confidence) / 2), ppf((1 + confidence) / 2)) that holds the given probability, as scipy.stats gives it)";
// Held values apply to every column alike and are checked before the columns are copied. An
// invalid-argument error from one column's fit is raised again with that column's number in front.
constexpr const char* fit = R"(Fit (a, b, loc, scale) to 1-D data by maximum likelihood, as scipy.stats.norminvgauss.fit does; floc, fscale, fa and fb hold loc, scale, a and b fixed. Of a 2-D (T, N) array, fit each of the N columns, over threads, and return four arrays of N (a, b, loc, scale), each column's the bits of its own 1-D fit.)";
// Runs the same fits as fit, but with the information option set.
constexpr const char* fit_result = R"(Fit by maximum likelihood, with what a report quotes of the fit.

Parameters
----------
data : array_like
    One-dimensional array of values, or a 2-D ``(T, N)`` array whose N columns are fitted
    each on its own, over OpenMP threads; each column's result has the bits of its own 1-D
    fit.
floc, fscale, fa, fb : float, optional
    Hold loc, scale, a or b fixed, as in ``NIG.fit``.

Returns
-------
FitResult
    ``params`` (a, b, loc, scale), ``stderr``, ``covariance`` (4 x 4, the inverse of the
    observed information at the maximum in (a, b, loc, scale), rows and columns of held
    parameters 0), ``loglikelihood``, ``aic``, ``bic``, ``nobs``, ``status`` ("converged",
    "normal limit" or "not converged"), ``message``, ``normal`` (the normal fit's mean and
    sd) and ``summary()``. For 2-D data every field is an array over the columns.

Notes
-----
The errors are those of the likelihood's curvature (the asymptotic normal law of the
maximum-likelihood estimate): 95% intervals ``params +- 1.96 stderr``. At the normal limit
(a -> infinity) the data do not tell a from infinity and the errors of a and b are
meaningless; ``status`` says so and ``normal`` gives the fit to quote.

Examples
--------
>>> r = NIG.fit_result(returns)  # doctest: +SKIP
>>> print(r.summary())  # doctest: +SKIP
)";

}  // namespace docstrings
