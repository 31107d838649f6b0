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
#include "binding/element_loop.hpp"
#include "binding/fit_result.hpp"
#include "binding/random_key.hpp"
#include "distribution/nig.hpp"
#include "fit/nig_fit.hpp"
#include "sampling/draw_loop.hpp"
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

constexpr const char* rvs_doc =
    "Draw size exact NIG variates into a new 1-D NumPy array (a normal variance-mean mixture, "
    "not the spline). random_state, None, an int or a numpy.random.Generator, keys a "
    "counter-based generator: element i comes from counter i, so the draws are the same at any "
    "thread count and in any process";
constexpr const char* mean_doc = "The mean of the distribution (NaN for invalid parameters)";
constexpr const char* var_doc = "The variance of the distribution (NaN for invalid parameters)";
constexpr const char* std_doc =
    "The standard deviation of the distribution (NaN for invalid parameters)";
constexpr const char* median_doc = "The median of the distribution, ppf(0.5)";
constexpr const char* stats_doc =
    "Mean ('m'), variance ('v'), skewness ('s') and excess kurtosis ('k'), those of the letters "
    "given, in this order, as scipy.stats gives them";
constexpr const char* interval_doc =
    "The interval (ppf((1 - confidence) / 2), ppf((1 + confidence) / 2)) that holds the given "
    "probability, as scipy.stats gives it";
constexpr const char* shortfall_doc =
    "Compute the expected shortfall E[X | X <= ppf(q)] for each probability q in (0, 1] of the "
    "provided 1-D NumPy array (NaN for any other q)";
constexpr const char* sum_of_doc =
    "The distribution of the sum of h independent copies, NIG(h*a, h*b, h*loc, h*scale), for "
    "any real h > 0: d.sum_of(10) is the 10-day distribution of a daily d. A new NIG with the "
    "same spline_points, which prints its construction line like any NIG";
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

constexpr const char* fit_doc =
    "Fit (a, b, loc, scale) to 1-D data by maximum likelihood, as scipy.stats.norminvgauss.fit "
    "does; floc, fscale, fa and fb hold loc, scale, a and b fixed. Of a 2-D (T, N) array, fit "
    "each of the N columns, over threads, and return four arrays of N (a, b, loc, scale), each "
    "column's the bits of its own 1-D fit.";
constexpr const char* fit_bad_dimensions =
    "fit needs a 1-D array of data or a 2-D array of columns of data";

constexpr const char* fit_result_doc = R"(Fit by maximum likelihood, with what a report quotes of the fit.

Parameters
----------
data : array_like
    One-dimensional array of values, or a 2-D ``(T, N)`` array whose N columns are fitted
    each on its own, over OpenMP threads; each column's result has the bits of its own 1-D
    fit.
floc, fscale, fa, fb : float, optional
    Hold loc, scale, a or b fixed, as in ``NIG.fit``.

Returns
-------
FitResult
    ``params`` (a, b, loc, scale), ``stderr``, ``covariance`` (4 x 4, the inverse of the
    observed information at the maximum in (a, b, loc, scale), rows and columns of held
    parameters 0), ``loglikelihood``, ``aic``, ``bic``, ``nobs``, ``status`` ("converged",
    "normal limit" or "not converged"), ``message``, ``normal`` (the normal fit's mean and
    sd) and ``summary()``. For 2-D data every field is an array over the columns.

Notes
-----
The errors are those of the likelihood's curvature (the asymptotic normal law of the
maximum-likelihood estimate): 95% intervals ``params +- 1.96 stderr``. At the normal limit
(a -> infinity) the data do not tell a from infinity and the errors of a and b are
meaningless; ``status`` says so and ``normal`` gives the fit to quote.

Examples
--------
>>> r = NIG.fit_result(returns)  # doctest: +SKIP
>>> print(r.summary())  # doctest: +SKIP
)";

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

void register_fit_result(py::module_& m) {
  using R = FitResult;
  py::class_<R>(m, "FitResult")
      .def_property_readonly("params",
                             [](const R& r) {
                               return field(r, [](const NigFit& f) {
                                 return py::make_tuple(f.a, f.b, f.loc, f.scale);
                               });
                             })
      .def_property_readonly("stderr",
                             [](const R& r) {
                               return field(r, [](const NigFit& f) {
                                 return py::make_tuple(R::standard_error(f, 0),
                                                       R::standard_error(f, 1),
                                                       R::standard_error(f, 2),
                                                       R::standard_error(f, 3));
                               });
                             })
      .def_property_readonly("covariance",
                             [](const R& r) {
                               return field(r, [](const NigFit& f) {
                                 py::array_t<double> c({4, 4});
                                 for (int i = 0; i < 4; ++i)
                                   for (int j = 0; j < 4; ++j)
                                     c.mutable_at(i, j) = f.covariance[i][j];
                                 return c;
                               });
                             })
      .def_property_readonly(
          "loglikelihood",
          [](const R& r) { return field(r, [](const NigFit& f) { return f.log_likelihood; }); })
      .def_property_readonly(
          "aic", [](const R& r) { return field(r, [](const NigFit& f) { return R::aic(f); }); })
      .def_property_readonly(
          "bic", [](const R& r) { return field(r, [](const NigFit& f) { return R::bic(f); }); })
      .def_property_readonly(
          "nobs", [](const R& r) { return field(r, [](const NigFit& f) { return f.nobs; }); })
      .def_property_readonly(
          "status",
          [](const R& r) { return field(r, [](const NigFit& f) { return R::status(f); }); })
      .def_property_readonly(
          "message",
          [](const R& r) { return field(r, [](const NigFit& f) { return R::message(f); }); })
      .def_property_readonly("normal",
                             [](const R& r) {
                               return field(r, [](const NigFit& f) {
                                 return py::make_tuple(f.normal_mean, f.normal_sd);
                               });
                             })
      .def("summary", [](const R& r) {
        std::string out;
        for (std::size_t j = 0; j < r.fits.size(); ++j) {
          if (r.many) out += "column " + std::to_string(j) + ": ";
          out += r.summary_of(r.fits[j]);
        }
        return out;
      });
}

constexpr const char* logpdf_doc = R"(Log of the probability density function.

Parameters
----------
x : array_like
    One-dimensional array of points.

Returns
-------
numpy.ndarray
    ``log f(x)`` for each element, where
    ``f(x) = a K1(a s) / (pi s scale) exp(gamma + b z)``, ``z = (x - loc) / scale``,
    ``s = sqrt(1 + z**2)`` and ``gamma = sqrt(a**2 - b**2)``.

Notes
-----
Formed as logs throughout, so it stays finite where ``pdf`` underflows to 0.
Accurate to 2e-15 of ``max(1, |log f(x)|)``. NaN gives NaN, ``x = +-inf`` gives
``-inf``, and invalid parameters give NaN.

Examples
--------
>>> NIG(1.0, 0.0).logpdf([0.0, 1000.0])  # doctest: +SKIP
)";

constexpr const char* sf_doc = R"(Survival function, ``P(X > x) = 1 - cdf(x)``.

Parameters
----------
x : array_like
    One-dimensional array of points.

Returns
-------
numpy.ndarray
    ``S(x) = integral of f from x to infinity`` for each element.

Notes
-----
Within 1e-12 of the smaller of ``S(x)`` and ``1 - S(x)``, relative, down to the
smallest normal double, and 2e-15 absolute everywhere. ``sf(-inf) = 1``,
``sf(inf) = 0``, NaN gives NaN, and invalid parameters give NaN.

Examples
--------
>>> NIG(1.0, 0.0).sf([100.0])  # doctest: +SKIP
)";

constexpr const char* isf_doc = R"(Inverse survival function: the x with ``sf(x) = q``.

Parameters
----------
q : array_like
    One-dimensional array of probabilities.

Returns
-------
numpy.ndarray
    ``x`` with ``P(X > x) = q`` for each element.

Notes
-----
Within 1e-12 of ``max(|x|, scale)``, or the spacing of doubles near q over the
density where that is larger, for q from the smallest normal double to 1, including
the far upper tail that ``ppf(1 - q)`` cannot resolve. ``isf(0) = inf``,
``isf(1) = -inf``; q outside [0, 1], NaN and invalid parameters give NaN.

Examples
--------
>>> NIG(1.0, 0.0).isf([1e-300])  # doctest: +SKIP
)";

constexpr const char* logcdf_doc = R"(Log of the cumulative distribution function.

Parameters
----------
x : array_like
    One-dimensional array of points.

Returns
-------
numpy.ndarray
    ``log F(x)``, ``F(x) = P(X <= x)``, for each element.

Notes
-----
Within 1e-12 of ``log F(x)``, relative, everywhere, also where ``F(x)`` is below the
smallest double (from an asymptotic form of the tail there), and ``log1p(-sf(x))``
near the centre. ``logcdf(-inf) = -inf``, ``logcdf(inf) = 0``; NaN and invalid
parameters give NaN.

Examples
--------
>>> NIG(1.0, 0.0).logcdf([-1000.0])  # doctest: +SKIP
)";

constexpr const char* logsf_doc = R"(Log of the survival function.

Parameters
----------
x : array_like
    One-dimensional array of points.

Returns
-------
numpy.ndarray
    ``log S(x)``, ``S(x) = P(X > x)``, for each element.

Notes
-----
Within 1e-12 of ``log S(x)``, relative, everywhere, also where ``S(x)`` is below the
smallest double (from an asymptotic form of the tail there), and ``log1p(-cdf(x))``
near the centre. ``logsf(-inf) = 0``, ``logsf(inf) = -inf``; NaN and invalid
parameters give NaN.

Examples
--------
>>> NIG(1.0, 0.0).logsf([1000.0])  # doctest: +SKIP
)";

// Integrating loops need every node level built first; an empty call integrates nothing.
auto prepare_integrator(const NIG& self) {
  return [&self](py::ssize_t n) {
    if (n > 0) self.prepare_integrator();
  };
}

// cdf and ppf cost one table lookup per element, or integrals where the object integrates.
ElementCost cdf_cost(const NIG& self) { return self.integrates() ? distribution_cost : table_cost; }
ElementCost ppf_cost(const NIG& self) {
  return self.integrates() ? quantile_cost : table_quantile_cost;
}

// ppf and the spline's nodes solve the table: its inverse's guesses too.
auto prepare_quantiles(const NIG& self) {
  return [&self](py::ssize_t n) {
    if (n > 0) self.prepare_quantiles();
  };
}

// A method of the tail table: `kernel` for each element, after `prepare` builds what it reads
// on the calling thread.
template <double (NIG::*kernel)(double) const, auto prepare = nullptr>
auto element_method(ElementCost cost) {
  return [cost](const NIG& self, Array x) {
    const auto each = [&self](double v) { return (self.*kernel)(v); };
    if constexpr (std::is_same_v<decltype(prepare), std::nullptr_t>) {
      return map_elements(x, cost, each);
    } else {
      return map_elements(x, cost, each, [&self](py::ssize_t n) {
        if (n > 0) (self.*prepare)();
      });
    }
  };
}

}  // namespace

void register_nig(py::module_& m) {
  register_fit_result(m);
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
                x, cdf_cost(self), [&self](double v) { return self._cdf_single(v); },
                prepare_integrator(self));
          },
          cdf_doc)
      .def(
          "ppf",
          [](const NIG& self, Array x) {
            return map_elements(
                x, ppf_cost(self), [&self](double v) { return self._ppf_single(v); },
                prepare_quantiles(self));
          },
          ppf_doc)
      .def("logpdf", element_method<&NIG::_logpdf_single>(table_cost), logpdf_doc)
      .def("sf", element_method<&NIG::_sf_single, &NIG::prepare_tails>(table_cost), sf_doc)
      .def("isf", element_method<&NIG::_isf_single, &NIG::prepare_quantiles>(table_quantile_cost),
           isf_doc)
      .def("logcdf", element_method<&NIG::_logcdf_single, &NIG::prepare_tails>(table_cost),
           logcdf_doc)
      .def("logsf", element_method<&NIG::_logsf_single, &NIG::prepare_tails>(table_cost), logsf_doc)
      .def(
          "nig_values_from_normal_values",
          [](const NIG& self, Array x) {
            return array_frame(
                x,
                [&self](py::ssize_t) {
                  if (!self.is_spline_built()) self.build_ppf_spline(check_interrupt);
                },
                [&self](const Array& in, Array& out, std::int64_t n) {
                  evaluate_spline(self.quantile_spline(), reinterpret_cast<const char*>(in.data()),
                                  in.strides(0), out.mutable_data(), n, check_interrupt);
                });
          },
          mapping_doc)
      .def("sum_of", &sum_of, py::arg("h"), sum_of_doc)
      .def("rvs", &draws, py::arg("size"), py::arg("random_state") = py::none(), rvs_doc)
      .def(
          "mean", [](const NIG& self) { return float64(self.mean()); }, mean_doc)
      .def(
          "var", [](const NIG& self) { return float64(self.variance()); }, var_doc)
      .def(
          "std", [](const NIG& self) { return float64(self.standard_deviation()); }, std_doc)
      .def(
          "median", [](const NIG& self) { return float64(median(self)); }, median_doc)
      .def("stats", &stats, py::arg("moments") = "mv", stats_doc)
      .def("interval", &interval, py::arg("confidence"), interval_doc)
      .def(
          "expected_shortfall",
          [](const NIG& self, Array q) {
            return map_elements(
                q, shortfall_cost, [&self](double v) { return self._shortfall_single(v); },
                [&self](py::ssize_t n) {
                  if (n > 0) self.prepare_shortfall();
                });
          },
          shortfall_doc)
      .def_static("fit", &fit, fit_doc, py::arg("data"), py::kw_only(),
                  py::arg("floc") = py::none(), py::arg("fscale") = py::none(),
                  py::arg("fa") = py::none(), py::arg("fb") = py::none())
      .def_static("fit_result", &fit_result, fit_result_doc, py::arg("data"), py::kw_only(),
                  py::arg("floc") = py::none(), py::arg("fscale") = py::none(),
                  py::arg("fa") = py::none(), py::arg("fb") = py::none());
}
