/*
 * Refuses data or options that cannot be fitted, then rescales the data to numbers of ordinary
 * size for the fit. check_fit_input has to pass first, because standardise relies on data that are
 * finite and not all equal. standardise brings the values near 1, takes their mean and variance
 * from moments_of, and maps each original value through standard_value. Passes made with
 * polled_loop take the caller's poll; the searches for the extremes do not.
 */
#include "fit/fit_preparation.hpp"

#include <cmath>
#include <stdexcept>

namespace {

constexpr const char* too_few_values = "fit needs at least 4 values";
constexpr const char* non_finite_data = "fit needs finite data: NaN or infinity found";
constexpr const char* equal_data = "fit needs data that are not all equal";
constexpr const char* bad_floc = "floc must be finite";
constexpr const char* bad_fscale = "fscale must be positive and finite";
constexpr const char* bad_fa = "fa must be positive and finite";
constexpr const char* bad_fb = "fb must be finite";
constexpr const char* bad_fa_fb = "fb must lie strictly between -fa and fa";
constexpr const char* all_held = "fit needs a parameter to fit: fa, fb, floc and fscale all hold";

}  // namespace

namespace nig_fit {

namespace {

// (x - c) / (mantissa 2^exponent), by way of halves where x - c overflows, and scaled up before
// the division where it is subnormal, so that it keeps its digits.
double standard_value(double x, double c, double mantissa, int exponent) {
  // Two finite doubles can differ by more than the largest double: 1.5e308 - (-1.5e308) is
  // infinite. The halves give 1.5e308, and raising e by one restores the factor of 2.
  double d = x - c;
  int e = -exponent;
  if (!std::isfinite(d)) {
    d = 0.5 * x - 0.5 * c;
    e += 1;
  }
  if (e > 0) return std::ldexp(d, e) / mantissa;
  return std::ldexp(d / mantissa, e);
}

}  // namespace

Moments moments_of(const std::vector<double>& y, const std::function<void()>& poll) {
  const double m = static_cast<double>(y.size());
  double sum = 0;
  polled_loop(y.size(), poll, [&](std::size_t i) { sum += y[i]; });
  const double mean = sum / m;
  double m2 = 0, m3 = 0, m4 = 0;
  polled_loop(y.size(), poll, [&](std::size_t i) {
    const double d = y[i] - mean, d2 = d * d;
    m2 += d2;
    m3 += d2 * d;
    m4 += d2 * d2;
  });
  m2 /= m;
  m3 /= m;
  m4 /= m;
  // Skewness and excess kurtosis divide by the variance, so they are not finite where it is 0.
  return {mean, m2, m3 / (m2 * std::sqrt(m2)), m4 / (m2 * m2) - 3};
}

Standardised standardise(const std::vector<double>& data, const FitOptions& options) {
  // First an exact power of two brings the largest value near 1, so that no sum of squares or
  // fourth powers overflows or underflows, whatever the data's magnitude.
  const auto [low, high] = std::minmax_element(data.begin(), data.end());
  // With a largest magnitude of 1000, power is 9 and that value becomes 1000 / 512, about 1.95.
  const int power = std::ilogb(std::max(std::fabs(*low), std::fabs(*high)));
  // Filled as it is made: zeroing 10^8 values first would be a second unpolled pass.
  std::vector<double> scaled;
  scaled.reserve(data.size());
  polled_loop(data.size(), options.poll,
              [&](std::size_t i) { scaled.push_back(std::ldexp(data[i], -power)); });
  const Moments raw = moments_of(scaled, options.poll);
  Standardised st;
  st.center = options.floc ? *options.floc : std::ldexp(raw.mean, power);
  double spread = std::sqrt(raw.variance);
  // The negated test catches a NaN as well as 0; the range that replaces it is positive because
  // the values differ.
  if (!(spread > 0)) spread = std::ldexp(*high, -power) - std::ldexp(*low, -power);
  int exponent = std::ilogb(spread);
  st.mantissa = std::ldexp(spread, -exponent);
  // The spread was measured on scaled data, so power is added back: 0.3 at power 9 gives 1.2 * 2^7
  // = 153.6 = 0.3 * 512.
  st.exponent = exponent + power;
  if (options.fscale) {
    st.exponent = std::ilogb(*options.fscale);
    st.mantissa = std::ldexp(*options.fscale, -st.exponent);
  }
  st.y.reserve(data.size());
  polled_loop(data.size(), options.poll, [&](std::size_t i) {
    st.y.push_back(standard_value(data[i], st.center, st.mantissa, st.exponent));
  });
  return st;
}

void check_fit_input(const std::vector<double>& data, const FitOptions& options) {
  if (data.size() < 4) throw std::invalid_argument(too_few_values);
  // This must precede the search for the extremes, since a NaN breaks the ordering it relies on.
  polled_loop(data.size(), options.poll, [&](std::size_t i) {
    if (!std::isfinite(data[i])) throw std::invalid_argument(non_finite_data);
  });
  check_fit_options(options);
  const auto [low, high] = std::minmax_element(data.begin(), data.end());
  if (*low == *high) throw std::invalid_argument(equal_data);
}

}  // namespace nig_fit

void check_fit_options(const FitOptions& options) {
  if (options.floc && !std::isfinite(*options.floc)) throw std::invalid_argument(bad_floc);
  if (options.fscale && !(std::isfinite(*options.fscale) && *options.fscale > 0))
    throw std::invalid_argument(bad_fscale);
  if (options.fa && !(std::isfinite(*options.fa) && *options.fa > 0))
    throw std::invalid_argument(bad_fa);
  if (options.fb && !std::isfinite(*options.fb)) throw std::invalid_argument(bad_fb);
  // The bound is strict: fa = 2 with fb = -2 is refused.
  if (options.fa && options.fb && !(std::fabs(*options.fb) < *options.fa))
    throw std::invalid_argument(bad_fa_fb);
  if (options.fa && options.fb && options.floc && options.fscale)
    throw std::invalid_argument(all_held);
}
