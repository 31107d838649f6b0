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

// Fresh memory is zeroed by the kernel at the first touch of each page, and NumPy asks for
// transparent huge pages (2 MiB) on large arrays. Every thread that touches a page before it is
// mapped zeroes a page of its own, of which one is kept: threads writing neighbouring chunks
// all fault the same page and zero it at once, and at 10^7 draws on 8 threads that zeroing,
// serial in effect, is about as long as the draws. So the loop's chunks are dealt out a stripe of
// this length apart, and neighbouring threads fault pages of their own, at once.
constexpr std::int64_t draw_stripe_bytes = std::int64_t{1} << 21;

// The draws of `d` keyed by `key` into out[0, size): the element loop hands out blocks of
// draw_block, so that their arithmetic vectorizes, and `cost` counts blocks. The k-th full chunk
// of the loop is the (k / stripes)-th chunk of stripe k % stripes; the last, partial one stays
// at the end. No draw depends on the order. `poll` as in nig_parallel::for_each_element.
template <class Poll>
void draw_into(const NIG& d, std::uint64_t key, std::int64_t size, double* out, ElementCost cost,
               Poll&& poll) {
  const DrawShape shape = draw_shape_of(d);
  const std::int64_t blocks = (size + draw_block - 1) / draw_block;
  const std::int64_t full_chunks = blocks / cost.chunk;
  constexpr std::int64_t stripe_blocks =
      draw_stripe_bytes / (draw_block * static_cast<std::int64_t>(sizeof(double)));
  const std::int64_t stripes = std::max<std::int64_t>(1, full_chunks * cost.chunk / stripe_blocks);
  // Stripes of at least stripe_blocks, the first `longer` of them a chunk longer.
  const std::int64_t per_stripe = full_chunks / stripes, longer = full_chunks % stripes;
  nig_parallel::for_each_element(
      blocks, cost,
      [&](std::int64_t slot) {
        std::int64_t block = slot;
        const std::int64_t k = slot / cost.chunk;
        if (k < full_chunks) {
          const std::int64_t stripe = k % stripes;
          const std::int64_t start = stripe * per_stripe + std::min(stripe, longer);
          block = (start + k / stripes) * cost.chunk + slot % cost.chunk;
        }
        const std::int64_t first = block * draw_block;
        const int count = static_cast<int>(std::min(draw_block, size - first));
        draw_block_of(shape, key, static_cast<std::uint64_t>(first), count, out + first);
      },
      poll);
}
