// Test-only window onto CubicSpline, which the shipped module keeps private.
#include <pybind11/pybind11.h>

#include "spline/cubic_spline.hpp"
#include "spline/norm_cdf.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_spline_probe, m) {
  py::class_<CubicSpline>(m, "CubicSpline")
      .def(py::init<CubicSpline::Array, CubicSpline::Array>())
      .def("__call__", &CubicSpline::operator());
  m.def("norm_cdf", &norm_cdf);
}
