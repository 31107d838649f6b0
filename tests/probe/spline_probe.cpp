// Test-only window onto what the shipped module keeps private: CubicSpline, norm_cdf, the
// two evaluations of K1, the methods' element loops with a team threshold of the caller's, and
// each build of the draws' block kernel.
#include "binding/python313_symbols.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <boost/math/special_functions/bessel.hpp>

#include "binding/array_frame.hpp"
#include "distribution/bessel_policy.hpp"
#include "distribution/nig.hpp"
#include "sampling/draw_block.hpp"
#include "sampling/draw_loop.hpp"
#include "spline/cubic_spline.hpp"
#include "spline/norm_cdf.hpp"
#include "spline/spline_map.hpp"

namespace py = pybind11;

namespace {

// The spline's own checks follow in its constructor; this one concerns the arrays.
constexpr const char* arrays_not_one_dimensional = "x and y arrays must be one-dimensional";

std::vector<double> values_of(const py::buffer_info& info) {
  std::vector<double> values(static_cast<std::size_t>(info.shape[0]));
  const auto* base = static_cast<const char*>(info.ptr);
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = read_element(base, info.strides[0], static_cast<std::int64_t>(i));
  return values;
}

std::unique_ptr<CubicSpline> spline_of(const Array& x, const Array& y) {
  const py::buffer_info x_info = x.request();
  const py::buffer_info y_info = y.request();
  if (x_info.ndim != 1 || y_info.ndim != 1) throw std::runtime_error(arrays_not_one_dimensional);
  return std::make_unique<CubicSpline>(values_of(x_info), values_of(y_info));
}

}  // namespace

PYBIND11_MODULE(_spline_probe, m) {
  py::class_<CubicSpline>(m, "CubicSpline")
      .def(py::init(&spline_of))
      .def("__call__", &CubicSpline::operator());
  m.def("norm_cdf", &norm_cdf);
  m.def("density_bessel_k1",
        [](double t) { return boost::math::cyl_bessel_k(1, t, density_policy()); });
  m.def("integrand_bessel_k1",
        [](double t) { return boost::math::cyl_bessel_k(1, t, integrand_policy()); });

  // Draws first..first + n of key for NIG(a, b, loc, scale) element by element (draw_element, the
  // definition of the bits) or by blocks in one build: "portable", or "avx2" where the
  // processor has it.
  m.def("has_avx2", [] {
#if defined(__x86_64__) || defined(_M_X64)
    return static_cast<bool>(__builtin_cpu_supports("avx2"));
#else
    return false;
#endif
  });
  m.def("draws", [](double a, double b, double loc, double scale, std::uint64_t key,
                    std::uint64_t first, std::int64_t n, const std::string& build) {
    const double mean_v = 1.0 / std::sqrt(a * a - b * b);
    const DrawShape shape{b, mean_v, std::sqrt(mean_v), loc, scale, true};
    auto block = portable::draw_block_of;
#if defined(__x86_64__) || defined(_M_X64)
    if (build == "avx2") block = with_avx2::draw_block_of;
#endif
    if (build != "element" && build != "portable" && block == portable::draw_block_of)
      throw std::invalid_argument("no build " + build);
    Array result(n);
    double* out = result.mutable_data();
    for (std::int64_t i = 0; i < n; i += draw_block) {
      const int count = static_cast<int>(std::min(draw_block, n - i));
      if (build == "element") {
        for (int j = 0; j < count; ++j) out[i + j] = draw_element(shape, key, first + i + j);
      } else {
        block(shape, key, first + i, count, out + i);
      }
    }
    return result;
  });

  // The loops of pdf, cdf, ppf, the mapping and the draws, opening a team from `team_from`
  // elements on (blocks of draw_block for the draws, as draw_cost counts them; 0: always;
  // bench/team_thresholds.py times both sides of each threshold). module_local: the shipped
  // module binds NIG too.
  auto integrating = [](const NIG& d) {
    return [&d](py::ssize_t n) {
      if (n > 0) d.prepare_integrator();
    };
  };
  py::class_<NIG>(m, "Loops", py::module_local())
      .def(py::init<double, double, double, double, std::size_t>())
      .def("pdf",
           [](const NIG& d, Array x, std::int64_t team_from) {
             return map_elements(x, ElementCost{fast_kernel, team_from},
                                 [&d](double v) { return d._pdf_single(v); });
           })
      .def("cdf",
           [integrating](const NIG& d, Array x, std::int64_t team_from) {
             return map_elements(
                 x, ElementCost{slow_kernel, team_from},
                 [&d](double v) { return d._cdf_single(v); }, integrating(d));
           })
      .def("ppf",
           [integrating](const NIG& d, Array x, std::int64_t team_from) {
             return map_elements(
                 x, ElementCost{slow_kernel, team_from},
                 [&d](double v) { return d._ppf_single(v); }, integrating(d));
           })
      .def("draws",
           [](const NIG& d, std::int64_t size, std::int64_t team_from) {
             // The loop of NIG.rvs with the caller's threshold.
             Array result(size);
             draw_into(d, 2026, size, result.mutable_data(),
                       ElementCost{draw_cost.chunk, team_from}, InterruptPoll{});
             return result;
           })
      .def("mapping", [](const NIG& d, Array x, std::int64_t team_from) {
        return array_frame(
            x,
            [&d](py::ssize_t) {
              if (!d.is_spline_built()) d.build_ppf_spline(check_interrupt);
            },
            [&](const Array& in, Array& out, std::int64_t n) {
              evaluate_spline(d.quantile_spline(), reinterpret_cast<const char*>(in.data()),
                              in.strides(0), out.mutable_data(), n, check_interrupt,
                              ElementCost{fast_kernel, team_from});
            });
      });
}
