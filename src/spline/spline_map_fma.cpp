// Compiled with -mfma; only called where the processor has fused multiply-add.
#define NIG_SPLINE_VARIANT with_fma
#include "spline/spline_map_impl.hpp"
