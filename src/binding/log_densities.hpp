#pragma once

#include <algorithm>
#include <cstdint>

#include "binding/element_loop.hpp"
#include "distribution/nig.hpp"

// logpdf of a valid object at n contiguous points by the log density's array form, which gives
// the bits of NIG::_logpdf_single at half its cost per element: its blocks are the loop's
// elements, and the team is woken from the same work as for table_cost's elements.
inline void log_densities(const NIG& d, const double* from, double* to, std::int64_t n) {
  constexpr std::int64_t length = nig_log_density::log_density_block_length;
  constexpr ElementCost block_cost{fast_kernel / length, 2 * table_cost.team_from / length,
                                   stripe_bytes / (length * std::int64_t{sizeof(double)})};
  const nig_log_density::LogDensity log_density(d.a, d.b, d.loc, d.scale);
  for_each_element((n + length - 1) / length, block_cost, [&](std::int64_t i) {
    const std::int64_t first = i * length;
    log_density(from + first, to + first, std::min(length, n - first));
  });
}
