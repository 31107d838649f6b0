"""expected_shortfall: E[X | X <= ppf(q)] against mpmath, its edges, and dense scans."""

import importlib.util
import json
from pathlib import Path

import numpy as np
import pytest
from mpmath import mp
from nig_oracle import Oracle

import nig

DATA = json.loads((Path(__file__).parent / "data" / "shortfall.json").read_text())
SHAPES = {s["id"]: (s["a"], s["b"], s["loc"], s["scale"]) for s in DATA["shapes"]}
shapes = pytest.mark.parametrize("name", SHAPES, ids=SHAPES)
# The target: 1e-12 relative, for every q of the reference down to the smallest subnormal.
# Where the shortfall nears 0 (above the median of a shape whose mean is near 0) relative is
# meaningless, so the error is measured against max(|ES|, scale * 0.1).
RTOL = 1e-12
DOC = (
    "expected_shortfall(self: nig.NIG, arg0: numpy.ndarray[numpy.float64]) -> "
    "numpy.ndarray[numpy.float64]\n\nCompute the expected shortfall E[X | X <= ppf(q)] for each "
    "probability q in (0, 1] of the provided 1-D NumPy array (NaN for any other q)\n"
)


def test_docstring():
    assert nig.NIG.expected_shortfall.__doc__ == DOC


def test_array_frame():
    dist = nig.NIG(2.0, 0.3, 100.0, 2.0)
    q = np.array([0.001, 0.01, 0.025, 0.3, 0.7])
    assert np.array_equal(dist.expected_shortfall(q[::-2]), dist.expected_shortfall(q)[::-2])
    assert np.array_equal(dist.expected_shortfall(list(q)), dist.expected_shortfall(q))
    for bad in (0.5, np.zeros((2, 2))):
        with pytest.raises(RuntimeError) as error:
            dist.expected_shortfall(bad)
        assert str(error.value) == "Input should be a 1-D NumPy array"


@shapes
def test_against_mpmath(name):
    params = SHAPES[name]
    points = [p for p in DATA["shortfall"] if p["id"] == name]
    q = np.array([p["q"] for p in points])
    expected = np.array([float(p["expected_shortfall"]) for p in points])
    got = nig.NIG(*params).expected_shortfall(q)
    size = np.maximum(np.abs(expected), 0.1 * params[3])
    assert np.all(np.abs(got - expected) <= RTOL * size), (q, (got - expected) / size)


@shapes
def test_at_one_it_is_the_mean(name):
    dist = nig.NIG(*SHAPES[name])
    assert dist.expected_shortfall([1.0])[0] == dist.mean()


def test_outside_the_probabilities_nan():
    dist = nig.NIG(2.0, 0.3, 100.0, 2.0)
    q = np.array([0.0, -0.0, -0.1, -5e-324, 1.0 + 2**-52, np.inf, -np.inf, np.nan])
    assert np.isnan(dist.expected_shortfall(q)).all()
    assert dist.expected_shortfall(np.zeros(0)).shape == (0,)


@pytest.mark.parametrize("params", [(1.5, 1.5, 0.0, 1.0), (1.5, 0.5, 0.0, -1.0)], ids=str)
def test_invalid_parameters_nan(params):
    assert np.isnan(nig.NIG(*params).expected_shortfall([0.01, 0.5, 1.0])).all()


@pytest.mark.parametrize(
    "name", ["default", "left-near-limit", "heavy"], ids=["default", "left-near-limit", "heavy"]
)
def test_dense_scan(name):
    # q ES(q) is the integral of ppf from 0 to q, so between neighbouring probabilities
    # (q2 ES2 - q1 ES1) / (q2 - q1) is the mean of the draws between their quantiles, which
    # lies between ppf(q1) and ppf(q2). ES also lies below ppf(q) and rises with q.
    dist = nig.NIG(*SHAPES[name])
    q = np.concatenate([np.geomspace(1e-10, 0.5, 2500), np.linspace(0.5, 1 - 1e-9, 2500)[1:]])
    es, x = dist.expected_shortfall(q), dist.ppf(q)
    scale = SHAPES[name][3]
    slack = 1e-9 * np.maximum(np.abs(x), scale)
    assert np.all(es <= x + slack)
    assert np.all(np.diff(es) >= -slack[1:])
    between = np.diff(q * es) / np.diff(q)
    span = 1e-6 * np.maximum(np.abs(x[1:]), scale)  # the difference loses ~ q / dq digits
    assert np.all(between >= x[:-1] - span)
    assert np.all(between <= x[1:] + span)


def mp_shortfall(params, q):
    """The generator's mpmath value of tests/data/make_shortfall.py at q."""
    a, b, loc, scale = params
    shape = {"id": "judged", "a": a, "b": b, "loc": loc, "scale": scale}
    with mp.workdps(GENERATOR.DPS):
        return float(GENERATOR.shortfall_point((shape, float(q)))["expected_shortfall"])


def load_generator():
    # Its import sets mpmath's working precision, which other tests' mpmath values depend on.
    path = Path(__file__).parent / "data" / "make_shortfall.py"
    found = importlib.util.spec_from_file_location("make_shortfall", path)
    module = importlib.util.module_from_spec(found)
    with mp.workdps(mp.dps):
        found.loader.exec_module(module)
    return module


GENERATOR = load_generator()
# Seams between the table's pieces hide between the reference's points: 10^4 probabilities,
# from 1e-300 (the oracle's reach) to 1 - 1e-9, screened by the oracle (within ~1e-14), the
# worst of any beyond the target judged by mpmath.
SCAN_SHAPES = {
    "default": (1.5, 0.5, 0.0, 1.0),
    "near-limit": (1.0, 0.999, 0.0, 1.0),
    "narrow-skewed": (200.0, 180.0, 0.0, 1.0),
    "skew-left-heavy": (0.05, -0.045, 0.0, 1.0),
    "prices": (2.0, 0.3, 100.0, 2.0),
    "currency": (1.5, 0.2, 0.0, 5000.0),
}
SCAN_Q = np.concatenate(
    [np.geomspace(1e-300, 1e-3, 5000, endpoint=False), np.linspace(1e-3, 1 - 1e-9, 5000)]
)
JUDGED = 5


@pytest.mark.parametrize("params", SCAN_SHAPES.values(), ids=SCAN_SHAPES.keys())
def test_scan_against_the_oracle(params):
    screen = Oracle(*params).shortfall(SCAN_Q)
    got = nig.NIG(*params).expected_shortfall(SCAN_Q)
    error = np.abs(got - screen) / np.maximum(np.abs(screen), 0.1 * params[3])
    suspects = np.argsort(error)[::-1][:JUDGED]
    suspects = suspects[error[suspects] > RTOL]
    for i in suspects:
        truth = mp_shortfall(params, SCAN_Q[i])
        size = max(abs(truth), 0.1 * params[3])
        assert abs(got[i] - truth) <= RTOL * size, (SCAN_Q[i], got[i], truth)
    # More suspects than were judged would be a broken screen, or a fault too wide to judge.
    assert np.sum(error > RTOL) <= JUDGED, np.sum(error > RTOL)
