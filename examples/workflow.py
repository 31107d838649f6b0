import numpy as np
from arch.data import sp500

import nig

returns = np.diff(np.log(sp500.load()["Adj Close"].to_numpy()))  # S&P 500 daily, 1999-2018
a, b, loc, scale = nig.NIG.fit(returns)  # maximum likelihood, about a millisecond
d = nig.NIG(a, b, loc, scale)
mean, var, skew, kurt = d.stats(moments="mvsk")  # closed forms
var_99, es_975 = -d.ppf([0.01])[0], -d.expected_shortfall([0.025])[0]  # VaR 99%, ES 97.5%
crash = d.cdf([np.log(0.8)])[0]  # P(a day's loss beyond 20%), to its relative digits
draws = d.rvs(1_000_000, random_state=2026)  # exact draws, the same at any thread count
print(f"NIG({a:.4f}, {b:.4f}, {loc:.3g}, {scale:.4g}): excess kurtosis {kurt:.1f}")
print(f"VaR {var_99:.4f}, ES {es_975:.4f}, P(crash) {crash:.1e}, draws' mean {draws.mean():.1e}")
