#include "binding/python313_symbols.h"

#include <pybind11/pybind11.h>

#include "binding/arch_face.hpp"
#include "binding/docstrings.hpp"
#include "binding/element_loop.hpp"
#include "binding/faces.hpp"
#include "binding/nig_binding.hpp"
#include "binding/scipy_face.hpp"

// PYBIND11_MODULE defines PyInit_nig, which refuses interpreters other than 3.13 before
// anything else runs.
PYBIND11_MODULE(nig, m) {
  namespace py = pybind11;
  m.doc() = docstrings::module;
  // Set by the build from the package's metadata.
  m.attr("__version__") = NIG_VERSION;
  register_nig(m);
  register_faces(m);
  py::module_ native = native_submodule(m);
  register_scipy_face(native);
  register_arch_face(native);
  nig_parallel::run_forked_children_on_one_thread();
}
