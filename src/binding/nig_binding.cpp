#include "binding/nig_binding.hpp"

#include <optional>
#include <stdexcept>
#include <vector>

#include <pybind11/stl.h>

#include "binding/array_frame.hpp"
#include "distribution/nig.hpp"
#include "fit/nig_fit.hpp"
#include "spline/spline_map.hpp"

namespace py = pybind11;

namespace {

constexpr const char* pdf_doc =
    "Compute the NIG pdf for each element in the provided 1-D NumPy array";
constexpr const char* cdf_doc =
    "Compute the NIG cdf for each element in the provided 1-D NumPy array";
constexpr const char* ppf_doc =
    "Compute the NIG ppf (inverse cdf) for each element in the provided 1-D NumPy array using a "
    "cubic spline approximation";
constexpr const char* mapping_doc =
    "Given an array of values from a normal variable, map them to NIG quantiles via y = "
    "nig.ppf(norm.cdf(x)).";

constexpr const char* fit_doc =
    "Fit (a, b, loc, scale) to 1-D data by maximum likelihood, as scipy.stats.norminvgauss.fit "
    "does; floc and fscale hold loc and scale fixed.";
constexpr const char* fit_not_one_dimensional = "fit needs a 1-D array of data";

// The data as one contiguous vector, at any stride; the fit's own checks follow.
py::tuple fit(const Array& data, std::optional<double> floc, std::optional<double> fscale) {
  const py::buffer_info info = data.request();
  if (info.ndim != 1) throw std::invalid_argument(fit_not_one_dimensional);
  const auto* base = reinterpret_cast<const char*>(data.data());
  const std::ptrdiff_t stride = data.strides(0);
  std::vector<double> values(static_cast<std::size_t>(info.shape[0]));
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = read_element(base, stride, static_cast<std::int64_t>(i));
  FitOptions options;
  options.floc = floc;
  options.fscale = fscale;
  // A forked child has no OpenMP team to run a region on (see element_loop.hpp).
  options.parallel = !nig_detail::forked_child.load(std::memory_order_relaxed);
  options.poll = [] {
    if (nig_detail::interrupt_requested()) throw py::error_already_set();
  };
  const NigFit f = fit_nig(values, options);
  return py::make_tuple(f.a, f.b, f.loc, f.scale);
}

// Integrating loops need every node level built first; an empty call integrates nothing.
auto prepare_integrator(const NIG& self) {
  return [&self](py::ssize_t n) {
    if (n > 0) self.prepare_integrator();
  };
}

}  // namespace

void register_nig(py::module_& m) {
  py::class_<NIG>(m, "NIG")
      .def(py::init<double, double, double, double, std::size_t>(), py::arg("a") = 1.5,
           py::arg("b") = 0.5, py::arg("loc") = 0.0, py::arg("scale") = 1.0,
           py::arg("spline_points") = 200)
      .def(
          "pdf",
          [](const NIG& self, Array x) {
            return map_elements(x, fast_kernel, [&self](double v) { return self._pdf_single(v); });
          },
          pdf_doc)
      .def(
          "cdf",
          [](const NIG& self, Array x) {
            return map_elements(
                x, slow_kernel, [&self](double v) { return self._cdf_single(v); },
                prepare_integrator(self));
          },
          cdf_doc)
      .def(
          "ppf",
          [](const NIG& self, Array x) {
            return map_elements(
                x, slow_kernel, [&self](double v) { return self._ppf_single(v); },
                prepare_integrator(self));
          },
          ppf_doc)
      .def(
          "nig_values_from_normal_values",
          [](const NIG& self, Array x) {
            return array_frame(
                x,
                [&self](py::ssize_t) {
                  if (!self.is_spline_built()) self.build_ppf_spline();
                },
                [&self](const Array& in, Array& out, std::int64_t n) {
                  evaluate_spline(self.quantile_spline(), reinterpret_cast<const char*>(in.data()),
                                  in.strides(0), out.mutable_data(), n);
                });
          },
          mapping_doc)
      .def_static("fit", &fit, fit_doc, py::arg("data"), py::kw_only(),
                  py::arg("floc") = py::none(), py::arg("fscale") = py::none());
}
