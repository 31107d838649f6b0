#include "binding/python313_symbols.h"

#include "binding/faces.hpp"

#include <dlfcn.h>

#include <string>

#include "binding/docstrings.hpp"

namespace py = pybind11;

namespace {

// The folder of the Python faces: "nig" beside the shared object that holds this function,
// found from the loaded object itself, since __file__ is set only after the module's entry.
std::string faces_folder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&faces_folder), &info) == 0 || info.dli_fname == nullptr)
    return "nig";
  const std::string library = info.dli_fname;
  const auto slash = library.rfind('/');
  return (slash == std::string::npos ? std::string(".") : library.substr(0, slash)) + "/nig";
}

// Attributes served from a Python face, imported on first use (PEP 562).
constexpr struct {
  const char* name;
  const char* module;
} lazy_attributes[] = {{"norminvgauss", "nig._norminvgauss"}};

}  // namespace

py::module_ native_submodule(py::module_& m) {
  if (py::hasattr(m, "_native")) return m.attr("_native").cast<py::module_>();
  py::module_ native = m.def_submodule("_native", docstrings::native);
  py::module_::import("sys").attr("modules")["nig._native"] = native;
  return native;
}

void register_faces(py::module_& m) {
  py::list path;
  path.append(faces_folder());
  m.attr("__path__") = path;
  m.def("__getattr__", [m](const py::str& name) -> py::object {
    const std::string wanted = name;
    for (const auto& lazy : lazy_attributes) {
      if (wanted != lazy.name) continue;
      py::object value = py::module_::import(lazy.module).attr(lazy.name);
      // Later lookups find it in the module's dict and no longer come here.
      py::setattr(m, lazy.name, value);
      return value;
    }
    throw py::attribute_error("module 'nig' has no attribute '" + wanted + "'");
  });
}
