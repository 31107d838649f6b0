/*
 * Declares one registration function, which takes the pybind11 module by reference.
 */
#pragma once

#include <pybind11/pybind11.h>

void register_nig(pybind11::module_& m);
