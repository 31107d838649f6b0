// Body of the spline's element loop, compiled once per instruction set (see spline_map.cpp).
#include "parallel/element_loop.hpp"
#include "spline/cubic_spline.hpp"

namespace NIG_SPLINE_VARIANT {

void evaluate(const CubicSpline& spline, const char* input, std::ptrdiff_t stride, double* output,
              std::int64_t n, void (*poll)(), ElementCost cost) {
  // The poll goes in a lambda of this build's own, so that no template instance of the loop is
  // shared with the other build (the linker would keep one of the two).
  nig_parallel::for_each_element(
      n, cost, [&](std::int64_t i) { output[i] = spline(read_element(input, stride, i)); },
      [poll] { poll(); });
}

}  // namespace NIG_SPLINE_VARIANT
