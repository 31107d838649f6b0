#include "binding/python313_symbols.h"

#include "binding/arch_face.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <pybind11/numpy.h>

#include "binding/array_frame.hpp"
#include "binding/array_method.hpp"
#include "distribution/nig.hpp"
#include "distribution/standard_likelihood.hpp"
#include "distribution/standard_shape.hpp"
#include "sampling/draw_loop.hpp"

namespace py = pybind11;

namespace {

constexpr const char* lengths_differ = "resids and sigma2 must have the same number of elements";
constexpr const char* negative_size = "size must be a non-negative int";

// The likelihood's terms are summed per block in index order and the blocks' sums in block
// order, so the total is the same at any thread count. A term costs about 15 ns at one
// thread on the benchmarks' (shared) machine.
constexpr std::int64_t sum_block = 1024;
constexpr ElementCost block_cost{1, team_work_ns / (sum_block * 15),
                                 stripe_bytes / (sum_block * std::int64_t{sizeof(double)})};

using Values = py::array_t<double, py::array::c_style | py::array::forcecast>;

// One standard shape with its quiet object: the tails table for cdf, ppf and the partial
// moments, built once at construction.
class StandardNIG {
 public:
  StandardNIG(double zeta, double rho)
      : shape(zeta, rho), d(shape.a, shape.b, shape.loc, shape.scale, 200, Face::quiet) {
    if (d.valid()) d.prepare_quantiles();
  }

  double cdf(double x) const { return d._cdf_single(x); }

  // Quantiles of [0, 1]: the ends are the infinite ends of the support.
  double ppf(double q) const {
    if (q == 0) return -INFINITY;
    if (q == 1) return INFINITY;
    return d._ppf_single(q);
  }

  double moment(int n) const { return standard_moment(shape, n); }
  double partial_moment(int n, double z) const { return standard_partial_moment(shape, d, n, z); }

  // size exact draws keyed by the 64-bit key (see sampling/draw_loop.hpp).
  Array draws(std::int64_t size, std::uint64_t key) const {
    if (size < 0) throw std::invalid_argument(negative_size);
    Array result(size);
    draw_into(d, key, size, result.mutable_data(), draw_cost, InterruptPoll{});
    return result;
  }

  const StandardShape shape;
  const NIG d;
};

// The log-likelihood of resids with conditional variances sigma2 under the standard shape
// (zeta, rho): log f(e / sigma) - log sigma per term, their sum, or the terms themselves.
py::object loglikelihood(double zeta, double rho, const Values& resids, const Values& sigma2,
                         bool individual) {
  const std::int64_t n = resids.size();
  if (sigma2.size() != n) throw std::invalid_argument(lengths_differ);
  const StandardShape shape(zeta, rho);
  std::vector<double> resids_copy, sigma2_copy;
  const double* e = aligned_values(resids.data(), n, resids_copy);
  const double* s2 = aligned_values(sigma2.data(), n, sigma2_copy);
  if (!shape.valid()) {
    if (!individual) return py::float_(NAN);
    Array terms(n);
    std::fill(terms.mutable_data(), terms.mutable_data() + n, NAN);
    return std::move(terms);
  }
  const StandardLikelihood log_f(shape);
  const auto term = [&](std::int64_t i) { return log_f(e[i], s2[i]); };
  const std::int64_t blocks = (n + sum_block - 1) / sum_block;
  if (individual) {
    Array terms(n);
    double* out = terms.mutable_data();
    for_each_element(blocks, block_cost, [&](std::int64_t block) {
      const std::int64_t end = std::min(n, (block + 1) * sum_block);
      for (std::int64_t i = block * sum_block; i < end; ++i) out[i] = term(i);
    });
    return std::move(terms);
  }
  std::vector<double> sums(static_cast<std::size_t>(blocks), 0.0);
  for_each_element(blocks, block_cost, [&](std::int64_t block) {
    const std::int64_t end = std::min(n, (block + 1) * sum_block);
    const std::int64_t first = block * sum_block;
    sums[static_cast<std::size_t>(block)] = log_f.sum(e + first, s2 + first, end - first);
  });
  double total = 0;
  for (const double s : sums) total += s;
  return py::float_(total);
}

}  // namespace

void register_arch_face(py::module_& native) {
  py::class_<StandardNIG> standard(native, "StandardNIG");
  standard.def(py::init<double, double>(), py::arg("zeta"), py::arg("rho"))
      .def_property_readonly("zeta", [](const StandardNIG& s) { return s.shape.zeta; })
      .def_property_readonly("rho", [](const StandardNIG& s) { return s.shape.rho; })
      .def_property_readonly("nig_parameters",
                             [](const StandardNIG& s) {
                               return py::make_tuple(s.shape.a, s.shape.b, s.shape.loc,
                                                     s.shape.scale);
                             })
      .def("moment", &StandardNIG::moment, py::arg("n"))
      .def("partial_moment", &StandardNIG::partial_moment, py::arg("n"), py::arg("z"))
      .def("draws", &StandardNIG::draws, py::arg("size"), py::arg("key"));
  def_array_method<&StandardNIG::cdf>(standard, "cdf", table_cost);
  def_array_method<&StandardNIG::ppf>(standard, "ppf", table_quantile_cost);
  native.def("loglikelihood", &loglikelihood, py::arg("zeta"), py::arg("rho"), py::arg("resids"),
             py::arg("sigma2"), py::arg("individual"));
}
