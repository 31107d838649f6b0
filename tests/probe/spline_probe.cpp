// Test-only window onto what the shipped module keeps private: CubicSpline, norm_cdf and the
// two evaluations of K1.
#include <pybind11/pybind11.h>
#include <boost/math/special_functions/bessel.hpp>

#include "distribution/bessel_policy.hpp"
#include "spline/cubic_spline.hpp"
#include "spline/norm_cdf.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_spline_probe, m) {
  py::class_<CubicSpline>(m, "CubicSpline")
      .def(py::init<CubicSpline::Array, CubicSpline::Array>())
      .def("__call__", &CubicSpline::operator());
  m.def("norm_cdf", &norm_cdf);
  m.def("density_bessel_k1",
        [](double t) { return boost::math::cyl_bessel_k(1, t, density_policy()); });
  m.def("integrand_bessel_k1",
        [](double t) { return boost::math::cyl_bessel_k(1, t, integrand_policy()); });
}
