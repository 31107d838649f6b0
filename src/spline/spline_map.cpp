#include "spline/spline_map.hpp"

#define NIG_SPLINE_VARIANT portable
#include "spline/spline_map_impl.hpp"
#undef NIG_SPLINE_VARIANT

namespace with_fma {
void evaluate(const CubicSpline& spline, const char* input, std::ptrdiff_t stride, double* output,
              std::int64_t n);
}

void evaluate_spline(const CubicSpline& spline, const char* input, std::ptrdiff_t stride,
                     double* output, std::int64_t n) {
  static const bool has_fma = __builtin_cpu_supports("fma");
  (has_fma ? with_fma::evaluate : portable::evaluate)(spline, input, stride, output, n);
}
