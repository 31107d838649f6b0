"""`nig.norminvgauss`: scipy.stats.norminvgauss with nig's numbers.

The public methods take a short road to the native functions of `nig._native` for the calls
SciPy's code and users make (x or q, a, b and optionally loc, scale, positional or by keyword)
and hand anything else to SciPy's own argument handling, which then meets the same native numbers
through the private methods (`_pdf`, `_cdf`, ...) on the standard shape.
"""

import inspect
import numbers

import numpy as np
from scipy._lib._util import check_random_state
from scipy.stats import CensoredData
from scipy.stats._continuous_distns import norminvgauss_gen as _scipy_norminvgauss_gen

import nig
from nig import _native

__all__ = ["norminvgauss", "norminvgauss_gen"]


def _bind(a, b, loc=0.0, scale=1.0):
    return a, b, loc, scale


def _bind_rvs(a, b, loc=0.0, scale=1.0, size=None):
    return a, b, loc, scale, size


def _params(args, kwds):
    """(a, b, loc, scale) of a call, or None where SciPy's parser must answer (its errors)."""
    if not kwds:
        if len(args) == 2:
            return args[0], args[1], 0.0, 1.0
        if len(args) == 4:
            return args
        if len(args) == 3:
            return args[0], args[1], args[2], 1.0
    try:
        return _bind(*args, **kwds)
    except TypeError:
        return None


def _expected_shortfall(self, q, *args, **kwds):
    """The lower tail's expected shortfall E[X | X <= ppf(q)], for q in (0, 1].

    Takes the distribution's arguments as ``cdf`` does and broadcasts q against them:
    ``norminvgauss.expected_shortfall(0.025, a, b, loc, scale)``. ``q = 1`` gives the mean;
    any other q outside (0, 1], NaN and invalid parameters give NaN."""
    raise TypeError("expected_shortfall() takes q, a, b, loc=0.0, scale=1.0")


def _native_method(name, kernel_name=None, generic=None):
    """The public method `name` with the signature and keywords of `generic` (SciPy's method of
    that name unless given), answered by `_native.<kernel_name>` for the calls SciPy's own code
    and users make: the point (x or q, as SciPy names it; none for the moments), then a, b and
    optionally loc, scale, positionally or by keyword. Any other call goes to `generic`, whose
    argument handling raises SciPy's errors and otherwise meets the same native numbers
    through the private methods on the standard shape."""
    kernel = getattr(_native, kernel_name or name)
    generic = generic or getattr(_scipy_norminvgauss_gen, name)
    signature = inspect.signature(generic)
    first = list(signature.parameters.values())[1]
    point = first.name if first.kind is first.POSITIONAL_OR_KEYWORD else None

    def method(self, *args, **kwds):
        if point is None:
            params = _params(args, kwds)
            if params is not None:
                value = kernel(0.0, *params)
                # NaN where the set gives no distribution: SciPy says what it gives there.
                if not np.isnan(value).any():
                    return np.sqrt(value) if name == "std" else value
            return generic(self, *args, **kwds)
        if args and point not in kwds:
            at, args = args[0], args[1:]
        elif not args and point in kwds:
            at = kwds.pop(point)
        else:
            # No point, or one given twice: SciPy's error.
            return generic(self, *args, **kwds)
        params = _params(args, kwds)
        if params is None:
            return generic(self, at, *args, **kwds)
        return kernel(at, *params)

    method.__name__ = method.__qualname__ = name
    method.__doc__ = generic.__doc__
    method.__signature__ = signature
    return method


def _standard_method(name):
    kernel = getattr(_native, name)

    def method(self, x, a, b):
        return kernel(x, a, b, 0.0, 1.0)

    method.__name__ = method.__qualname__ = f"_{name}"
    return method


# SciPy's names for holding a shape fixed in `fit`, after its own f0 / fa / fix_a rule.
_FIXED_NAMES = {"a": ("f0", "fa", "fix_a"), "b": ("f1", "fb", "fix_b")}
_FIT_KEYS = {*_FIXED_NAMES["a"], *_FIXED_NAMES["b"], "floc", "fscale", "method"}


def _shape(size):
    """A size as a tuple of ints, an int being one axis."""
    return tuple(int(extent) for extent in np.atleast_1d(size)) if np.ndim(size) else (int(size),)


def _draw_state(random_state, default):
    """What seeds nig's draws: an int or a Generator as given; None takes the distribution's own
    state, as SciPy does, and a RandomState gives a seed drawn from it, so that the same state
    gives the same draws."""
    if random_state is None:
        random_state = default
    if isinstance(random_state, numbers.Integral) and not isinstance(random_state, bool):
        return int(random_state)
    state = check_random_state(random_state)
    if isinstance(state, np.random.Generator):
        return state
    return int(state.randint(0, 2**63 - 1, dtype=np.int64))


class norminvgauss_gen(_scipy_norminvgauss_gen):
    # SciPy fills in its template of the distribution's documentation.
    __doc__ = _scipy_norminvgauss_gen.__doc__

    pdf = _native_method("pdf")
    logpdf = _native_method("logpdf")
    cdf = _native_method("cdf")
    logcdf = _native_method("logcdf")
    sf = _native_method("sf")
    logsf = _native_method("logsf")
    ppf = _native_method("ppf")
    isf = _native_method("isf")

    # The NIG class's closed forms, loc and scale included.
    mean = _native_method("mean")
    var = _native_method("var", "variance")
    std = _native_method("std", "variance")
    expected_shortfall = _native_method("expected_shortfall", generic=_expected_shortfall)

    _pdf = _standard_method("pdf")
    _logpdf = _standard_method("logpdf")
    _cdf = _standard_method("cdf")
    _logcdf = _standard_method("logcdf")
    _sf = _standard_method("sf")
    _logsf = _standard_method("logsf")
    _ppf = _standard_method("ppf")
    _isf = _standard_method("isf")

    def _stats(self, a, b):
        return tuple(
            _native.__dict__[name](0.0, a, b, 0.0, 1.0)
            for name in ("mean", "variance", "skewness", "kurtosis")
        )

    def _rvs(self, a, b, size=None, random_state=None):
        shape = np.broadcast_shapes(np.shape(a), np.shape(b)) if size is None else size
        a, b = (np.broadcast_to(p, shape) for p in (a, b))
        return _native.rvs(a, b, 0.0, 1.0, _shape(shape), _draw_state(random_state, None))

    def rvs(self, *args, **kwds):
        generic = super().rvs
        random_state = kwds.pop("random_state", None)
        try:
            a, b, loc, scale, size = _bind_rvs(*args, **kwds)
        except TypeError:
            return generic(*args, random_state=random_state, **kwds)
        params = [p if isinstance(p, float | int) else np.asarray(p) for p in (a, b, loc, scale)]
        try:
            shape = np.broadcast_shapes(*(np.shape(p) for p in params))
            if size is not None:
                size = _shape(size)
                if np.broadcast_shapes(size, shape) != size:
                    raise ValueError
                shape = size
        except ValueError:
            # Shapes that do not fit: SciPy's message.
            return generic(*args, random_state=random_state, **kwds)
        a, b, loc, scale = params
        # Invalid parameters raise SciPy's error, and scale 0 gives loc: its own road.
        if not (
            np.all(self._argcheck(np.asarray(a), np.asarray(b))) and np.all(np.asarray(scale) > 0)
        ):
            return generic(*args, random_state=random_state, **kwds)
        if not all(isinstance(p, float | int) for p in params):
            a, b, loc, scale = (np.broadcast_to(p, shape) for p in params)
        return _native.rvs(a, b, loc, scale, shape, _draw_state(random_state, self._random_state))

    def fit(self, data, *args, **kwds):
        generic = super().fit
        if isinstance(data, CensoredData) and data.num_censored() == 0:
            # As SciPy does: data with nothing censored are fitted as plain data.
            data = data._uncensored
        if (
            args
            or not set(kwds) <= _FIT_KEYS
            or any(v is None for v in kwds.values())
            or isinstance(data, CensoredData)
        ):
            return generic(data, *args, **kwds)
        if str(kwds.get("method", "MLE")).lower() != "mle":
            return generic(data, *args, **kwds)
        # The held values, under the native fit's names, as given.
        held = {}
        for shape, names in _FIXED_NAMES.items():
            given = [kwds[name] for name in names if name in kwds]
            if len(given) > 1:
                return generic(data, *args, **kwds)
            if given:
                held["f" + shape] = given[0]
        for name in ("floc", "fscale"):
            if name in kwds:
                held[name] = kwds[name]
        values = np.asarray(data, dtype=float).ravel()
        if len(held) == 4 or not np.isfinite(values).all():
            return generic(data, *args, **kwds)
        try:
            fitted = nig.NIG.fit(values, **{name: float(v) for name, v in held.items()})
        except (ValueError, TypeError):
            # Data the native fit refuses (too few or all equal), or a native fit that holds
            # neither a nor b: SciPy's optimiser answers, on the native likelihood.
            return generic(data, *args, **kwds)
        # As SciPy returns them: the fitted values as float64, the held ones as given.
        names = ("fa", "fb", "floc", "fscale")
        return tuple(held.get(name, np.float64(v)) for name, v in zip(names, fitted, strict=True))


norminvgauss = norminvgauss_gen(name="norminvgauss")
