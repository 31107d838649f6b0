#pragma once

#include <pybind11/pybind11.h>

// The native layer of nig.norminvgauss in nig._native: SciPy's methods over broadcast
// parameter arrays, each distinct parameter set served by a cached quiet NIG object.
void register_scipy_face(pybind11::module_& native);
