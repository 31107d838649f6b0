// The core on its own, linked without Python: a cdf, the mapping, draws and a fit, each checked
// against what is known of it, and printed as exact hexadecimal doubles for test_core.py to
// compare with the module's results.
//
// Usage: nig_core_check KEY, the 64-bit key of the draws (NumPy's SeedSequence of a seed gives
// it, as NIG.rvs takes it). Exits 1 on the first check that fails.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include <boost/math/special_functions/bessel.hpp>

#include "distribution/nig.hpp"
#include "fit/nig_fit.hpp"
#include "parallel/element_cost.hpp"
#include "sampling/draw_loop.hpp"
#include "spline/spline_map.hpp"

namespace {

// A shape of the fixed window and one with a window of its own (daily returns).
constexpr double fixed_shape[4] = {1.5, 0.5, 0.0, 1.0};
constexpr double own_shape[4] = {1.2, 0.4, 0.1, 0.02};
constexpr double standard_x[] = {-8.0, -3.0, -1.0, 0.0, 0.5, 2.0, 6.0};
constexpr double quantiles[] = {1e-9, 0.01, 0.25, 0.5, 0.9, 0.999};
constexpr double normal_values[] = {-6.0, -4.0, -1.0, 0.0, 1.5, 4.0};
constexpr std::int64_t draw_count = 1001;
constexpr std::int64_t fit_count = 20000;

void no_interrupt() {}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "nig_core_check: %s\n", what.c_str());
  std::exit(1);
}

void check(bool holds, const std::string& what) {
  if (!holds) fail(what);
}

void print(const std::string& name, const std::vector<double>& values) {
  std::printf("%s", name.c_str());
  for (const double v : values) std::printf(" %a", v);
  std::printf("\n");
}

std::vector<double> draws(const NIG& d, std::uint64_t key, std::int64_t n) {
  std::vector<double> out(static_cast<std::size_t>(n));
  draw_into(d, key, n, out.data(), draw_cost, no_interrupt);
  return out;
}

// a K1(a s) / (pi s) exp(gamma + b z) / scale, in long double so that it stands apart from the
// kernel's own arithmetic.
double closed_form_pdf(const NIG& d, double x) {
  const long double z = (static_cast<long double>(x) - d.loc) / d.scale;
  const long double s = std::sqrt(1 + z * z);
  const long double a = d.a, b = d.b;
  const long double gamma = std::sqrt(a * a - b * b);
  const long double k1 = boost::math::cyl_bessel_k(1, a * s);
  return static_cast<double>(a * k1 / (3.14159265358979323846L * s) * std::exp(gamma + b * z) /
                             d.scale);
}

void run_shape(const double (&p)[4], const std::string& name, std::uint64_t key) {
  const NIG d(p[0], p[1], p[2], p[3], 200);
  std::vector<double> x, pdf, cdf, ppf;
  for (const double z : standard_x) x.push_back(d.loc + d.scale * z);
  for (const double v : x) {
    pdf.push_back(d._pdf_single(v));
    check(std::fabs(pdf.back() - closed_form_pdf(d, v)) <= 1e-12 * closed_form_pdf(d, v),
          name + ": the density differs from its closed form at " + std::to_string(v));
  }
  d.prepare_integrator();
  for (const double v : x) cdf.push_back(d._cdf_single(v));
  d.prepare_quantiles();
  for (const double q : quantiles) {
    ppf.push_back(d._ppf_single(q));
    check(std::fabs(d._cdf_single(ppf.back()) - q) <= 1e-10 * q,
          name + ": cdf(ppf(q)) is not q at q = " + std::to_string(q));
  }
  d.build_ppf_spline(no_interrupt);
  std::vector<double> mapped(std::size(normal_values));
  evaluate_spline(d.quantile_spline(), reinterpret_cast<const char*>(normal_values), sizeof(double),
                  mapped.data(), static_cast<std::int64_t>(mapped.size()), no_interrupt);
  const std::vector<double> drawn = draws(d, key, draw_count);
  print(name + ".pdf", pdf);
  print(name + ".cdf", cdf);
  print(name + ".ppf", ppf);
  print(name + ".mapping", mapped);
  print(name + ".rvs", drawn);
}

// A symmetric shape's median is its location: the cdf there is a half.
void check_median() {
  const NIG d(2.0, 0.0, 1.0, 0.5, 200);
  d.prepare_quantiles();
  check(std::fabs(d._cdf_single(1.0) - 0.5) <= 1e-14, "the cdf at the median is not 1/2");
  check(std::fabs(d._ppf_single(0.5) - 1.0) <= 1e-12, "the median is not the location");
}

// Draws of own_shape and a fit of them: the draws' mean and variance within five standard
// errors of the closed forms, the fit within five of its own (about 0.06, 0.03, 3e-4 and 4e-4
// for 20000 draws).
void check_fit(std::uint64_t key) {
  const NIG d(own_shape[0], own_shape[1], own_shape[2], own_shape[3], 200);
  const std::vector<double> data = draws(d, key, fit_count);
  double sum = 0, squares = 0;
  for (const double v : data) sum += v;
  const double mean = sum / fit_count;
  for (const double v : data) squares += (v - mean) * (v - mean);
  const double variance = squares / (fit_count - 1);
  check(std::fabs(mean - d.mean()) <= 5 * std::sqrt(d.variance() / fit_count),
        "the draws' mean is not the distribution's");
  // The variance of a sample variance is about (kurtosis + 2) sigma^4 / n.
  const double variance_error = d.variance() * std::sqrt((d.excess_kurtosis() + 2) / fit_count);
  check(std::fabs(variance - d.variance()) <= 5 * variance_error,
        "the draws' variance is not the distribution's");

  const NigFit f = fit_nig(data, FitOptions{});
  check(f.converged, "the fit did not converge");
  check(std::fabs(f.a - own_shape[0]) <= 0.3 && std::fabs(f.b - own_shape[1]) <= 0.15 &&
            std::fabs(f.loc - own_shape[2]) <= 0.0015 && std::fabs(f.scale - own_shape[3]) <= 0.002,
        "the fit is far from the parameters drawn from");
  print("fit", {f.a, f.b, f.loc, f.scale});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) fail("usage: nig_core_check KEY");
  const std::uint64_t key = std::strtoull(argv[1], nullptr, 10);
  check_median();
  run_shape(fixed_shape, "fixed", key);
  run_shape(own_shape, "own", key);
  check_fit(key);
  return 0;
}
