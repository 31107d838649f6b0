#include "binding/nig_binding.hpp"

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
std::int64_t chunk(const NIG& self) { return self.integrates() ? slow_kernel : fast_kernel; }

// ppf and the spline's nodes solve the table: its inverse's guesses too.
auto prepare_quantiles(const NIG& self) {
  return [&self](py::ssize_t n) {
    if (n > 0) self.prepare_quantiles();
  };
}

// The tail methods read the tail table, built on the calling thread before their loop.
auto prepare_tails(const NIG& self) {
  return [&self](py::ssize_t n) {
    if (n > 0) self.prepare_tails();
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
                x, chunk(self), [&self](double v) { return self._cdf_single(v); },
                prepare_integrator(self));
          },
          cdf_doc)
      .def(
          "ppf",
          [](const NIG& self, Array x) {
            return map_elements(
                x, chunk(self), [&self](double v) { return self._ppf_single(v); },
                prepare_quantiles(self));
          },
          ppf_doc)
      .def(
          "logpdf",
          [](const NIG& self, Array x) {
            return map_elements(x, fast_kernel,
                                [&self](double v) { return self._logpdf_single(v); });
          },
          logpdf_doc)
      .def(
          "sf",
          [](const NIG& self, Array x) {
            return map_elements(
                x, fast_kernel, [&self](double v) { return self._sf_single(v); },
                prepare_tails(self));
          },
          sf_doc)
      .def(
          "isf",
          [](const NIG& self, Array q) {
            return map_elements(
                q, fast_kernel, [&self](double v) { return self._isf_single(v); },
                prepare_quantiles(self));
          },
          isf_doc)
      .def(
          "logcdf",
          [](const NIG& self, Array x) {
            return map_elements(
                x, fast_kernel, [&self](double v) { return self._logcdf_single(v); },
                prepare_tails(self));
          },
          logcdf_doc)
      .def(
          "logsf",
          [](const NIG& self, Array x) {
            return map_elements(
                x, fast_kernel, [&self](double v) { return self._logsf_single(v); },
                prepare_tails(self));
          },
          logsf_doc)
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
