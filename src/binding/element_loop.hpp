#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <new>

#include <Python.h>
#include <pybind11/pybind11.h>

#include "binding/element_cost.hpp"
#include "parallel/chunk_loop.hpp"

namespace nig_detail {

// Only the calling thread holds the interpreter lock, so only it may look for Ctrl-C.
inline bool interrupt_requested() { return PyErr_CheckSignals() != 0; }

// Set in every process forked from one that loaded the module, and inherited by its own forks.
inline std::atomic<bool> forked_child{false};

inline void mark_forked_child() { forked_child.store(true, std::memory_order_relaxed); }

}  // namespace nig_detail

// A forked child inherits the OpenMP runtime's record of its thread team, but not the threads,
// so a parallel region there waits for ever on threads that do not exist, and the worker
// team's threads are gone too. Using no team at all in a forked child is the one remedy that
// holds whoever started the team and whatever the runtime: there the loop runs on the calling
// thread. No element depends on the thread
// count, so the child's results are bitwise the parent's. The parent is untouched: one relaxed
// load per call. Called once, at module initialisation.
inline void run_forked_children_on_one_thread() {
  static const int registered = pthread_atfork(nullptr, nullptr, nig_detail::mark_forked_child);
  if (registered != 0) throw std::bad_alloc();  // its only failure is ENOMEM
}

// Runs body(i) for every i in [0, n) on the calling thread and the process's worker team
// (parallel/chunk_loop.hpp), in chunks of `cost.chunk` elements (a fast kernel wants long
// chunks so it does not pay for the looks at the stop flags, a slow one chunks of one so that
// it answers Ctrl-C at once). Below `cost.team_from` elements waking the team costs more than
// it saves, so the calling thread walks the whole range alone, with the same checks; so it
// does in a forked child. No element depends on who computes it, so the results do not either.
// The failure of the lowest index is the one rethrown.
//
// Workers touch no Python object, so the interpreter lock stays held across the loop. The
// calling thread polls for signals; on Ctrl-C every thread stops at its next chunk and the
// pending KeyboardInterrupt is raised.
template <class Body>
void for_each_element(std::int64_t n, ElementCost cost, Body&& body) {
  const bool team =
      n >= cost.team_from && !nig_detail::forked_child.load(std::memory_order_relaxed);
  nig_parallel::for_each_chunk(n, cost.chunk, team, body, [] {
    if (nig_detail::interrupt_requested()) throw pybind11::error_already_set();
  });
}
