#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <boost/math/quadrature/tanh_sinh.hpp>

class CubicSpline;
struct ShortfallTable;

// Normal-Inverse Gaussian distribution with tail a, asymmetry b, location loc and scale.
// Everything after construction is const; the spline is a cache filled on first use.
class NIG {
 public:
  NIG(double a, double b, double loc, double scale, std::size_t spline_points);
  ~NIG();
  NIG(const NIG&) = delete;
  NIG& operator=(const NIG&) = delete;

  // Fixes the integration window and builds every node level of the integrator; call on the
  // calling thread before a parallel loop that integrates.
  void prepare_integrator() const;

  double _pdf_single(double x) const;
  double _cdf_single(double x) const;
  double _ppf_single(double q) const;

  // Builds the integrator and the table of expected_shortfall; call on the calling thread
  // before its parallel loop. Defined with the expected shortfall.
  void prepare_shortfall() const;
  // E[X | X <= ppf(q)] for q in (0, 1], NaN for any other q.
  double _shortfall_single(double q) const;

  // Tabulates ppf(norm_cdf(z)) on the grid and stores the spline; defined with the table.
  void build_ppf_spline() const;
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
  // The density of (x - loc) / scale at z.
  double standard_pdf(double z) const;
  // The same, exponentially scaled, for the far tails of a valid distribution.
  template <class Policy>
  double scaled_pdf(double z, double s) const;
  // The same for the integrals of the object's own window, with K1 in double precision.
  double integrand_pdf(double z) const;
  // integrand_pdf with non-finite values as 0, as every integral of an own window takes it.
  auto guarded_integrand() const;
  // The guarded density of the object's own window integrated over [low, high] in standard
  // units, at the quadrature's tolerance.
  double standard_mass(double low, double high) const;
  // The same by one Gauss-Kronrod rule, for the short steps of a quantile search: false
  // where the rule's own error estimate does not vouch for `mass` to double precision of
  // `scale_of_error` (the tail the mass is added to).
  bool short_mass(double low, double high, double scale_of_error, double& mass) const;
  // The distribution function over the fixed window [-60, 60] of x.
  double fixed_window_cdf(double x) const;
  // Bracket search from loc, Newton's method and bisection: the quantile of the fixed window,
  // and of probabilities outside (0, 1) for every object.
  double bracketed_quantile(double q) const;
  // The quantile of an object with its own window, for 0 < q < 1, from its pieces.
  double window_quantile(double q) const;
  void fix_window() const;
  // The cuts of an own window (see fix_window) whose ends leave out at most `below` and
  // `above` of the mass; empty where a tail outlasts the double range.
  std::vector<double> window_cuts(double below, double above) const;
  // integrand_pdf, and z times it, guarded, integrated over [low, high] as standard_mass does.
  double standard_moment(double low, double high) const;
  // integrand_pdf out of line, for the expected shortfall's root search.
  double standard_density(double z) const;
  // The mass and the first moment over [low, high] by one Gauss-Kronrod rule on shared nodes,
  // as short_mass: false where the rule does not vouch for either to double precision of
  // `mass_scale` and `moment_scale`.
  bool short_mass_and_moment(double low, double high, double mass_scale, double moment_scale,
                             double& mass, double& moment) const;

  // a > 0, |b| < a, scale > 0, gamma and all parameters finite: the distribution exists.
  const bool in_domain;
  const double gamma;
  // a e^gamma / pi, the constant factor of integrand_pdf.
  const double integrand_factor;
  boost::math::quadrature::tanh_sinh<double> integrator;
  mutable std::unique_ptr<CubicSpline> ppf_spline;
  mutable bool spline_built = false;
  mutable std::unique_ptr<ShortfallTable> shortfall_table;
  mutable bool integration_ready = false;
  // The integration window: without splits, the fixed [-60, 60] of x. Otherwise the object's
  // own, in standard units, cut at `splits` (ascending, from the lower end through 0 to the
  // upper end); mass_below[j] and mass_above[j] are the masses on either side of splits[j].
  // Below the window the distribution function is 0, above it 1.
  mutable std::vector<double> splits;
  mutable std::vector<double> mass_below;
  mutable std::vector<double> mass_above;
};
