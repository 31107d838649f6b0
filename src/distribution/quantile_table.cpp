#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "distribution/nig.hpp"
#include "parallel/element_loop.hpp"
#include "spline/cubic_spline.hpp"
#include "spline/norm_cdf.hpp"

namespace {

constexpr double grid_first = -5.0;
constexpr double grid_last = 5.0;

}  // namespace

void NIG::build_ppf_spline(void (*poll)()) const {
  const std::size_t n = spline_points;
  std::vector<double> nodes(n);
  std::vector<double> values(n);
  // n - 1 in unsigned arithmetic: n = 1 gives an infinite step and a NaN node, n = 0 no node.
  const double step = (grid_last - grid_first) / static_cast<double>(n - 1);

  if (n > 0) prepare_quantiles();
  // A node is a root search: integrals where the object integrates, else the table's.
  nig_parallel::for_each_element(
      static_cast<std::int64_t>(n), ppf_cost(),
      [&](std::int64_t i) {
        const double z = std::fma(static_cast<double>(i), step, grid_first);
        const double y = _ppf_single(norm_cdf(z));
        values[i] = y;
        nodes[i] = z;
      },
      poll);

  auto spline = std::make_unique<CubicSpline>(std::move(nodes), std::move(values));
  // The object counts as built only once a complete spline is in place.
  ppf_spline = std::move(spline);
  spline_built = true;
}
