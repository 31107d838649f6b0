#pragma once

#include <cstdint>

#include "parallel/element_cost.hpp"
#include "sampling/standard_draw.hpp"

// Writes the draws of elements [first, first + count) into out[0, count), count at most
// draw_block: bitwise what draw_element gives each of them, several times faster. On x86-64
// it picks the build for the running processor (AVX2 or the base instruction set), whose
// results are bitwise the same: the arithmetic is IEEE additions, products, quotients and
// square roots, without contraction.
void draw_block_of(const DrawShape& shape, std::uint64_t key, std::uint64_t first, int count,
                   double* out);

// Each build on its own, for the tests that compare them.
namespace portable {
void draw_block_of(const DrawShape& shape, std::uint64_t key, std::uint64_t first, int count,
                   double* out);
}
#if defined(__x86_64__) || defined(_M_X64)
namespace with_avx2 {
void draw_block_of(const DrawShape& shape, std::uint64_t key, std::uint64_t first, int count,
                   double* out);
}
#endif
