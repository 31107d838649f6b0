#include "spline/spline_map.hpp"

#define NIG_SPLINE_VARIANT portable
#include "spline/spline_map_impl.hpp"
#undef NIG_SPLINE_VARIANT

// Only x86-64 lacks fused multiply-add in its base instruction set, so only there does the
// loop have a second build (spline_map_fma.cpp, with -mfma) and a choice at run time.
#if defined(__x86_64__) || defined(_M_X64)
namespace with_fma {
void evaluate(const CubicSpline& spline, const char* input, std::ptrdiff_t stride, double* output,
              std::int64_t n, void (*poll)(), ElementCost cost);
}

void evaluate_spline(const CubicSpline& spline, const char* input, std::ptrdiff_t stride,
                     double* output, std::int64_t n, void (*poll)(), ElementCost cost) {
  static const bool has_fma = __builtin_cpu_supports("fma");
  (has_fma ? with_fma::evaluate : portable::evaluate)(spline, input, stride, output, n, poll, cost);
}
#else
void evaluate_spline(const CubicSpline& spline, const char* input, std::ptrdiff_t stride,
                     double* output, std::int64_t n, void (*poll)(), ElementCost cost) {
  portable::evaluate(spline, input, stride, output, n, poll, cost);
}
#endif
