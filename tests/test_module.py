"""The module's face: docstrings, signatures, argument conversion, the array frame, processes."""

import importlib.metadata
import math
import os
import shutil
import struct
import sysconfig
import textwrap
from pathlib import Path

import numpy as np
import pytest
from nig_platform import bessel_kn

import nig

MODULE_DOC = (
    "Module that implements the NIG distribution with two PPF functions: Additionally, "
    "nig_values_from_normal_values(x) computes nig.ppf(norm.cdf(x)) to map normal variables "
    "to NIG."
)
INIT_SIGNATURE = (
    "__init__(self: nig.NIG, a: float = 1.5, b: float = 0.5, loc: float = 0.0, "
    "scale: float = 1.0, spline_points: int = 200) -> None\n"
)
METHOD_DOCS = {
    "pdf": "Compute the NIG pdf for each element in the provided 1-D NumPy array",
    "cdf": "Compute the NIG cdf for each element in the provided 1-D NumPy array",
    "ppf": (
        "Compute the NIG ppf (inverse cdf) for each element in the provided 1-D NumPy array "
        "using a cubic spline approximation"
    ),
    "nig_values_from_normal_values": (
        "Given an array of values from a normal variable, map them to NIG quantiles via "
        "y = nig.ppf(norm.cdf(x))."
    ),
    # The tail methods: numpydoc, with the formula, the accuracy, the edge values and an example.
    "logpdf": (
        "Log of the probability density function.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "x : array_like\n"
        "    One-dimensional array of points.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "numpy.ndarray\n"
        "    ``log f(x)`` for each element, where\n"
        "    ``f(x) = a K1(a s) / (pi s scale) exp(gamma + b z)``, ``z = (x - loc) / scale``,\n"
        "    ``s = sqrt(1 + z**2)`` and ``gamma = sqrt(a**2 - b**2)``.\n"
        "\n"
        "Notes\n"
        "-----\n"
        "Formed as logs throughout, so it stays finite where ``pdf`` underflows to 0.\n"
        "Accurate to 2e-15 of ``max(1, |log f(x)|)``. NaN gives NaN, ``x = +-inf`` gives\n"
        "``-inf``, and invalid parameters give NaN.\n"
        "\n"
        "Examples\n"
        "--------\n"
        ">>> NIG(1.0, 0.0).logpdf([0.0, 1000.0])  # doctest: +SKIP\n"
    ),
    "sf": (
        "Survival function, ``P(X > x) = 1 - cdf(x)``.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "x : array_like\n"
        "    One-dimensional array of points.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "numpy.ndarray\n"
        "    ``S(x) = integral of f from x to infinity`` for each element.\n"
        "\n"
        "Notes\n"
        "-----\n"
        "Within 1e-12 of the smaller of ``S(x)`` and ``1 - S(x)``, relative, down to the\n"
        "smallest normal double, and 2e-15 absolute everywhere. ``sf(-inf) = 1``,\n"
        "``sf(inf) = 0``, NaN gives NaN, and invalid parameters give NaN.\n"
        "\n"
        "Examples\n"
        "--------\n"
        ">>> NIG(1.0, 0.0).sf([100.0])  # doctest: +SKIP\n"
    ),
    "isf": (
        "Inverse survival function: the x with ``sf(x) = q``.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "q : array_like\n"
        "    One-dimensional array of probabilities.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "numpy.ndarray\n"
        "    ``x`` with ``P(X > x) = q`` for each element.\n"
        "\n"
        "Notes\n"
        "-----\n"
        "Within 1e-12 of ``max(|x|, scale)``, or the spacing of doubles near q over the\n"
        "density where that is larger, for q from the smallest normal double to 1, including\n"
        "the far upper tail that ``ppf(1 - q)`` cannot resolve. ``isf(0) = inf``,\n"
        "``isf(1) = -inf``; q outside [0, 1], NaN and invalid parameters give NaN.\n"
        "\n"
        "Examples\n"
        "--------\n"
        ">>> NIG(1.0, 0.0).isf([1e-300])  # doctest: +SKIP\n"
    ),
    "logcdf": (
        "Log of the cumulative distribution function.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "x : array_like\n"
        "    One-dimensional array of points.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "numpy.ndarray\n"
        "    ``log F(x)``, ``F(x) = P(X <= x)``, for each element.\n"
        "\n"
        "Notes\n"
        "-----\n"
        "Within 1e-12 of ``log F(x)``, relative, everywhere, also where ``F(x)`` is below the\n"
        "smallest double (from an asymptotic form of the tail there), and ``log1p(-sf(x))``\n"
        "near the centre. ``logcdf(-inf) = -inf``, ``logcdf(inf) = 0``; NaN and invalid\n"
        "parameters give NaN.\n"
        "\n"
        "Examples\n"
        "--------\n"
        ">>> NIG(1.0, 0.0).logcdf([-1000.0])  # doctest: +SKIP\n"
    ),
    "logsf": (
        "Log of the survival function.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "x : array_like\n"
        "    One-dimensional array of points.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "numpy.ndarray\n"
        "    ``log S(x)``, ``S(x) = P(X > x)``, for each element.\n"
        "\n"
        "Notes\n"
        "-----\n"
        "Within 1e-12 of ``log S(x)``, relative, everywhere, also where ``S(x)`` is below the\n"
        "smallest double (from an asymptotic form of the tail there), and ``log1p(-cdf(x))``\n"
        "near the centre. ``logsf(-inf) = 0``, ``logsf(inf) = -inf``; NaN and invalid\n"
        "parameters give NaN.\n"
        "\n"
        "Examples\n"
        "--------\n"
        ">>> NIG(1.0, 0.0).logsf([1000.0])  # doctest: +SKIP\n"
    ),
}
# The workflow's methods, whose docstrings and behaviour their own test files hold.
WORKFLOW_METHODS = {
    "rvs",
    "mean",
    "var",
    "std",
    "median",
    "stats",
    "interval",
    "expected_shortfall",
    "sum_of",
}
NOT_1D = "Input should be a 1-D NumPy array"

# Inputs every method accepts at the defaults: probabilities that are also valid x and z.
VALUES = np.array([0.1, 0.25, 0.5, 0.75, 0.9, 0.3, 0.6])


@pytest.fixture(scope="module")
def dist():
    return nig.NIG()


def unaligned(values):
    """A native float64 view at an odd byte offset, which NumPy passes on without a copy."""
    buffer = bytearray(8 * len(values) + 1)
    view = np.frombuffer(buffer, dtype=np.float64, offset=1, count=len(values))
    view[:] = values
    assert not view.flags.aligned
    return view


def method(dist, name):
    return getattr(dist, name)


PARAMETERS = ["a", "b", "loc", "scale", "spline_points"]


def test_module_docstring_and_contents():
    assert nig.__doc__ == MODULE_DOC
    assert nig.NIG.__doc__ is None
    public = {n for n in dir(nig.NIG) if not n.startswith("__")}
    assert public == {
        *METHOD_DOCS,
        *WORKFLOW_METHODS,
        *PARAMETERS,
        "fit",
        "fit_result",
        "_pybind11_conduit_v1_",
    }


def test_version_is_the_package_metadata():
    assert nig.__version__ == importlib.metadata.version("nig")


@pytest.mark.parametrize(
    ("args", "text"),
    [
        ((), "NIG(a=1.5, b=0.5, loc=0.0, scale=1.0, spline_points=200)"),
        ((2, -0.1, 100, 5000, 3), "NIG(a=2.0, b=-0.1, loc=100.0, scale=5000.0, spline_points=3)"),
        (
            (0.1 + 0.2, 1 / 3, -0.0, 1e-300, 0),
            "NIG(a=0.30000000000000004, b=0.3333333333333333, loc=-0.0, scale=1e-300, "
            "spline_points=0)",
        ),
        (
            (1e16, 5e-324, 1.5e-5, 0.01, 2**64 - 1),
            f"NIG(a=1e+16, b=5e-324, loc=1.5e-05, scale=0.01, spline_points={2**64 - 1})",
        ),
        (
            (float("inf"), float("-inf"), float("nan"), 1.0, 200),
            "NIG(a=inf, b=-inf, loc=nan, scale=1.0, spline_points=200)",
        ),
    ],
    ids=["defaults", "integers", "shortest-round-trip", "exponents", "non-finite"],
)
def test_parameters_and_repr(args, text):
    d = nig.NIG(*args)
    assert repr(d) == text
    given = dict(zip(PARAMETERS, [1.5, 0.5, 0.0, 1.0, 200], strict=True))
    given.update(zip(PARAMETERS, args, strict=False))
    for name, value in given.items():
        got = getattr(d, name)
        if name == "spline_points":
            assert type(got) is int
            assert got == value
        else:
            assert type(got) is float
            # The same bits: the sign of a zero, a NaN.
            assert struct.pack("<d", got) == struct.pack("<d", value)
    # The text is the call that makes the same object.
    rebuilt = eval(text, {"NIG": nig.NIG, "inf": math.inf, "nan": math.nan})
    assert repr(rebuilt) == text


@pytest.mark.parametrize("name", PARAMETERS)
def test_parameters_read_only(dist, name):
    with pytest.raises(AttributeError):
        setattr(dist, name, 1)
    with pytest.raises(AttributeError):
        delattr(dist, name)


def test_constructor_signature():
    assert nig.NIG.__init__.__doc__ == INIT_SIGNATURE


@pytest.mark.parametrize("name", list(METHOD_DOCS))
def test_method_docstring(name):
    signature = (
        f"{name}(self: nig.NIG, arg0: numpy.ndarray[numpy.float64]) "
        "-> numpy.ndarray[numpy.float64]\n\n"
    )
    # The binding library ends every rendered docstring with a newline.
    assert getattr(nig.NIG, name).__doc__ == signature + METHOD_DOCS[name] + "\n"


@pytest.mark.parametrize(
    "kwargs",
    [{"spline_points": 200.0}, {"spline_points": -1}, {"spline_points": 2**64}, {"a": "1.5"}],
    ids=["float-count", "negative-count", "count-too-big", "string-a"],
)
def test_constructor_refuses(kwargs):
    with pytest.raises(TypeError, match=r"^__init__\(\): incompatible constructor arguments"):
        nig.NIG(**kwargs)


def test_constructor_conversions():
    # An int a is the float a; a NumPy integer and a bool are node counts.
    x = np.array([-1.0, 0.0, 2.0])
    assert np.array_equal(nig.NIG(a=2).pdf(x), nig.NIG(a=2.0).pdf(x))
    z = np.array([-1.0, 0.5])
    by_numpy = nig.NIG(spline_points=np.int64(3)).nig_values_from_normal_values(z)
    assert np.array_equal(by_numpy, nig.NIG(spline_points=3).nig_values_from_normal_values(z))
    with pytest.raises(RuntimeError) as excinfo:
        nig.NIG(spline_points=False).nig_values_from_normal_values(z)
    assert str(excinfo.value) == "At least two data points are required for spline interpolation"


@pytest.mark.parametrize("name", list(METHOD_DOCS))
@pytest.mark.parametrize(
    "convert",
    [
        list,
        tuple,
        lambda v: np.asarray(v, dtype=np.float32),
        lambda v: np.asarray(v).astype(">f8"),
        lambda v: np.ma.masked_array(v),
        lambda v: unaligned(v),
    ],
    ids=["list", "tuple", "float32", "big-endian", "subclass", "unaligned"],
)
def test_conversion_matches_float64(dist, name, convert):
    expected = method(dist, name)(VALUES)
    # float32 rounds the inputs; compare against the float64 array of the same rounded values.
    source = convert(VALUES)
    reference = method(dist, name)(np.asarray(source, dtype=np.float64))
    got = method(dist, name)(source)
    assert type(got) is np.ndarray
    assert got.dtype == np.float64
    assert np.array_equal(got, reference)
    if not isinstance(source, np.ndarray) or source.dtype == np.float64:
        assert np.array_equal(got, expected)


def test_integer_input_converted(dist):
    assert np.array_equal(dist.pdf([0, 1, -2]), dist.pdf(np.array([0.0, 1.0, -2.0])))


@pytest.mark.parametrize("name", list(METHOD_DOCS))
@pytest.mark.parametrize(
    "view",
    [lambda a: a[::2], lambda a: a[::-1], lambda a: a[1::3]],
    ids=["every-second", "reversed", "offset-stride-3"],
)
def test_strided_views(dist, name, view):
    base = np.linspace(0.05, 0.95, 13)
    v = view(base)
    assert np.array_equal(method(dist, name)(v), method(dist, name)(np.ascontiguousarray(v)))


@pytest.mark.parametrize("name", list(METHOD_DOCS))
def test_read_only_input_untouched_and_result_new(dist, name):
    x = VALUES.copy()
    x.flags.writeable = False
    before = x.copy()
    result = method(dist, name)(x)
    assert np.array_equal(x, before)
    assert result is not x
    assert not np.shares_memory(result, x)
    assert result.flags.c_contiguous
    assert result.flags.writeable
    assert result.flags.owndata


@pytest.mark.parametrize("name", list(METHOD_DOCS))
def test_empty_input(name):
    result = method(nig.NIG(), name)(np.array([]))
    assert result.dtype == np.float64
    assert result.shape == (0,)


@pytest.mark.parametrize("name", list(METHOD_DOCS))
@pytest.mark.parametrize(
    "bad",
    [0.5, np.float64(0.5), np.array(0.5), np.zeros((2, 2)), np.zeros((0, 3)), [[0.5]]],
    ids=["float", "numpy-scalar", "0-d", "2-d", "empty-2-d", "nested-list"],
)
def test_not_one_dimensional(dist, name, bad):
    with pytest.raises(RuntimeError) as excinfo:
        method(dist, name)(bad)
    assert str(excinfo.value) == NOT_1D


@pytest.mark.parametrize("name", list(METHOD_DOCS))
@pytest.mark.parametrize(
    "call",
    [
        lambda m: m(arg0=VALUES),
        lambda m: m(x=VALUES),
        lambda m: m([0.5, "a"]),
        lambda m: m(),
        lambda m: m(VALUES, VALUES),
    ],
    ids=["keyword-arg0", "keyword-x", "string-element", "no-argument", "two-arguments"],
)
def test_call_refused_with_type_error(dist, name, call):
    with pytest.raises(TypeError, match=rf"^{name}\(\): incompatible function arguments"):
        call(method(dist, name))


@pytest.mark.parametrize("name", ["pdf", "cdf", "ppf", "nig_values_from_normal_values"])
def test_elementwise_independence(dist, name):
    # Element i depends on input i only: a shuffled input gives the shuffled result.
    x = np.linspace(0.01, 0.99, 101)
    order = np.random.default_rng(7).permutation(x.size)
    assert np.array_equal(method(dist, name)(x[order]), method(dist, name)(x)[order])


SNIPPET_ALL_METHODS = """
    import hashlib, numpy as np, nig
    d = nig.NIG(1.2, -0.4, 0.3, 1.7)
    x = np.linspace(-6, 6, 3001)
    q = np.linspace(0.0005, 0.9995, 401)
    out = [d.pdf(x), d.cdf(x), d.ppf(q), d.nig_values_from_normal_values(x)]
    print(hashlib.sha256(b"".join(a.tobytes() for a in out)).hexdigest())
"""


def test_results_bitwise_equal_across_thread_counts(run_python):
    digests = {
        t: run_python(SNIPPET_ALL_METHODS, threads=t).stdout.splitlines()[-1] for t in (1, 3)
    }
    assert digests[1] == digests[3]


# Longer than every method's team threshold, so that the whole call runs on a team, and cut
# into pieces that each run on the calling thread alone.
SNIPPET_PIECES = """
    import hashlib, numpy as np, nig
    d = nig.NIG(1.2, -0.4, 0.3, 1.7, 40)
    inputs = {
        "pdf": np.linspace(-6, 6, 100_000),
        "cdf": np.linspace(-6, 6, 4000),
        "ppf": np.linspace(0.0005, 0.9995, 4000),
        "nig_values_from_normal_values": np.linspace(-6, 6, 1_000_000),
    }
    out = []
    for name, x in inputs.items():
        whole = getattr(d, name)(x)
        pieces = [getattr(d, name)(p) for p in np.array_split(x, 100)]
        assert whole.tobytes() == np.concatenate(pieces).tobytes(), name
        out.append(whole)
    print(hashlib.sha256(b"".join(a.tobytes() for a in out)).hexdigest())
"""


def test_results_bitwise_equal_with_and_without_a_team(run_python):
    digests = {t: run_python(SNIPPET_PIECES, threads=t).stdout.splitlines()[-1] for t in (1, 3)}
    assert digests[1] == digests[3]


# A team's threads are started by the OpenMP runtime at the first parallel region and kept, so
# the process's thread count tells whether any call so far has opened one. NumPy's BLAS pool
# is held to the calling thread.
SNIPPET_TEAM = """
    import os, numpy as np, nig

    def threads():
        return len(os.listdir("/proc/self/task"))

    d = nig.NIG(1.5, 0.5, 0.0, 0.01)
    calls = [d.pdf, d.cdf, d.ppf, d.nig_values_from_normal_values]
    before = threads()
    # The first calls too: the integrator's levels and the spline's table of 200 nodes.
    for _ in range(3):
        for call in calls:
            call(np.array([0.3]))
    short = threads()
    getattr(d, METHOD)(LONG)
    print(before, short, threads())
"""
LONG_CALLS = {
    "pdf": "np.linspace(-0.05, 0.05, 1_000_000)",
    "cdf": "np.linspace(-0.05, 0.05, 20_000)",
    "ppf": "np.linspace(0.001, 0.999, 20_000)",
    "nig_values_from_normal_values": "np.linspace(-6.0, 6.0, 10_000_000)",
}


@pytest.mark.parametrize("name", list(LONG_CALLS))
def test_one_element_calls_open_no_team_and_long_ones_do(run_python, name):
    code = textwrap.dedent(SNIPPET_TEAM).replace("METHOD", repr(name))
    code = code.replace("LONG", LONG_CALLS[name])
    result = run_python(code, threads=2, env={"OPENBLAS_NUM_THREADS": "1"})
    before, short, after = map(int, result.stdout.splitlines()[-1].split())
    assert (short, after) == (before, before + 1)


SNIPPET_MIDDLE_ERROR = """
    import numpy as np, nig
    # Probabilities with bad ones in the middle: the lowest failing index is reported.
    q = np.full(20001, 0.5)
    q[12345] = 1.5
    q[15000] = -0.5
    try:
        nig.NIG().ppf(q)
    except RuntimeError as e:
        print("caught:", e)
    x = np.linspace(-3, 3, 100001)
    try:
        nig.NIG(a=0.0).pdf(x)
    except ValueError as e:
        print("caught:", e)
    print("alive")
"""


@pytest.mark.parametrize("threads", [1, 4])
def test_error_in_large_array(run_python, threads):
    lines = run_python(SNIPPET_MIDDLE_ERROR, threads=threads).stdout.splitlines()
    assert [line for line in lines if not line.startswith("NIG is using")] == [
        "caught: Failed to find a suitable upper bound for PPF computation.",
        "caught: "
        + bessel_kn(
            "Got x = 0, but argument x must be positive, complex number result not supported."
        ),
        "alive",
    ]


def test_construction_line_on_process_stdout(run_python):
    result = run_python(
        """
        import contextlib, io, os, nig
        captured = io.StringIO()
        with contextlib.redirect_stdout(captured):
            objects = [nig.NIG(), nig.NIG(a=3.0), nig.NIG(spline_points=0)]
        os.write(1, b"redirected:" + captured.getvalue().encode() + b"\\n")
        """,
        threads=3,
    )
    lines = result.stdout.splitlines()
    cores = len(__import__("os").sched_getaffinity(0))
    expected = f"NIG is using: {cores} Processors and 3 Threads."
    assert lines == [expected] * 3 + ["redirected:"]


def test_construction_line_flushed_before_constructor_returns(run_python):
    # With stdout a pipe, an unflushed line would appear after the marker written with os.write.
    result = run_python("import os, nig; nig.NIG(); os.write(1, b'after\\n')", threads=2)
    assert result.stdout.splitlines()[-2:] == [
        result.stdout.splitlines()[-2],
        "after",
    ]
    assert result.stdout.splitlines()[-2].startswith("NIG is using: ")


def test_import_leaves_numpy_unimported(run_python):
    result = run_python("import sys, nig; nig.NIG(); print('numpy' in sys.modules)")
    assert result.stdout.splitlines()[-1] == "False"


def test_import_leaves_scipy_unimported_until_norminvgauss(run_python):
    result = run_python(
        """
        import sys, nig
        nig.NIG().pdf([0.0])
        print("scipy" in sys.modules, "nig._norminvgauss" in sys.modules)
        from nig import norminvgauss
        print("scipy" in sys.modules, norminvgauss is nig.norminvgauss)
        """
    )
    assert result.stdout.splitlines()[-2:] == ["False False", "True True"]


def test_unknown_attribute_refused():
    with pytest.raises(AttributeError) as raised:
        nig.no_such_name  # noqa: B018
    assert str(raised.value) == "module 'nig' has no attribute 'no_such_name'"


def test_module_under_test_is_installed():
    # A build tree on the path would shadow what users install; only the sanitizer run asks
    # for one, through NIG_MODULE_DIR.
    expected = os.environ.get("NIG_MODULE_DIR") or sysconfig.get_path("platlib")
    assert Path(nig.__file__).resolve().parent == Path(expected).resolve()


def python_3_12():
    """A Python 3.12 interpreter of this machine, or None."""
    # pyenv's shim may refuse to run; the interpreter itself sits under versions/.
    pyenv = Path(os.environ.get("PYENV_ROOT") or Path.home() / ".pyenv")
    candidates = [
        *sorted(pyenv.glob("versions/3.12.*/bin/python3.12")),
        Path("/usr/bin/python3.12"),
        Path("/usr/local/bin/python3.12"),
    ]
    return next((str(c) for c in candidates if os.access(c, os.X_OK)), None)


def test_other_interpreter_refused_under_default_loader_flags(run_python, tmp_path):
    other = python_3_12()
    if other is None:
        pytest.skip("no Python 3.12 here (pyenv's versions/, /usr/bin, /usr/local/bin)")
    # 3.12 does not look for a 3.13 file name; under a plain one it loads the same library.
    shutil.copy(nig.__file__, tmp_path / "nig.so")
    # A repaired wheel's module finds its vendored libgomp in nig.libs/ beside it.
    if (libs := Path(nig.__file__).parent / "nig.libs").is_dir():
        shutil.copytree(libs, tmp_path / "nig.libs")
    version = run_python("import sys; print(sys.version)", python=other).stdout.rstrip("\n")
    # Eager binding, the interpreter's default: every strong reference must resolve at load, so
    # the module's own check is reached only if nothing that 3.12 lacks is referenced strongly.
    result = run_python(
        f"""
        import os, sys
        assert sys.getdlopenflags() == os.RTLD_NOW
        sys.path.insert(0, {str(tmp_path)!r})
        import nig
        """,
        python=other,
        check=False,
    )
    assert result.returncode == 1
    assert result.stderr.rstrip("\n").splitlines()[-1] == (
        "ImportError: Python version mismatch: module was compiled for Python 3.13, "
        f"but the interpreter version is incompatible: {version}."
    )


def test_faces_folder_beside_the_module():
    # The Python faces are found through __path__, in a folder installed beside the module.
    assert nig.__path__ == [str(Path(nig.__file__).resolve().parent / "nig")]


def test_unknown_attribute_message():
    with pytest.raises(AttributeError) as raised:
        _ = nig.no_such_name
    assert str(raised.value) == "module 'nig' has no attribute 'no_such_name'"
