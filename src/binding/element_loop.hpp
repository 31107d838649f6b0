#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <thread>

#include <Python.h>
#include <omp.h>
#include <pybind11/pybind11.h>

namespace nig_detail {

// Only the calling thread holds the interpreter lock, so only it may look for Ctrl-C.
inline bool interrupt_requested() { return PyErr_CheckSignals() != 0; }

constexpr std::int64_t interrupt_check_interval = 32;

}  // namespace nig_detail

// Runs body(i) for every i in [0, n) in one OpenMP region with a static schedule.
//
// An exception must never leave the region (that terminates the process). The failure of the
// lowest index is kept, elements above it are skipped, and it is rethrown after the join, so
// the error reported does not depend on the number of threads: the lowest failing index is
// never skipped, because only failing indices ever lower the bound. The loop index is 64-bit,
// so arrays beyond 2^31 - 1 elements are covered too.
//
// Workers touch no Python object, so the interpreter lock stays held across the region. The
// calling thread (thread 0) polls for signals; on Ctrl-C every thread stops at its next
// element and the pending KeyboardInterrupt is raised.
template <class Body>
void for_each_element(std::int64_t n, Body&& body) {
  std::atomic<std::int64_t> first_failure{n};
  std::exception_ptr failure;
  std::atomic<bool> interrupted{false};
  std::atomic<int> finished{0};

#pragma omp parallel
  {
    const bool caller = omp_get_thread_num() == 0;
#pragma omp for schedule(static) nowait
    for (std::int64_t i = 0; i < n; ++i) {
      if (i > first_failure.load(std::memory_order_relaxed) ||
          interrupted.load(std::memory_order_relaxed))
        continue;
      if (caller && i % nig_detail::interrupt_check_interval == 0 &&
          nig_detail::interrupt_requested()) {
        interrupted.store(true);
        continue;
      }
      try {
        body(i);
      } catch (...) {
#pragma omp critical(nig_element_failure)
        if (i < first_failure.load()) {
          first_failure.store(i);
          failure = std::current_exception();
        }
      }
    }
    finished.fetch_add(1);
    if (caller) {
      // Keep answering Ctrl-C while the other threads finish their blocks.
      const int team = omp_get_num_threads();
      for (int spins = 0; finished.load() < team; ++spins) {
        if (!interrupted.load() && nig_detail::interrupt_requested()) interrupted.store(true);
        if (spins < 10000)
          std::this_thread::yield();
        else
          std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  }

  if (interrupted.load()) throw pybind11::error_already_set();
  if (failure) std::rethrow_exception(failure);
}
