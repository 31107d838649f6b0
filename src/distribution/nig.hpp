#pragma once

#include <cstddef>
#include <memory>

#include <boost/math/quadrature/tanh_sinh.hpp>

class CubicSpline;

// Normal-Inverse Gaussian distribution with tail a, asymmetry b, location loc and scale.
// Everything after construction is const; the spline is a cache filled on first use.
class NIG {
 public:
  NIG(double a, double b, double loc, double scale, std::size_t spline_points);
  ~NIG();
  NIG(const NIG&) = delete;
  NIG& operator=(const NIG&) = delete;

  // Builds every node level of the integrator; call on the calling thread before a parallel
  // loop that integrates.
  void prepare_integrator() const;

  double _pdf_single(double x) const;
  double _cdf_single(double x) const;
  double _ppf_single(double q) const;

  // Tabulates ppf(norm_cdf(z)) on the grid and stores the spline; defined with the table.
  void build_ppf_spline() const;
  bool is_spline_built() const { return spline_built; }
  // The built spline; only valid once is_spline_built() is true.
  const CubicSpline& quantile_spline() const { return *ppf_spline; }

  const double a;
  const double b;
  const double loc;
  const double scale;
  const std::size_t spline_points;
  const double exp_gamma;
  const double inv_scale;

 private:
  boost::math::quadrature::tanh_sinh<double> integrator;
  mutable std::unique_ptr<CubicSpline> ppf_spline;
  mutable bool spline_built = false;
  mutable bool levels_complete = false;
};
