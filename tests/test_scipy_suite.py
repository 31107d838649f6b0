"""SciPy's own tests of norminvgauss, imported from the installed scipy, with nig.norminvgauss
in scipy.stats.norminvgauss's place.

Each test function of SciPy's that is parametrized over distributions runs with the cases that
name norminvgauss; the classes of tests that concern it run whole. The tests SciPy leaves out
for norminvgauss as too slow for its generic code run here too, where nig's speed allows.
"""

import inspect
import itertools
import json
from pathlib import Path

import numpy as np
import pytest
import scipy.stats
import scipy.stats._continuous_distns
import scipy.stats.distributions
from _pytest.mark.structures import ParameterSet
from scipy.stats.tests import (
    test_continuous,
    test_continuous_basic,
    test_distributions,
    test_fit,
)

import nig

# Where SciPy's tests look the distribution up: by attribute of scipy.stats, and by name (kstest
# and friends read scipy.stats.distributions).
HOMES = (scipy.stats, scipy.stats.distributions, scipy.stats._continuous_distns)


@pytest.fixture(autouse=True)
def drop_in(monkeypatch):
    for home in HOMES:
        monkeypatch.setattr(home, "norminvgauss", nig.norminvgauss)
    # SciPy skips some norminvgauss tests as too slow for its own numbers unless asked.
    monkeypatch.setenv("SCIPY_XSLOW", "1")
    # SciPy's generic code warns on the way in places its own tests filter; they run under
    # their own warning filters, not this suite's "error".
    return nig.norminvgauss


def parametrized_cases(function):
    """The keyword sets of `function`'s parametrize marks, crossed as pytest crosses them."""
    tables = []
    for mark in reversed(getattr(function, "pytestmark", [])):
        if mark.name != "parametrize":
            continue
        names = mark.args[0]
        names = [n.strip() for n in names.split(",")] if isinstance(names, str) else list(names)
        rows = []
        for value in mark.args[1]:
            values = value.values if isinstance(value, ParameterSet) else value
            if len(names) == 1 and not isinstance(value, ParameterSet):
                values = (values,)
            rows.append(dict(zip(names, values, strict=True)))
        tables.append(rows)
    for combination in itertools.product(*tables):
        merged = {}
        for row in combination:
            merged.update(row)
        yield merged


def names_norminvgauss(kwargs):
    def named(v):
        if isinstance(v, list | tuple) and v:
            v = v[0]
        return isinstance(v, str) and v == "norminvgauss"

    return any(named(v) for v in kwargs.values())


def case_id(function, kwargs):
    shown = [
        f"{k}={v}" for k, v in kwargs.items() if isinstance(v, str | int | float | bool | tuple)
    ]
    return "-".join([function.__qualname__, *shown])


# SciPy's fixtures that these tests take, at the values its conftest gives them by default.
FIXTURES = {"num_parallel_threads": 1}


def cases():
    for module in (test_continuous_basic, test_distributions, test_fit):
        for name, function in vars(module).items():
            if name.startswith("test_") and inspect.isfunction(function):
                for kwargs in parametrized_cases(function):
                    if names_norminvgauss(kwargs):
                        yield function, None, kwargs
    for owner, only in (
        (test_distributions.TestNormInvGauss, None),
        (test_distributions.TestGenHyperbolic, "test_pdf_norminvgauss"),
        (test_distributions.TestFitMethod, "test_fit_w_non_finite_data_values"),
        (test_fit.TestFit, "test_basic_fit_mle"),
        (test_continuous.TestMakeDistribution, "test_rv_generic"),
    ):
        for name, function in vars(owner).items():
            if not name.startswith("test_") or (only is not None and name != only):
                continue
            kwargs_list = list(parametrized_cases(function)) or [{}]
            for kwargs in kwargs_list:
                if only is None or names_norminvgauss(kwargs) or "norminvgauss" in only:
                    yield function, owner, kwargs
    yield test_distributions.test_pdf_overflow_gh19616, None, {}
    # Left out by SciPy for norminvgauss as too slow with its generic numbers.
    for method in ("MLE", "MM"):
        yield (
            test_fit.test_cont_fit,
            None,
            {"distname": "norminvgauss", "arg": (1.25, 0.5), "method": method},
        )
    yield test_fit.TestFit.test_basic_fit_mse, test_fit.TestFit, {"dist_name": "norminvgauss"}


# The tests whose reference nig does not meet, each judged by mpmath (data/scipy_references.json
# and the tests below it).
WRONG_REFERENCES = {
    "TestNormInvGauss.test_stats": (
        "the variance is compared bitwise with a**2 / gamma**3 as SciPy rounds it (1 ulp from the "
        "exact value); nig's closed form, in the order that stays finite wherever the variance "
        "is, is 2 ulp from it, and the NIG class's to the bit"
    ),
    "TestNormInvGauss.test_gh23196_tails_cdf_sf_accuracy-"
    "x=1500-a=0.1-b=0.09-ref=0.9999999999418577": (
        "R's pnig misses 8.5% of the upper tail 6.354e-11; nig has it to 1e-15"
    ),
    "test_cont_fit-distname=norminvgauss-arg=(1.25, 0.5)-method=MM": (
        "the method of moments matches the samples' four moments, whose kurtosis (2.70 from 10^4 "
        "draws, 4.29 exact) leaves a far from 1.25; SciPy does not run this test for norminvgauss"
    ),
}

CASES = [
    pytest.param(
        function,
        owner,
        kwargs,
        id=case_id(function, kwargs),
        marks=[pytest.mark.xfail(reason=WRONG_REFERENCES[case_id(function, kwargs)], strict=True)]
        if case_id(function, kwargs) in WRONG_REFERENCES
        else [],
    )
    for function, owner, kwargs in cases()
]


def test_wrong_references_listed_are_cases():
    assert set(WRONG_REFERENCES) <= {case.id for case in CASES}


@pytest.mark.parametrize(("function", "owner", "kwargs"), CASES)
def test_scipy(function, owner, kwargs):
    arguments = dict(kwargs)
    for name in inspect.signature(function).parameters:
        if name in FIXTURES:
            arguments[name] = FIXTURES[name]
    if owner is None:
        function(**arguments)
        return
    instance = owner()
    if hasattr(instance, "setup_method"):
        instance.setup_method()
    function(instance, **arguments)


REFERENCES = json.loads((Path(__file__).parent / "data" / "scipy_references.json").read_text())


def test_far_tail_against_mpmath():
    case = REFERENCES["tail_1500"]
    a, b, x = case["a"], case["b"], case["x"]
    sf = float(case["sf"])
    # The two integrals of the generator agree; R's value is off by 8.5% of the tail.
    assert float(case["sf_quadrature"]) == pytest.approx(sf, rel=1e-15)
    assert abs((1 - case["scipy_reference_cdf"]) - sf) > 0.08 * sf
    assert nig.norminvgauss.sf(x, a, b) == pytest.approx(sf, rel=1e-12)
    assert nig.norminvgauss.cdf(x, a, b) == pytest.approx(1 - sf, rel=1e-15)
    assert nig.norminvgauss.sf(-x, a, -b) == pytest.approx(1 - sf, rel=1e-15)


def test_variance_against_mpmath():
    case = REFERENCES["variance"]
    exact = float(case["variance"])
    got = nig.norminvgauss.var(case["a"], case["b"])
    assert got == nig.NIG(case["a"], case["b"]).var()
    assert abs(got - exact) <= 2 * np.spacing(exact)
