#include "binding/nig_binding.hpp"

#include <string>

#include "binding/array_frame.hpp"
#include "distribution/nig.hpp"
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

// The constructor's call with the object's arguments; floats in their shortest round-trip text,
// as Python writes them.
std::string constructor_call(const NIG& self) {
  const auto text = [](double v) { return py::repr(py::float_(v)).cast<std::string>(); };
  return "NIG(a=" + text(self.a) + ", b=" + text(self.b) + ", loc=" + text(self.loc) +
         ", scale=" + text(self.scale) + ", spline_points=" + std::to_string(self.spline_points) +
         ")";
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
      .def_readonly("a", &NIG::a)
      .def_readonly("b", &NIG::b)
      .def_readonly("loc", &NIG::loc)
      .def_readonly("scale", &NIG::scale)
      .def_readonly("spline_points", &NIG::spline_points)
      .def("__repr__", &constructor_call)
      // A copy or an unpickled object is constructed anew from the arguments: it prints its
      // line and builds its own caches on first use, and gives the same results to the bit.
      .def("__reduce__",
           [](py::object self) {
             const NIG& d = self.cast<const NIG&>();
             return py::make_tuple(py::type::of(self),
                                   py::make_tuple(d.a, d.b, d.loc, d.scale, d.spline_points));
           })
      .def(
          "pdf",
          [](const NIG& self, Array x) {
            return map_elements(x, density_cost, [&self](double v) { return self._pdf_single(v); });
          },
          pdf_doc)
      .def(
          "cdf",
          [](const NIG& self, Array x) {
            return map_elements(
                x, distribution_cost, [&self](double v) { return self._cdf_single(v); },
                prepare_integrator(self));
          },
          cdf_doc)
      .def(
          "ppf",
          [](const NIG& self, Array x) {
            return map_elements(
                x, quantile_cost, [&self](double v) { return self._ppf_single(v); },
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
          mapping_doc);
}
