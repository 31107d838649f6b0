#pragma once

#include <cmath>

// Standard normal distribution function.
inline double norm_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }
