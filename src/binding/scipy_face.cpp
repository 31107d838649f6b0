#include "binding/python313_symbols.h"

#include "binding/scipy_face.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "binding/array_frame.hpp"
#include "binding/element_loop.hpp"
#include "binding/log_densities.hpp"
#include "binding/quiet_cache.hpp"
#include "binding/random_key.hpp"
#include "distribution/nig.hpp"
#include "sampling/draw_loop.hpp"

namespace py = pybind11;

namespace {

// Enough for a portfolio's assets; a table is ~40 kB.
constexpr std::size_t cached_sets = 1024;

QuietCache& cache() {
  // Never destroyed: the objects may outlive the interpreter's finalisation in no harmful way,
  // and no destructor runs at exit in an order that could reach a freed Python object.
  static QuietCache* shared = new QuietCache(cached_sets);
  return *shared;
}

// SciPy's conventions on top of the quiet objects' kernels: invalid parameters and NaN give
// NaN, the infinite ends give the limits, q outside [0, 1] gives NaN.
double pdf_of(const NIG& d, double x) {
  if (!d.valid() || std::isnan(x)) return NAN;
  if (std::isinf(x)) return 0.0;
  const double p = d._pdf_single(x);
  // K1 underflows before the density does (a far tail of a skewed shape): its log has it.
  return p >= DBL_MIN && std::isfinite(p) ? p : std::exp(d._logpdf_single(x));
}
double logpdf_of(const NIG& d, double x) { return d.valid() ? d._logpdf_single(x) : NAN; }
double cdf_of(const NIG& d, double x) {
  if (!d.valid() || std::isnan(x)) return NAN;
  if (std::isinf(x)) return x > 0 ? 1.0 : 0.0;
  return d._cdf_single(x);
}
bool q_in_unit(double q) { return q >= 0 && q <= 1; }
double ppf_of(const NIG& d, double q) {
  if (!d.valid() || !q_in_unit(q)) return NAN;
  if (q == 0) return -INFINITY;
  if (q == 1) return INFINITY;
  return d._ppf_single(q);
}
double sf_of(const NIG& d, double x) { return d._sf_single(x); }
double logcdf_of(const NIG& d, double x) { return d._logcdf_single(x); }
double logsf_of(const NIG& d, double x) { return d._logsf_single(x); }
double isf_of(const NIG& d, double q) { return d._isf_single(q); }
double shortfall_of(const NIG& d, double q) { return d._shortfall_single(q); }
// The moments of the standard shape ignore x.
double mean_of(const NIG& d, double) { return d.mean(); }
double variance_of(const NIG& d, double) { return d.variance(); }
double skewness_of(const NIG& d, double) { return d.skewness(); }
double kurtosis_of(const NIG& d, double) { return d.excess_kurtosis(); }

void prepare_nothing(const NIG&) {}
void prepare_cdf(const NIG& d) { d.prepare_integrator(); }
void prepare_tails(const NIG& d) { d.prepare_tails(); }
void prepare_quantiles(const NIG& d) { d.prepare_quantiles(); }
void prepare_shortfall(const NIG& d) { d.prepare_shortfall(); }

ElementCost density_of(const NIG&) { return density_cost; }
ElementCost table_of(const NIG&) { return table_cost; }
ElementCost moment_of(const NIG&) { return density_cost; }
ElementCost cdf_cost_of(const NIG& d) { return d.cdf_cost(); }
ElementCost ppf_cost_of(const NIG& d) { return d.ppf_cost(); }
ElementCost isf_cost_of(const NIG&) { return table_quantile_cost; }
ElementCost shortfall_cost_of(const NIG&) { return shortfall_cost; }

// `kernel` on an object, and what SciPy gives at z = -inf and +inf where it standardises
// (below); `kind` says how: x is a point, the result a density or its log, x is a probability,
// or x is ignored (a moment, which the caller takes from SciPy where it standardises).
enum class Kind { point, density, log_density, probability, moment };

struct Method {
  const char* name;
  double (*kernel)(const NIG&, double);
  void (*prepare)(const NIG&);
  ElementCost (*cost)(const NIG&);
  Kind kind;
  double at_minus_inf;
  double at_plus_inf;
};

constexpr Method methods[] = {
    {"pdf", pdf_of, prepare_nothing, density_of, Kind::density, 0.0, 0.0},
    {"logpdf", logpdf_of, prepare_nothing, table_of, Kind::log_density, -INFINITY, -INFINITY},
    {"cdf", cdf_of, prepare_cdf, cdf_cost_of, Kind::point, 0.0, 1.0},
    {"logcdf", logcdf_of, prepare_tails, table_of, Kind::point, -INFINITY, 0.0},
    {"sf", sf_of, prepare_tails, table_of, Kind::point, 1.0, 0.0},
    {"logsf", logsf_of, prepare_tails, table_of, Kind::point, 0.0, -INFINITY},
    {"ppf", ppf_of, prepare_quantiles, ppf_cost_of, Kind::probability, -INFINITY, INFINITY},
    {"isf", isf_of, prepare_quantiles, isf_cost_of, Kind::probability, INFINITY, -INFINITY},
    {"expected_shortfall", shortfall_of, prepare_shortfall, shortfall_cost_of, Kind::probability,
     NAN, NAN},
    {"mean", mean_of, prepare_nothing, moment_of, Kind::moment, NAN, NAN},
    {"variance", variance_of, prepare_nothing, moment_of, Kind::moment, NAN, NAN},
    {"skewness", skewness_of, prepare_nothing, moment_of, Kind::moment, NAN, NAN},
    {"kurtosis", kurtosis_of, prepare_nothing, moment_of, Kind::moment, NAN, NAN},
};

// One parameter set as the drop-in serves it. A set the distribution exists for is its own
// quiet object. SciPy also accepts sets that give no distribution, a = inf or an infinite loc
// or scale: it evaluates the standard shape at (x - loc) / scale, which there is a limit or
// NaN, and so does `standard` (set, with loc and scale, for those alone). Any other set is
// invalid to SciPy and its object's kernels give NaN.
struct Served {
  std::shared_ptr<const NIG> direct;
  std::shared_ptr<const NIG> standard;
  double loc = 0.0;
  double scale = 1.0;
};

Served serve(double a, double b, double loc, double scale) {
  Served served{cache().get(a, b, loc, scale), nullptr, loc, scale};
  // SciPy's own test of the parameters (NaN fails it).
  const bool scipy_valid = a > 0 && std::fabs(b) < a && scale > 0;
  if (!served.direct->valid() && scipy_valid) served.standard = cache().get(a, b, 0.0, 1.0);
  return served;
}

double standardised(const Method& method, const Served& served, double x) {
  const NIG& d = *served.standard;
  if (method.kind == Kind::moment) return NAN;
  if (method.kind == Kind::probability) {
    double v = NAN;
    if (q_in_unit(x)) v = x == 0 ? method.at_minus_inf : x == 1 ? method.at_plus_inf : NAN;
    if (d.valid() && x > 0 && x < 1) v = method.kernel(d, x);
    return v * served.scale + served.loc;
  }
  const double z = (x - served.loc) / served.scale;
  if (std::isnan(z)) return NAN;
  double v =
      std::isinf(z) ? (z < 0 ? method.at_minus_inf : method.at_plus_inf) : method.kernel(d, z);
  if (method.kind == Kind::density) v /= served.scale;
  if (method.kind == Kind::log_density) v -= std::log(served.scale);
  return v;
}

double value(const Method& method, const Served& served, double x) {
  return served.standard ? standardised(method, served, x) : method.kernel(*served.direct, x);
}

// A NumPy float64 scalar, as SciPy returns for scalar input. The type is kept for the life of
// the process: it is looked up on every scalar call.
py::object float64(double value) {
  static PyObject* type = py::object(py::module_::import("numpy").attr("float64")).release().ptr();
  PyObject* scalar = PyObject_CallOneArg(type, py::float_(value).ptr());
  if (scalar == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(scalar);
}

bool is_number(py::handle h) { return PyFloat_Check(h.ptr()) || PyLong_Check(h.ptr()); }

using Shape = std::vector<py::ssize_t>;

// NumPy's broadcast shape of the arrays; NumPy itself raises for shapes that do not broadcast,
// with its own message.
Shape broadcast_shape(const std::vector<Array>& arrays) {
  std::size_t ndim = 0;
  for (const Array& array : arrays) ndim = std::max(ndim, static_cast<std::size_t>(array.ndim()));
  Shape shape(ndim, 1);
  for (const Array& array : arrays) {
    const std::size_t offset = ndim - static_cast<std::size_t>(array.ndim());
    for (std::size_t k = 0; k < static_cast<std::size_t>(array.ndim()); ++k) {
      const py::ssize_t extent = array.shape(static_cast<py::ssize_t>(k));
      py::ssize_t& into = shape[offset + k];
      if (extent == into || extent == 1) continue;
      if (into == 1) {
        into = extent;
        continue;
      }
      py::tuple shapes(arrays.size());
      for (std::size_t i = 0; i < arrays.size(); ++i)
        shapes[i] =
            py::tuple(py::cast(Shape(arrays[i].shape(), arrays[i].shape() + arrays[i].ndim())));
      py::module_::import("numpy").attr("broadcast_shapes")(*shapes);
      throw std::invalid_argument("shape mismatch: objects cannot be broadcast to a single shape");
    }
  }
  return shape;
}

// Byte strides of `array` over `shape`, 0 along the axes it is broadcast on.
std::vector<py::ssize_t> broadcast_strides(const Array& array, const Shape& shape) {
  std::vector<py::ssize_t> strides(shape.size(), 0);
  const std::size_t offset = shape.size() - static_cast<std::size_t>(array.ndim());
  for (std::size_t k = 0; k < static_cast<std::size_t>(array.ndim()); ++k)
    if (array.shape(static_cast<py::ssize_t>(k)) != 1)
      strides[offset + k] = array.strides(static_cast<py::ssize_t>(k));
  return strides;
}

// The elements of broadcast arrays in C order: for each, the first array's value (x) and the
// index of its parameter set (the other four) among the distinct sets met, which `sets` serves.
// Runs on the calling thread: it takes the cache.
struct Grouped {
  std::vector<double> x;
  std::vector<std::uint32_t> set;
  std::vector<Served> sets;
};

Grouped group_elements(const std::vector<Array>& arrays, const Shape& shape) {
  Grouped grouped;
  std::int64_t n = 1;
  for (const py::ssize_t extent : shape) n *= extent;
  grouped.x.resize(static_cast<std::size_t>(n));
  grouped.set.resize(static_cast<std::size_t>(n));
  if (n == 0) return grouped;
  std::vector<std::vector<py::ssize_t>> strides;
  std::vector<const char*> base;
  for (const Array& array : arrays) {
    strides.push_back(broadcast_strides(array, shape));
    base.push_back(reinterpret_cast<const char*>(array.data()));
  }
  const std::size_t ndim = shape.size();
  std::vector<py::ssize_t> index(ndim, 0);
  std::vector<const char*> at = base;
  std::unordered_map<QuietCache::Key, std::uint32_t, QuietCache::KeyHash> seen;
  QuietCache::Key last{};
  std::uint32_t last_set = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    double value[5];
    for (int k = 0; k < 5; ++k) std::memcpy(&value[k], at[k], sizeof(double));
    grouped.x[static_cast<std::size_t>(i)] = value[0];
    const QuietCache::Key key = QuietCache::key_of(value[1], value[2], value[3], value[4]);
    if (i == 0 || !(key == last)) {
      const auto found = seen.find(key);
      if (found != seen.end()) {
        last_set = found->second;
      } else {
        last_set = static_cast<std::uint32_t>(grouped.sets.size());
        grouped.sets.push_back(serve(value[1], value[2], value[3], value[4]));
        seen.emplace(key, last_set);
      }
      last = key;
    }
    grouped.set[static_cast<std::size_t>(i)] = last_set;
    // The next index in C order: the last axis moves fastest.
    for (std::size_t k = ndim; k-- > 0;) {
      if (++index[k] < shape[k]) {
        for (int j = 0; j < 5; ++j) at[j] += strides[j][k];
        break;
      }
      for (int j = 0; j < 5; ++j) at[j] -= strides[j][k] * (shape[k] - 1);
      index[k] = 0;
    }
  }
  return grouped;
}

// The costliest of the sets' costs: one slow set sets the chunk of all.
ElementCost worst_cost(const Method& method, const Grouped& grouped) {
  ElementCost cost = density_cost;
  for (const Served& served : grouped.sets) {
    const ElementCost c = method.cost(served.standard ? *served.standard : *served.direct);
    if (c.chunk < cost.chunk || (c.chunk == cost.chunk && c.team_from < cost.team_from)) cost = c;
  }
  return cost;
}

void prepare(const Method& method, const Served& served) {
  const NIG& d = served.standard ? *served.standard : *served.direct;
  if (d.valid()) method.prepare(d);
}

py::object result(Array& out) {
  if (out.ndim() == 0) return float64(*out.data());
  return std::move(out);
}

// method(x, a, b, loc, scale) with NumPy's broadcasting of the five: a scalar for scalar input,
// else an array of the broadcast shape.
py::object evaluate(const Method& method, py::handle x, py::handle a, py::handle b, py::handle loc,
                    py::handle scale) {
  if (is_number(a) && is_number(b) && is_number(loc) && is_number(scale)) {
    const Served served = serve(py::cast<double>(a), py::cast<double>(b), py::cast<double>(loc),
                                py::cast<double>(scale));
    if (is_number(x)) {
      prepare(method, served);
      return float64(value(method, served, py::cast<double>(x)));
    }
    // One set: x in any shape, read in C order.
    const auto in = py::array_t<double, py::array::forcecast | py::array::c_style>::ensure(x);
    if (!in) throw py::error_already_set();
    Array out(Shape(in.shape(), in.shape() + in.ndim()));
    const std::int64_t n = in.size();
    if (n > 0) prepare(method, served);
    std::vector<double> copy;
    const double* from = aligned_values(in.data(), n, copy);
    double* to = out.mutable_data();
    if (served.standard) {
      for_each_element(n, method.cost(*served.standard),
                       [&](std::int64_t i) { to[i] = standardised(method, served, from[i]); });
    } else if (method.kernel == logpdf_of && served.direct->valid()) {
      log_densities(*served.direct, from, to, n);
    } else {
      const NIG& d = *served.direct;
      for_each_element(n, method.cost(d),
                       [&](std::int64_t i) { to[i] = method.kernel(d, from[i]); });
    }
    return result(out);
  }
  std::vector<Array> arrays;
  for (const py::handle h : {x, a, b, loc, scale}) {
    Array array = Array::ensure(h);
    if (!array) throw py::error_already_set();
    arrays.push_back(std::move(array));
  }
  const Shape shape = broadcast_shape(arrays);
  const Grouped grouped = group_elements(arrays, shape);
  for (const Served& served : grouped.sets) prepare(method, served);
  Array out(shape);
  double* to = out.mutable_data();
  for_each_element(static_cast<std::int64_t>(grouped.x.size()), worst_cost(method, grouped),
                   [&](std::int64_t i) {
                     const auto k = static_cast<std::size_t>(i);
                     to[i] = value(method, grouped.sets[grouped.set[k]], grouped.x[k]);
                   });
  return result(out);
}

// Exact draws into an array of `shape`, the parameters broadcast to it: element i is draw i of
// the stream keyed by random_state (None, an int or a Generator), as NIG.rvs gives it for one
// parameter set. The parameters must be valid: the caller checks them as SciPy does.
py::object draws(py::handle a, py::handle b, py::handle loc, py::handle scale, const Shape& shape,
                 const py::object& random_state) {
  // The draws' count, for the stir alone: in double, which no shape overflows.
  double count = 1;
  for (const py::ssize_t extent : shape) count *= static_cast<double>(extent);
  nig_parallel::stir_team_for(draw_blocks(static_cast<std::int64_t>(std::min(count, 1e15))),
                              draw_cost);
  const std::uint64_t key = random_key(random_state);
  Array out(shape);
  double* to = out.mutable_data();
  const std::int64_t n = out.size();
  if (is_number(a) && is_number(b) && is_number(loc) && is_number(scale)) {
    const auto d = cache().get(py::cast<double>(a), py::cast<double>(b), py::cast<double>(loc),
                               py::cast<double>(scale));
    draw_into(*d, key, n, to, draw_cost, InterruptPoll{});
    return result(out);
  }
  // The parameters' sets; a 0-d x of 0 stands in for the points there are none of.
  Array nothing(Shape{});
  *nothing.mutable_data() = 0.0;
  std::vector<Array> arrays{nothing};
  for (const py::handle h : {a, b, loc, scale}) {
    Array array = Array::ensure(h);
    if (!array) throw py::error_already_set();
    arrays.push_back(std::move(array));
  }
  const Grouped grouped = group_elements(arrays, shape);
  std::vector<DrawShape> shapes;
  for (const Served& served : grouped.sets) shapes.push_back(draw_shape_of(*served.direct));
  // One draw at a time: a block's draws share one shape.
  constexpr ElementCost one_draw{fast_kernel, team_work_ns / 70};
  for_each_element(n, one_draw, [&](std::int64_t i) {
    draw_block_of(shapes[grouped.set[static_cast<std::size_t>(i)]], key,
                  static_cast<std::uint64_t>(i), 1, to + i);
  });
  return result(out);
}

}  // namespace

void register_scipy_face(py::module_& native) {
  for (const Method& method : methods) {
    native.def(
        method.name,
        [&method](py::handle x, py::handle a, py::handle b, py::handle loc, py::handle scale) {
          return evaluate(method, x, a, b, loc, scale);
        },
        py::arg("x"), py::arg("a"), py::arg("b"), py::arg("loc"), py::arg("scale"));
  }
  native.def("rvs", &draws, py::arg("a"), py::arg("b"), py::arg("loc"), py::arg("scale"),
             py::arg("shape"), py::arg("random_state"));
  native.def("cached_sets", [] { return cache().size(); });
}
