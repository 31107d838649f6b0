#pragma once

#include <pybind11/pybind11.h>

// The faces written in Python over the native core (nig.norminvgauss, nig.arch): the module's
// __path__ points at the folder of them installed beside it, and the names are imported on
// first use, so `import nig` itself loads neither NumPy nor SciPy nor arch.
void register_faces(pybind11::module_& m);

// The private submodule `nig._native` that the faces' native functions live in, made on first
// request and registered in sys.modules, so that `from nig import _native` finds it.
pybind11::module_ native_submodule(pybind11::module_& m);
