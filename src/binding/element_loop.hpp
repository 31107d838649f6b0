#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <new>
#include <thread>

#include <Python.h>
#include <omp.h>
#include <pybind11/pybind11.h>

#include "binding/element_cost.hpp"

namespace nig_detail {

// Only the calling thread holds the interpreter lock, so only it may look for Ctrl-C.
inline bool interrupt_requested() { return PyErr_CheckSignals() != 0; }

// Set in every process forked from one that loaded the module, and inherited by its own forks.
inline std::atomic<bool> forked_child{false};

inline void mark_forked_child() { forked_child.store(true, std::memory_order_relaxed); }

}  // namespace nig_detail

// A forked child inherits the OpenMP runtime's record of its thread team, but not the threads,
// so a parallel region there waits for ever on threads that do not exist. Entering no region
// at all in a forked child is the one remedy that holds whoever started the team and whatever
// the runtime: there the loop runs on the calling thread. No element depends on the thread
// count, so the child's results are bitwise the parent's. The parent is untouched: one relaxed
// load per call. Called once, at module initialisation.
inline void run_forked_children_on_one_thread() {
  static const int registered = pthread_atfork(nullptr, nullptr, nig_detail::mark_forked_child);
  if (registered != 0) throw std::bad_alloc();  // its only failure is ENOMEM
}

// Runs body(i) for every i in [0, n) in one OpenMP region. The threads claim chunks of
// `cost.chunk` elements in increasing order, each as it comes free, and read the flags once per
// chunk (a fast kernel wants long chunks so it does not pay for the looks, a slow one chunks of
// one so that it answers Ctrl-C at once). On a machine whose cores are busy, a thread may wait
// milliseconds for one: the others take its share meanwhile instead of waiting for it at the
// join. Below `cost.team_from` elements a team costs more in its start and its barrier than it
// saves, so the calling thread walks the whole range alone, with the same checks; so it does in
// a forked child. No element depends on who computes it, so the results do not either.
//
// An exception must never leave the region (that terminates the process). Each thread stops
// at its first failure, the failure of the lowest index is kept, chunks above it are skipped,
// and it is rethrown after the join. The error reported does not depend on the number of
// threads or on who took which chunk: only failing indices lower the bound, so the chunk of the
// lowest one is never skipped. The index is 64-bit, so arrays beyond 2^31 - 1 elements are
// covered too.
//
// Workers touch no Python object, so the interpreter lock stays held across the region. The
// calling thread (thread 0) polls for signals; on Ctrl-C every thread stops at its next chunk
// and the pending KeyboardInterrupt is raised.
template <class Body>
void for_each_element(std::int64_t n, ElementCost cost, Body&& body) {
  const std::int64_t chunk = cost.chunk;
  std::atomic<std::int64_t> first_failure{n};
  std::exception_ptr failure;
  std::atomic<bool> interrupted{false};
  std::atomic<int> finished{0};
  std::atomic<std::int64_t> next_chunk{0};

  struct Failure {
    std::int64_t index;
    std::exception_ptr error;
  };
  // Elements [begin, end) chunk by chunk, up to the first failing one.
  auto run_block = [&](std::int64_t begin, std::int64_t end, bool caller) -> Failure {
    std::int64_t i = begin;
    try {
      while (i < end) {
        if (i > first_failure.load(std::memory_order_relaxed) ||
            interrupted.load(std::memory_order_relaxed))
          break;
        if (caller && nig_detail::interrupt_requested()) {
          interrupted.store(true);
          break;
        }
        const std::int64_t stop = end - i > chunk ? i + chunk : end;
        for (; i < stop; ++i) body(i);
      }
    } catch (...) {
      return {i, std::current_exception()};
    }
    return {end, nullptr};
  };

  if (n < cost.team_from || nig_detail::forked_child.load(std::memory_order_relaxed)) {
    failure = run_block(0, n, true).error;
  } else {
#pragma omp parallel
    {
      const int team = omp_get_num_threads();
      const bool caller = omp_get_thread_num() == 0;
      Failure failed{n, nullptr};
      for (;;) {
        const std::int64_t begin = next_chunk.fetch_add(chunk, std::memory_order_relaxed);
        if (begin >= n || begin > first_failure.load(std::memory_order_relaxed) ||
            interrupted.load(std::memory_order_relaxed))
          break;
        failed = run_block(begin, n - begin > chunk ? begin + chunk : n, caller);
        if (failed.error) break;
      }
      if (failed.error) {
#pragma omp critical(nig_element_failure)
        if (failed.index < first_failure.load()) {
          first_failure.store(failed.index);
          failure = failed.error;
        }
      }

      finished.fetch_add(1);
      if (caller) {
        // Keep answering Ctrl-C while the other threads finish their chunks.
        for (int spins = 0; finished.load() < team; ++spins) {
          if (!interrupted.load() && nig_detail::interrupt_requested()) interrupted.store(true);
          if (spins < 10000)
            std::this_thread::yield();
          else
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
    }
  }

  if (interrupted.load()) throw pybind11::error_already_set();
  if (failure) std::rethrow_exception(failure);
}
