"""nig_values_from_normal_values: the table, the first-use build, clamping and small grids."""

import math
import os
import shutil
import subprocess

import numpy as np
import pytest

import nig

TOO_FEW = "At least two data points are required for spline interpolation"
NAN_PROBABILITY = (
    "Error in function tanh_sinh<double>::integrate: "
    "The domain of integration is not sensible; please check the bounds."
)


def norm_cdf(z):
    return 0.5 * math.erfc(-z / math.sqrt(2.0))


def nodes(count):
    step = 10.0 / (count - 1)
    return np.array([math.fma(float(i), step, -5.0) for i in range(count)])


def exact(dist, z):
    return dist.ppf(np.array([norm_cdf(v) for v in np.atleast_1d(z)]))


@pytest.fixture(scope="module")
def default():
    return nig.NIG()


def test_nodes_reproduce_the_quantiles(default):
    z = nodes(200)
    np.testing.assert_allclose(
        default.nig_values_from_normal_values(z), exact(default, z), rtol=1e-13, atol=1e-13
    )


def test_last_node_is_the_double_after_five():
    assert nodes(200)[-1] == math.nextafter(5.0, math.inf)


def test_clamping_at_the_grid_ends(default):
    below = np.array([-5.0, -5.5, -1e300, -np.inf])
    above = np.array([math.nextafter(5.0, math.inf), 5.5, 1e300, np.inf])
    first, last = exact(default, [-5.0, nodes(200)[-1]])
    assert np.array_equal(default.nig_values_from_normal_values(below), np.full(4, first))
    assert np.array_equal(default.nig_values_from_normal_values(above), np.full(4, last))
    # 5.0 lies below the last node, so it is interpolated on the last piece.
    at_five = default.nig_values_from_normal_values(np.array([5.0]))[0]
    assert at_five != last
    assert at_five == pytest.approx(last, rel=1e-9)
    assert math.isnan(default.nig_values_from_normal_values(np.array([np.nan]))[0])


def test_accuracy_inside_and_near_the_ends(default):
    z = np.linspace(-5.0, 5.0, 4001)
    gap = np.abs(default.nig_values_from_normal_values(z) - exact(default, z))
    inner = np.abs(z) <= 4.0
    # Chord end slopes cost accuracy in the outer pieces only.
    assert gap[inner].max() < 1e-8
    assert gap.max() < 1e-3


def test_two_nodes_give_the_line_between_the_end_quantiles():
    d = nig.NIG(spline_points=2)
    first, last = exact(d, [-5.0, 5.0])
    z = np.array([-2.5, 0.0, 1.0])
    expected = first + (z + 5.0) / 10.0 * (last - first)
    np.testing.assert_allclose(d.nig_values_from_normal_values(z), expected, rtol=1e-14)


@pytest.mark.parametrize(
    ("count", "error", "message"),
    [(0, RuntimeError, TOO_FEW), (1, ValueError, NAN_PROBABILITY)],
    ids=["zero-nodes", "one-node-nan-probability"],
)
def test_too_few_nodes_fail_on_every_call(count, error, message):
    # A failed build stores nothing, so the next call tries again and fails the same way.
    d = nig.NIG(spline_points=count)
    for _ in range(2):
        with pytest.raises(error) as excinfo:
            d.nig_values_from_normal_values(np.array([0.0]))
        assert str(excinfo.value) == message


COUNTER = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
static long calls;
double erfc(double x) {
  static double (*real)(double);
  if (!real) real = (double (*)(double))dlsym(RTLD_NEXT, "erfc");
  __atomic_add_fetch(&calls, 1, __ATOMIC_RELAXED);
  return real(x);
}
long erfc_calls(void) { return calls; }
"""


def test_table_is_built_once_and_not_for_refused_input(run_python, tmp_path):
    # Each node's probability is one erfc call; mapping an element is none.
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler")
    (tmp_path / "counter.c").write_text(COUNTER)
    library = tmp_path / "counter.so"
    subprocess.run(
        [compiler, "-shared", "-fPIC", "-O1", "-o", library, tmp_path / "counter.c", "-ldl"],
        check=True,
    )
    code = """
        import ctypes, numpy as np, nig
        erfc_calls = ctypes.CDLL(None).erfc_calls
        erfc_calls.restype = ctypes.c_long
        def calls(call):
            before = erfc_calls()
            try:
                call()
            except RuntimeError as e:
                print("refused:", e)
            return erfc_calls() - before
        d = nig.NIG(spline_points=37)
        z = np.linspace(-6, 6, 1001)
        print(calls(lambda: d.nig_values_from_normal_values(np.zeros((2, 2)))))
        print(calls(lambda: d.nig_values_from_normal_values(np.array([]))))
        print(calls(lambda: d.nig_values_from_normal_values(z)))
    """
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(library)]))
    env = {"LD_PRELOAD": preload}
    lines = run_python(code, env=env).stdout.splitlines()
    assert [line for line in lines if not line.startswith("NIG is using")] == [
        "refused: Input should be a 1-D NumPy array",
        "0",
        "37",
        "0",
    ]
