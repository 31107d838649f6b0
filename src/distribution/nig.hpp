#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <boost/math/quadrature/tanh_sinh.hpp>

#include "distribution/log_density.hpp"
#include "distribution/tail_table.hpp"
#include "distribution/window_policy.hpp"
#include "parallel/element_cost.hpp"

class CubicSpline;

// Normal-Inverse Gaussian distribution with tail a, asymmetry b, location loc and scale.
// Everything after construction is const; the spline is a cache filled on first use.
class NIG {
 public:
  NIG(double a, double b, double loc, double scale, std::size_t spline_points,
      Face face = Face::nig_class);
  ~NIG();
  NIG(const NIG&) = delete;
  NIG& operator=(const NIG&) = delete;

  // Builds what a parallel loop of cdf needs, on the calling thread before it: the tail table
  // of an own window, or every node level of the process's integrator for the shapes that
  // integrate.
  void prepare_integrator() const;
  // Builds the tail table alone, for the methods that read nothing else.
  void prepare_tails() const;
  // All of the above and the table's quantile guesses, for ppf, isf and the spline.
  void prepare_quantiles() const;

  // What an element of cdf and of ppf (a node of the spline too) costs the element loop: the
  // integrals of the fixed window and of invalid parameters, after each of which it checks for
  // Ctrl-C, or the tail table's lookups.
  ElementCost cdf_cost() const { return integrates() ? distribution_cost : table_cost; }
  ElementCost ppf_cost() const { return integrates() ? quantile_cost : table_quantile_cost; }

  double _pdf_single(double x) const;
  double _cdf_single(double x) const;
  double _ppf_single(double q) const;
  // SciPy's conventions: NaN in gives NaN out, and invalid parameters give NaN.
  double _logpdf_single(double x) const;
  double _sf_single(double x) const;
  double _logcdf_single(double x) const;
  double _logsf_single(double x) const;
  double _isf_single(double q) const;

  // Builds the tail table with its quantile guesses and shortfall series, on the calling thread
  // before a parallel loop of expected_shortfall.
  void prepare_shortfall() const;
  // E[X | X <= ppf(q)] for q in (0, 1], NaN for any other q.
  double _shortfall_single(double q) const;

  // Tabulates ppf(norm_cdf(z)) on the grid and stores the spline (quantile_table.cpp); `poll`
  // runs on the calling thread between its chunks and may throw (the binding's Ctrl-C).
  void build_ppf_spline(void (*poll)()) const;
  bool is_spline_built() const { return spline_built; }
  // The built spline; only valid once is_spline_built() is true.
  const CubicSpline& quantile_spline() const { return *ppf_spline; }

  // a > 0, |b| < a, scale > 0 and every parameter finite: the distribution exists.
  bool valid() const { return in_domain; }
  // sqrt(a^2 - b^2) to a few ulp for every shape, near |b| = a too (the densities keep
  // `gamma`, whose last bits they depend on). NaN outside the domain.
  double exact_gamma() const;
  // The closed forms, NaN outside the domain; defined with the moments.
  double mean() const;
  double variance() const;
  double standard_deviation() const;
  double skewness() const;
  double excess_kurtosis() const;

  const double a;
  const double b;
  const double loc;
  const double scale;
  const std::size_t spline_points;
  const double exp_gamma;
  const double inv_scale;

 private:
  // Whether cdf and ppf integrate per element rather than read the tail table.
  bool integrates() const { return window != WindowPolicy::tails_table; }
  // (x - loc) / scale, z in standard units.
  double standard_point(double x) const;
  // The density of (x - loc) / scale at z by its closed form; `exact` set where that form
  // loses digits and the log density's pair must answer instead.
  double standard_pdf(double z, bool& exact) const;
  // cdf and ppf on the tails table (nig.cpp) and on the fixed window (fixed_window.cpp), the
  // paths _cdf_single and _ppf_single choose between by the object's window policy.
  double tails_cdf(double x) const;
  double tails_ppf(double q) const;
  double fixed_cdf(double x) const;
  double fixed_ppf(double q) const;
  // The distribution function over the fixed window [-60, 60] of x: the integral alone.
  double fixed_window_cdf(double x) const;
  // Whether the fixed window's `integral` at x in [-60, 60] and its table's value differ
  // beyond both their error bounds: there the integral has missed its tolerance.
  bool window_misses(double x, double integral) const;
  // The masses of the table outside the fixed window, once the table is built.
  void measure_fixed_window() const;
  // Bracket search from loc, Newton's method and bisection on `cdf` (bracketed_quantile.hpp):
  // the quantile of the fixed window, and of probabilities outside (0, 1) for every object.
  template <class Cdf>
  double bracketed_quantile(double q, Cdf cdf) const;
  // The x at which the upper tail (the lower one where `upper_tail` is false) is q in (0, 1).
  double table_quantile(double q, bool upper_tail) const;
  // A valid shape (a normal a) whose table cannot be built: its table methods raise.
  bool refuses() const;
  // What a table method gives without a table: NaN, or the error where the object refuses.
  double untabulated() const;
  // The table, or none where the parameters give no distribution or it cannot be built.
  bool has_tails() const { return tails != nullptr && tails->valid(); }

  // a > 0, |b| < a, scale > 0, gamma and all parameters finite: the distribution exists.
  const bool in_domain;
  // The path of cdf, ppf and the spline's nodes.
  const WindowPolicy window;
  const double gamma;
  // gamma from (a - b)(a + b), exact to an ulp where |b| is near a and for every finite a, for
  // the log density, the tails and the moments (the density keeps the rounding of its own
  // gamma).
  const double tail_gamma;
  const nig_log_density::LogDensity log_density;
  boost::math::quadrature::tanh_sinh<double> integrator;
  mutable std::unique_ptr<CubicSpline> ppf_spline;
  mutable bool spline_built = false;
  mutable bool integration_ready = false;
  mutable bool tails_ready = false;
  mutable std::unique_ptr<TailTable> tails;
  // A fixed-window shape answers ppf(q) for 0 < q below this from its table: there its search
  // cannot see the mass below -60 (set by measure_fixed_window).
  mutable double mend_below = 0.0;
  // The fixed-window shapes' masses below -60 and above 60, which their integrals leave out.
  mutable double mass_below_window = 0.0;
  mutable double mass_above_window = 0.0;
};
