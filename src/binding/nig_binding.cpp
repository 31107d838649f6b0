#include "binding/python313_symbols.h"

#include "binding/nig_binding.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <pybind11/stl.h>

#include "binding/array_frame.hpp"
#include "binding/array_method.hpp"
#include "binding/docstrings.hpp"
#include "binding/element_loop.hpp"
#include "binding/fit_result.hpp"
#include "binding/log_densities.hpp"
#include "binding/random_key.hpp"
#include "distribution/nig.hpp"
#include "fit/nig_fit.hpp"
#include "sampling/draw_loop.hpp"
#include "spline/spline_map.hpp"

namespace py = pybind11;

namespace {

// The constructor's call with the object's arguments; floats in their shortest round-trip text,
// as Python writes them.
std::string constructor_call(const NIG& self) {
  const auto text = [](double v) { return py::repr(py::float_(v)).cast<std::string>(); };
  return "NIG(a=" + text(self.a) + ", b=" + text(self.b) + ", loc=" + text(self.loc) +
         ", scale=" + text(self.scale) + ", spline_points=" + std::to_string(self.spline_points) +
         ")";
}

constexpr const char* bad_horizon = "h must be a finite number greater than 0";
constexpr const char* negative_size = "size must be a non-negative int";
constexpr const char* bad_confidence = "alpha must be between 0 and 1 inclusive";

// alpha = a / scale and beta = b / scale stay, delta = scale and mu = loc add up over the copies.
std::unique_ptr<NIG> sum_of(const NIG& self, double h) {
  if (!std::isfinite(h) || h <= 0) throw std::invalid_argument(bad_horizon);
  return std::make_unique<NIG>(h * self.a, h * self.b, h * self.loc, h * self.scale,
                               self.spline_points);
}

// A NumPy float64 scalar, the type SciPy gives its moments and quantiles in.
py::object float64(double value) { return py::module_::import("numpy").attr("float64")(value); }

Array draws(const NIG& self, std::int64_t size, const py::object& random_state) {
  if (size < 0) throw std::invalid_argument(negative_size);
  nig_parallel::stir_team_for(draw_blocks(size), draw_cost);
  const std::uint64_t key = random_key(random_state);
  Array result(size);
  draw_into(self, key, size, result.mutable_data(), draw_cost, InterruptPoll{});
  return result;
}

double median(const NIG& self) {
  if (!self.valid()) return NAN;
  self.prepare_quantiles();
  return self._ppf_single(0.5);
}

py::object stats(const NIG& self, const std::string& moments) {
  py::list out;
  if (moments.find('m') != std::string::npos) out.append(float64(self.mean()));
  if (moments.find('v') != std::string::npos) out.append(float64(self.variance()));
  if (moments.find('s') != std::string::npos) out.append(float64(self.skewness()));
  if (moments.find('k') != std::string::npos) out.append(float64(self.excess_kurtosis()));
  if (out.size() == 1) return out[0];
  return py::tuple(out);
}

py::tuple interval(const NIG& self, double confidence) {
  if (confidence < 0 || confidence > 1) throw std::invalid_argument(bad_confidence);
  double low = NAN, high = NAN;
  if (self.valid() && confidence == 1) {
    low = -INFINITY;
    high = INFINITY;
  } else if (self.valid() && confidence >= 0) {
    self.prepare_quantiles();
    low = self._ppf_single((1 - confidence) / 2);
    high = self._ppf_single((1 + confidence) / 2);
  }
  return py::make_tuple(float64(low), float64(high));
}

constexpr const char* fit_bad_dimensions =
    "fit needs a 1-D array of data or a 2-D array of columns of data";

// One column of data, or the data, as a contiguous vector, at any strides.
std::vector<double> column_of(const Array& data, py::ssize_t column) {
  const auto* base = reinterpret_cast<const char*>(data.data());
  const bool many = data.ndim() == 2;
  const std::ptrdiff_t stride = data.strides(0);
  if (many) base += column * data.strides(1);
  // Blocks between looks for Ctrl-C: the copy of 10^8 values takes most of a second. Filled as
  // it is made, since zeroing it first would be an unpolled pass of its own.
  const auto n = static_cast<std::size_t>(data.shape(0));
  std::vector<double> values;
  values.reserve(n);
  constexpr std::size_t block = std::size_t{1} << 16;
  for (std::size_t begin = 0; begin < n; begin += block) {
    check_interrupt();
    const std::size_t end = std::min(n, begin + block);
    for (std::size_t i = begin; i < end; ++i)
      values.push_back(read_element(base, stride, static_cast<std::int64_t>(i)));
  }
  return values;
}

FitOptions fit_options(std::optional<double> floc, std::optional<double> fscale,
                       std::optional<double> fa, std::optional<double> fb) {
  FitOptions options;
  options.floc = floc;
  options.fscale = fscale;
  options.fa = fa;
  options.fb = fb;
  // A forked child has no OpenMP team to run a region on (see parallel/element_loop.hpp).
  options.parallel = !nig_parallel::in_forked_child();
  options.poll = check_interrupt;
  return options;
}

// The fits of data: one, or one per column of a 2-D array, the columns shared out over the
// element loop's threads, each fitted on its thread alone (and so polled by the loop).
std::vector<NigFit> fits_of(const Array& data, FitOptions options) {
  if (data.ndim() == 1) return {fit_nig(column_of(data, 0), options)};
  if (data.ndim() != 2) throw std::invalid_argument(fit_bad_dimensions);
  // Held values are no column's fault: their errors name none.
  check_fit_options(options);
  const py::ssize_t columns = data.shape(1);
  std::vector<std::vector<double>> values(static_cast<std::size_t>(columns));
  for (py::ssize_t j = 0; j < columns; ++j) values[j] = column_of(data, j);
  options.parallel = false;
  options.poll = nullptr;
  std::vector<NigFit> fits(static_cast<std::size_t>(columns));
  // A column's fit: about 15 passes of 20 ns per value.
  const std::int64_t column_ns = std::max<std::int64_t>(1, 300 * data.shape(0));
  for_each_element(columns,
                   ElementCost{slow_kernel, std::max<std::int64_t>(2, team_work_ns / column_ns)},
                   [&](std::int64_t j) {
                     // The loop reports the lowest failing column; its message names it.
                     try {
                       fits[j] = fit_nig(values[j], options);
                     } catch (const std::invalid_argument& e) {
                       throw std::invalid_argument("column " + std::to_string(j) + ": " + e.what());
                     }
                   });
  return fits;
}

py::object fit(const Array& data, std::optional<double> floc, std::optional<double> fscale,
               std::optional<double> fa, std::optional<double> fb) {
  if (data.ndim() != 1 && data.ndim() != 2) throw std::invalid_argument(fit_bad_dimensions);
  const std::vector<NigFit> fits = fits_of(data, fit_options(floc, fscale, fa, fb));
  if (data.ndim() == 1) {
    const NigFit& f = fits[0];
    return py::make_tuple(f.a, f.b, f.loc, f.scale);
  }
  // Four arrays over the columns, as the 1-D fit's tuple unpacks: a, b, loc, scale = fit(x).
  std::array<Array, 4> out{Array(fits.size()), Array(fits.size()), Array(fits.size()),
                           Array(fits.size())};
  for (std::size_t j = 0; j < fits.size(); ++j) {
    out[0].mutable_data()[j] = fits[j].a;
    out[1].mutable_data()[j] = fits[j].b;
    out[2].mutable_data()[j] = fits[j].loc;
    out[3].mutable_data()[j] = fits[j].scale;
  }
  return py::make_tuple(out[0], out[1], out[2], out[3]);
}

FitResult fit_result(const Array& data, std::optional<double> floc,
                     std::optional<double> fscale, std::optional<double> fa,
                     std::optional<double> fb) {
  if (data.ndim() != 1 && data.ndim() != 2) throw std::invalid_argument(fit_bad_dimensions);
  FitOptions options = fit_options(floc, fscale, fa, fb);
  options.information = true;
  FitResult r;
  r.fits = fits_of(data, options);
  r.held = {fa.has_value(), fb.has_value(), floc.has_value(), fscale.has_value()};
  r.many = data.ndim() == 2;
  return r;
}

// A field of a result: the value of the one fit, or an array of one per column.
template <class Field>
py::object field(const FitResult& r, Field value) {
  auto object = [&](const NigFit& f) -> py::object {
    auto v = value(f);
    if constexpr (std::is_base_of_v<py::handle, decltype(v)>)
      return py::reinterpret_borrow<py::object>(v);
    else
      return py::cast(v);
  };
  if (!r.many) return object(r.fits[0]);
  py::list out;
  for (const NigFit& f : r.fits) out.append(object(f));
  return py::module_::import("numpy").attr("asarray")(out);
}

// A read-only field of a result, `value` of each fit.
template <class Value>
void def_field(py::class_<FitResult>& cls, const char* name, Value value) {
  cls.def_property_readonly(name, [value](const FitResult& r) { return field(r, value); });
}

void register_fit_result(py::module_& m) {
  using R = FitResult;
  py::class_<R> result(m, "FitResult");
  def_field(result, "params",
            [](const NigFit& f) { return py::make_tuple(f.a, f.b, f.loc, f.scale); });
  def_field(result, "stderr", [](const NigFit& f) {
    return py::make_tuple(R::standard_error(f, 0), R::standard_error(f, 1),
                          R::standard_error(f, 2), R::standard_error(f, 3));
  });
  def_field(result, "covariance", [](const NigFit& f) {
    py::array_t<double> c({4, 4});
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) c.mutable_at(i, j) = f.covariance[i][j];
    return c;
  });
  def_field(result, "loglikelihood", [](const NigFit& f) { return f.log_likelihood; });
  def_field(result, "aic", [](const NigFit& f) { return R::aic(f); });
  def_field(result, "bic", [](const NigFit& f) { return R::bic(f); });
  def_field(result, "nobs", [](const NigFit& f) { return f.nobs; });
  def_field(result, "status", [](const NigFit& f) { return R::status(f); });
  def_field(result, "message", [](const NigFit& f) { return R::message(f); });
  def_field(result, "normal",
            [](const NigFit& f) { return py::make_tuple(f.normal_mean, f.normal_sd); });
  result.def("summary", [](const R& r) {
    std::string out;
    for (std::size_t j = 0; j < r.fits.size(); ++j) {
      if (r.many) out += "column " + std::to_string(j) + ": ";
      out += r.summary_of(r.fits[j]);
    }
    return out;
  });
}

// The mapping's loop: the spline, built on first use (by an empty call too), over the array.
void spline_values(const NIG& self, const Array& in, Array& out, std::int64_t n, ElementCost cost) {
  if (!self.is_spline_built()) self.build_ppf_spline(check_interrupt);
  evaluate_spline(self.quantile_spline(), reinterpret_cast<const char*>(in.data()), in.strides(0),
                  out.mutable_data(), n, check_interrupt, cost);
}

// logpdf over the array: contiguous, aligned points of a valid object by the log density's array
// form, the same bits as the scalar kernel's. A view at an odd byte offset is read bytewise.
void logpdf_values(const NIG& self, const Array& in, Array& out, std::int64_t n, ElementCost cost) {
  double* to = out.mutable_data();
  if (self.valid() && in.strides(0) == sizeof(double) &&
      reinterpret_cast<std::uintptr_t>(in.data()) % alignof(double) == 0)
    return log_densities(self, in.data(), to, n);
  const auto* base = reinterpret_cast<const char*>(in.data());
  const std::ptrdiff_t stride = in.strides(0);
  for_each_element(n, cost, [&](std::int64_t i) {
    to[i] = self._logpdf_single(read_element(base, stride, i));
  });
}

}  // namespace

void register_nig(py::module_& m) {
  register_fit_result(m);
  py::class_<NIG> nig(m, "NIG");
  nig.def(py::init<double, double, double, double, std::size_t>(), py::arg("a") = 1.5,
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
      .def("__reduce__", [](py::object self) {
        const NIG& d = self.cast<const NIG&>();
        return py::make_tuple(py::type::of(self),
                              py::make_tuple(d.a, d.b, d.loc, d.scale, d.spline_points));
      });
  // Integrating loops need every node level built first; ppf, isf and the spline's nodes solve
  // the table, its inverse's guesses too.
  def_array_method<&NIG::_pdf_single>(nig, "pdf", density_cost, docstrings::pdf);
  def_array_method<&NIG::_cdf_single, &NIG::prepare_integrator>(nig, "cdf", &NIG::cdf_cost,
                                                                docstrings::cdf);
  def_array_method<&NIG::_ppf_single, &NIG::prepare_quantiles>(nig, "ppf", &NIG::ppf_cost,
                                                               docstrings::ppf);
  def_array_method<logpdf_values>(nig, "logpdf", table_cost, docstrings::logpdf);
  def_array_method<&NIG::_sf_single, &NIG::prepare_tails>(nig, "sf", table_cost, docstrings::sf);
  def_array_method<&NIG::_isf_single, &NIG::prepare_quantiles>(nig, "isf", table_quantile_cost,
                                                               docstrings::isf);
  def_array_method<&NIG::_logcdf_single, &NIG::prepare_tails>(nig, "logcdf", table_cost,
                                                              docstrings::logcdf);
  def_array_method<&NIG::_logsf_single, &NIG::prepare_tails>(nig, "logsf", table_cost,
                                                             docstrings::logsf);
  def_array_method<spline_values>(nig, "nig_values_from_normal_values", spline_cost,
                                  docstrings::mapping);
  nig.def("sum_of", &sum_of, py::arg("h"), docstrings::sum_of)
      .def("rvs", &draws, py::arg("size"), py::arg("random_state") = py::none(), docstrings::rvs)
      .def("mean", [](const NIG& self) { return float64(self.mean()); }, docstrings::mean)
      .def("var", [](const NIG& self) { return float64(self.variance()); }, docstrings::var)
      .def(
          "std", [](const NIG& self) { return float64(self.standard_deviation()); },
          docstrings::standard_deviation)
      .def("median", [](const NIG& self) { return float64(median(self)); }, docstrings::median)
      .def("stats", &stats, py::arg("moments") = "mv", docstrings::stats)
      .def("interval", &interval, py::arg("confidence"), docstrings::interval);
  def_array_method<&NIG::_shortfall_single, &NIG::prepare_shortfall>(
      nig, "expected_shortfall", shortfall_cost, docstrings::expected_shortfall);
  nig.def_static("fit", &fit, docstrings::fit, py::arg("data"), py::kw_only(),
                 py::arg("floc") = py::none(), py::arg("fscale") = py::none(),
                 py::arg("fa") = py::none(), py::arg("fb") = py::none())
      .def_static("fit_result", &fit_result, docstrings::fit_result, py::arg("data"),
                  py::kw_only(), py::arg("floc") = py::none(), py::arg("fscale") = py::none(),
                  py::arg("fa") = py::none(), py::arg("fb") = py::none());
}
