#pragma once

#include <pybind11/pybind11.h>

// The native side of nig.arch (arch's distribution): the standard shape's likelihood of a whole
// series, its distribution function, quantiles, moments and draws, in the private submodule
// nig._native.
void register_arch_face(pybind11::module_& native);
