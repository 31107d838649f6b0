#pragma once

#include <cstdint>

#include <pybind11/pybind11.h>

constexpr const char* bad_random_state =
    "random_state must be None, an int or a numpy.random.Generator";

// The 64-bit key of a call's draws. An int goes through NumPy's SeedSequence, which hashes a
// non-negative int of any size into well-mixed words (NumPy seeds its own generators so);
// None takes a fresh SeedSequence, from the operating system's entropy. A Generator gives one
// 64-bit draw of its own, so passing it again gives new draws, as it does for NumPy and SciPy.
inline std::uint64_t random_key(const pybind11::object& random_state) {
  namespace py = pybind11;
  const py::module_ random = py::module_::import("numpy.random");
  const py::object uint64 = py::module_::import("numpy").attr("uint64");
  py::object sequence;
  if (random_state.is_none()) {
    sequence = random.attr("SeedSequence")();
  } else if (py::isinstance(random_state, random.attr("Generator"))) {
    const py::object word = random_state.attr("integers")(
        py::int_(0), py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(~0ULL)),
        py::arg("dtype") = uint64, py::arg("endpoint") = true);
    return word.cast<std::uint64_t>();
  } else {
    py::object seed;
    try {
      seed = py::module_::import("operator").attr("index")(random_state);
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_TypeError)) throw;
      throw py::type_error(bad_random_state);
    }
    sequence = random.attr("SeedSequence")(seed);
  }
  return sequence.attr("generate_state")(1, uint64)[py::int_(0)].cast<std::uint64_t>();
}
