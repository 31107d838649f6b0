#pragma once

#include <cstdint>

#include <Python.h>
#include <pybind11/pybind11.h>

#include "parallel/element_loop.hpp"

// Only the calling thread holds the interpreter lock, so only it may look for Ctrl-C; the
// core's loops run this on it between chunks, and the pending KeyboardInterrupt is raised.
inline void check_interrupt() {
  if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}

// The same, for the core's loops that take their poll as a type.
struct InterruptPoll {
  void operator()() const { check_interrupt(); }
};

// The core's element loop (parallel/element_loop.hpp) with the interrupt poll. Workers touch
// no Python object, so the interpreter lock stays held across the loop; on Ctrl-C every
// thread stops at its next chunk.
template <class Body>
void for_each_element(std::int64_t n, ElementCost cost, Body&& body) {
  nig_parallel::for_each_element(n, cost, body, InterruptPoll{});
}
