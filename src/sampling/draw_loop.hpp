#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "distribution/nig.hpp"
#include "parallel/element_loop.hpp"
#include "sampling/draw_block.hpp"

// What the draw kernel needs of `d`.
inline DrawShape draw_shape_of(const NIG& d) {
  const double mean_v = 1.0 / d.exact_gamma();
  return {d.b, mean_v, std::sqrt(mean_v), d.loc, d.scale, d.valid()};
}

// The blocks of draw_block that hold `size` draws: the loop's elements.
inline std::int64_t draw_blocks(std::int64_t size) { return (size + draw_block - 1) / draw_block; }

// The draws of `d` keyed by `key` into out[0, size): the element loop hands out blocks of
// draw_block, so that their arithmetic vectorizes, and `cost` counts blocks (draw_cost's stripe
// among them). No draw depends on the order. `poll` as in nig_parallel::for_each_element.
template <class Poll>
void draw_into(const NIG& d, std::uint64_t key, std::int64_t size, double* out, ElementCost cost,
               Poll&& poll) {
  const DrawShape shape = draw_shape_of(d);
  const std::int64_t blocks = draw_blocks(size);
  nig_parallel::for_each_element(
      blocks, cost,
      [&](std::int64_t block) {
        const std::int64_t first = block * draw_block;
        const int count = static_cast<int>(std::min(draw_block, size - first));
        draw_block_of(shape, key, static_cast<std::uint64_t>(first), count, out + first);
      },
      poll);
}
