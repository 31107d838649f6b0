#define NIG_LOG_DENSITY_VARIANT portable
#include "distribution/log_density_kernel.hpp"

namespace nig_log_density {

#if defined(__x86_64__) && !defined(__FMA__)
// x86-64 has fused multiply-add only from Haswell on: the kernel's second build uses it, picked
// at run time.
namespace with_fma {
double log_density(const LogDensity& d, double x);
double density(const LogDensity& d, double x);
}

double LogDensity::operator()(double x) const {
  static const bool has_fma = __builtin_cpu_supports("fma");
  return has_fma ? with_fma::log_density(*this, x) : portable::log_density(*this, x);
}

double LogDensity::density(double x) const {
  static const bool has_fma = __builtin_cpu_supports("fma");
  return has_fma ? with_fma::density(*this, x) : portable::density(*this, x);
}
#else
double LogDensity::operator()(double x) const { return portable::log_density(*this, x); }
double LogDensity::density(double x) const { return portable::density(*this, x); }
#endif

}  // namespace nig_log_density
