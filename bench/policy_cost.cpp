// Cost per element of the density and of a distribution-function value under Boost.Math's
// default policy (K1 of a double evaluated in long double) and under promote_double<false>
// (in double), timed in one run. Where long double is binary128 in software (aarch64 Linux)
// the gap decides the policy (src/distribution/bessel_policy.hpp). Build and run with the pinned
// headers:
//   inc=$(python -c 'import libboost_headers as h; print(h.get_include())')
//   g++ -O2 -std=c++17 -I"$inc" bench/policy_cost.cpp -o build/policy_cost && build/policy_cost
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include <boost/math/policies/policy.hpp>
#include <boost/math/quadrature/tanh_sinh.hpp>
#include <boost/math/special_functions/bessel.hpp>

namespace {

using default_policy = boost::math::policies::policy<>;
using double_policy = boost::math::policies::policy<boost::math::policies::promote_double<false>>;

constexpr double pi = 3.141592653589793;
constexpr double a = 1.5, b = 0.5;

template <class Policy>
double density(double z) {
  const double s = std::sqrt(std::fma(z, z, 1.0));
  const double k = boost::math::cyl_bessel_k(1, a * s, Policy());
  return (a * k) / (pi * s) * std::exp(std::sqrt(a * a - b * b) + b * z);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The density at n points over [-10, 10]; returns seconds per point.
template <class Policy>
double time_pdf(int n, double& sink) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) sink += density<Policy>(-10.0 + 20.0 * i / n);
  return seconds_since(start) / n;
}

// P(X <= x) by tanh-sinh over [-60, x] at the module's tolerance, for n points in [-3, 0].
template <class Policy>
double time_cdf(int n, double& sink) {
  boost::math::quadrature::tanh_sinh<double> integrator(15, 4 * std::numeric_limits<double>::min());
  auto f = [](double z) {
    const double v = density<Policy>(z);
    return std::isfinite(v) ? v : 0.0;
  };
  sink += integrator.integrate(f, -60.0, -1.0, 1e-12);  // fills the node levels untimed
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) sink += integrator.integrate(f, -60.0, -3.0 + 3.0 * i / n, 1e-12);
  return seconds_since(start) / n;
}

}  // namespace

int main() {
  double sink = 0;
  std::printf("long double: %d mantissa bits\n", std::numeric_limits<long double>::digits);
  const double pdf_default = time_pdf<default_policy>(2000, sink);
  const double pdf_double = time_pdf<double_policy>(20000, sink);
  const double cdf_default = time_cdf<default_policy>(4, sink);
  const double cdf_double = time_cdf<double_policy>(40, sink);
  std::printf("pdf per element: default %.3g us, promote_double<false> %.3g us, ratio %.0f\n",
              pdf_default * 1e6, pdf_double * 1e6, pdf_default / pdf_double);
  std::printf("cdf per element: default %.3g ms, promote_double<false> %.3g ms, ratio %.0f\n",
              cdf_default * 1e3, cdf_double * 1e3, cdf_default / cdf_double);
  std::printf("(checksum %.17g)\n", sink);
}
