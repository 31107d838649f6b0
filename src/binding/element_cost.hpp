#pragma once

#include <cstdint>

// Chunk lengths for the element loop: kernels of nanoseconds and of milliseconds.
constexpr std::int64_t fast_kernel = 1024;
constexpr std::int64_t slow_kernel = 1;

// What a kernel's elements cost the element loop: `chunk`, the elements between two looks at
// the stop flags, and `team_from`, the element count from which a thread team pays for its
// start and its barrier; shorter calls run on the calling thread alone. A bare chunk length
// converts with the threshold of the cheapest kernel of its class, so a loop that names only
// fast_kernel or slow_kernel opens a team no sooner than it pays.
struct ElementCost {
  constexpr ElementCost(std::int64_t chunk, std::int64_t team_from)
      : chunk(chunk), team_from(team_from) {}
  // NOLINTNEXTLINE(google-explicit-constructor): the loops' call form takes a chunk length.
  constexpr ElementCost(std::int64_t chunk)
      : ElementCost(chunk, chunk > slow_kernel ? fast_team_from : slow_team_from) {}

  std::int64_t chunk;
  std::int64_t team_from;

  // The thresholds below were measured at 2 threads against 1 (bench/team_thresholds.py) with
  // one of the two cores kept busy by another process, where a team costs most: its second
  // thread can wait milliseconds for the core. They are the pdf's and the integral's.
  static constexpr std::int64_t fast_team_from = 16384;
  static constexpr std::int64_t slow_team_from = 512;
};

// The kernels' own costs.
constexpr ElementCost density_cost{fast_kernel, ElementCost::fast_team_from};
constexpr ElementCost distribution_cost{slow_kernel, ElementCost::slow_team_from};
constexpr ElementCost quantile_cost{slow_kernel, ElementCost::slow_team_from};
constexpr ElementCost spline_cost{fast_kernel, ElementCost::fast_team_from};
