#pragma once

#include <cstddef>
#include <cstdint>

#include "parallel/element_cost.hpp"

class CubicSpline;

// Evaluates the spline at n values read `stride` bytes apart and writes n contiguous results,
// in the shared element loop, which runs `poll` between the calling thread's chunks (see
// nig_parallel::for_each_element). On x86-64 it picks the build for the running processor: the
// three fused multiply-adds per element are single instructions where the processor has them
// and a library call otherwise, with bitwise the same results.
void evaluate_spline(const CubicSpline& spline, const char* input, std::ptrdiff_t stride,
                     double* output, std::int64_t n, void (*poll)(),
                     ElementCost cost = spline_cost);
