import numpy as np
from arch.data import sp500

from nig import norminvgauss  # in place of: from scipy.stats import norminvgauss

returns = np.diff(np.log(sp500.load()["Adj Close"].to_numpy()))  # S&P 500 daily, 1999-2018
params = norminvgauss.fit(returns)  # maximum likelihood, native, about a millisecond
mean, var, skew, kurt = norminvgauss.stats(*params, moments="mvsk")  # closed forms
var_99 = -norminvgauss.ppf(0.01, *params)  # VaR 99%
es_975 = -norminvgauss.expected_shortfall(0.025, *params)  # ES 97.5%, beyond SciPy's methods
crash = norminvgauss.cdf(np.log(0.8), *params)  # P(a day's loss beyond 20%), to its digits
draws = norminvgauss.rvs(*params, size=1_000_000, random_state=2026)  # exact draws
a, b, loc, scale = params
print(f"NIG({a:.4f}, {b:.4f}, {loc:.3g}, {scale:.4g}): excess kurtosis {kurt:.1f}")
print(f"VaR {var_99:.4f}, ES {es_975:.4f}, P(crash) {crash:.1e}, draws' mean {draws.mean():.1e}")
