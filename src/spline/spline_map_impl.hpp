// Body of the spline's element loop, compiled once per instruction set (see spline_map.cpp).
#include "binding/array_frame.hpp"
#include "spline/cubic_spline.hpp"

namespace NIG_SPLINE_VARIANT {

void evaluate(const CubicSpline& spline, const char* input, std::ptrdiff_t stride, double* output,
              std::int64_t n, ElementCost cost) {
  for_each_element(n, cost,
                   [&](std::int64_t i) { output[i] = spline(read_element(input, stride, i)); });
}

}  // namespace NIG_SPLINE_VARIANT
