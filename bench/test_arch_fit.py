"""GARCH fits with NIG innovations (nig.arch) beside arch's own skewed t: the same model, data
and optimizer, one group per model. bench/arch_fit.py times the two in turns in one process and
prints the estimates beside the cost."""

import importlib

import numpy as np
import pytest
from arch import arch_model
from arch.univariate import SkewStudent
from cases import QUICK
from nig.arch import NormalInverseGaussian

MODELS = {"GARCH(1,1)": 0, "GJR-GARCH(1,1,1)": 1}
DISTRIBUTIONS = {"skewed t": SkewStudent, "nig": NormalInverseGaussian}


@pytest.fixture(scope="module")
def returns():
    """S&P 500 daily log returns x 100, 1999-2018 (arch.data.sp500); its first year when quick."""
    prices = importlib.import_module("arch.data.sp500").load()["Adj Close"].to_numpy()
    r = 100 * np.diff(np.log(prices))
    return r[:250] if QUICK else r


@pytest.mark.parametrize("model", MODELS)
@pytest.mark.parametrize("who", DISTRIBUTIONS)
def test_fit(benchmark, info, returns, model, who):
    info(f"arch fit-{model}", who, returns.size)
    m = arch_model(returns, p=1, o=MODELS[model], q=1)
    m.distribution = DISTRIBUTIONS[who]()
    res = benchmark(m.fit, disp="off")
    normal = arch_model(returns, p=1, o=MODELS[model], q=1).fit(disp="off")
    # Both have two shape parameters more than the normal and fit these tails better.
    assert res.loglikelihood > normal.loglikelihood + (0 if QUICK else 50)
