#pragma once

#include <cstdint>

// Chunk lengths for the element loop: kernels of nanoseconds and of milliseconds.
constexpr std::int64_t fast_kernel = 1024;
constexpr std::int64_t slow_kernel = 1;

// One thread's work from which a call wakes the worker team. The caller never waits for a
// worker that has not started (parallel/chunk_loop.hpp), but waking sleeping workers costs a
// system call, and on a machine whose cores are busy a woken worker can take the caller's own
// core for a time slice. Below this the team saves less than that can cost.
constexpr std::int64_t team_work_ns = 1'000'000;

// Fresh memory is zeroed by the kernel at the first touch of each page, and NumPy asks for
// transparent huge pages (2 MiB) on large arrays. Every thread that touches a page before it is
// mapped zeroes a page of its own, of which one is kept: threads writing neighbouring chunks
// all fault the same page and zero it at once, serial in effect (at 10^7 draws on 8 threads
// about as long as the draws). So a team deals its chunks out a stripe of this much output
// apart (parallel/chunk_loop.hpp), and neighbouring threads fault pages of their own, at once.
constexpr std::int64_t stripe_bytes = std::int64_t{1} << 21;

// What a kernel's elements cost the element loop: `chunk`, the elements between two looks at
// the stop flags, `team_from`, the element count from which a thread team pays for itself
// (shorter calls run on the calling thread alone), and `stripe`, the elements that write
// stripe_bytes of output (a double each unless said otherwise). A bare chunk length converts with
// the threshold of the cheapest kernel of its class (pdf for fast_kernel, cdf for slow_kernel).
struct ElementCost {
  constexpr ElementCost(std::int64_t chunk, std::int64_t team_from,
                        std::int64_t stripe = stripe_bytes / std::int64_t{sizeof(double)})
      : chunk(chunk), team_from(team_from), stripe(stripe) {}
  // The element loops take a bare chunk length too, as they always have.
  constexpr ElementCost(std::int64_t chunk)
      : ElementCost(chunk, team_work_ns / (chunk > slow_kernel ? fast_ns : slow_ns)) {}

  // Nanoseconds per element at one thread (AMD EPYC, daily returns (1.5, 0.5, 0, 0.01), the
  // cheapest of the benchmarks' shapes; bench/team_thresholds.py times both sides of each
  // threshold): pdf and cdf.
  static constexpr std::int64_t fast_ns = 150;
  static constexpr std::int64_t slow_ns = 2300;

  std::int64_t chunk;
  std::int64_t team_from;
  std::int64_t stripe;
};

// The kernels' own costs, measured as above: ppf's root search, and the spline's evaluation.
// The quantile table's nodes are root searches too.
constexpr ElementCost density_cost{fast_kernel};
constexpr ElementCost distribution_cost{slow_kernel};
constexpr ElementCost quantile_cost{slow_kernel, team_work_ns / 2900};
constexpr ElementCost spline_cost{fast_kernel, team_work_ns / 3};
// The tails' table: cdf, sf and their logs (and logpdf) cost about half a density, a quantile
// about one (the tails' benchmarks).
constexpr ElementCost table_cost{fast_kernel, team_work_ns / 75};
constexpr ElementCost table_quantile_cost{fast_kernel, team_work_ns / 150};
// An expected shortfall (the table's quantile and one more series), measured the same way.
constexpr ElementCost shortfall_cost{fast_kernel, team_work_ns / 190};
// Exact draws go through the loop a block of `draw_block` elements at a time, so that their
// arithmetic vectorizes across the block: the chunk and the threshold count blocks. A draw
// (three random numbers, the inverse Gaussian's root) costs 26 ns on the scale above: 35 before
// the AVX2 build took its random numbers and first ziggurat steps in intrinsics, 0.74 of that
// in runs taking turns (rvs of 2^15 and 2^20 draws at one thread), and 70 element by element.
constexpr std::int64_t draw_block = 128;
constexpr ElementCost draw_cost{fast_kernel / draw_block, team_work_ns / (26 * draw_block),
                                stripe_bytes / (draw_block * std::int64_t{sizeof(double)})};
