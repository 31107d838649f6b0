// Compiled with -mfma; only called where the processor has fused multiply-add.
#define NIG_LOG_DENSITY_VARIANT with_fma
#include "distribution/log_density_kernel.hpp"
