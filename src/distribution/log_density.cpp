#define NIG_LOG_DENSITY_VARIANT portable
#include "distribution/log_density_kernel.hpp"

#include <algorithm>
#include <cstdint>

namespace nig_log_density {

#if defined(__x86_64__) && !defined(__FMA__)
// x86-64 has fused multiply-add only from Haswell on: the kernel's second build uses it, picked
// at run time.
namespace with_fma {
double log_density(const LogDensity& d, double x);
double density(const LogDensity& d, double x);
void log_density_block(const LogDensity& d, const double* x, double* out, int n);
}

double LogDensity::operator()(double x) const {
  static const bool has_fma = __builtin_cpu_supports("fma");
  return has_fma ? with_fma::log_density(*this, x) : portable::log_density(*this, x);
}

double LogDensity::density(double x) const {
  static const bool has_fma = __builtin_cpu_supports("fma");
  return has_fma ? with_fma::density(*this, x) : portable::density(*this, x);
}

void LogDensity::operator()(const double* x, double* out, std::int64_t n) const {
  // The FMA build of the blocks is vectorised for AVX2, which every processor with FMA but a
  // few early AMD ones has.
  static const bool has_avx2 = __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx2");
  const auto block = has_avx2 ? with_fma::log_density_block : portable::log_density_block;
  for (std::int64_t i = 0; i < n; i += log_density_block_length)
    block(*this, x + i, out + i,
          static_cast<int>(std::min<std::int64_t>(n - i, log_density_block_length)));
}
#else
double LogDensity::operator()(double x) const { return portable::log_density(*this, x); }
double LogDensity::density(double x) const { return portable::density(*this, x); }
void LogDensity::operator()(const double* x, double* out, std::int64_t n) const {
  for (std::int64_t i = 0; i < n; i += log_density_block_length)
    portable::log_density_block(
        *this, x + i, out + i,
        static_cast<int>(std::min<std::int64_t>(n - i, log_density_block_length)));
}
#endif

}  // namespace nig_log_density
