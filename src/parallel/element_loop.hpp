#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include <omp.h>

#include "parallel/chunk_loop.hpp"
#include "parallel/element_cost.hpp"

namespace nig_parallel {

// Set in every process forked from one that ran run_forked_children_on_one_thread(), and
// inherited by its own forks.
inline std::atomic<bool> forked_child{false};

inline void mark_forked_child() { forked_child.store(true, std::memory_order_relaxed); }

inline bool in_forked_child() { return forked_child.load(std::memory_order_relaxed); }

// A forked child inherits the OpenMP runtime's record of its thread team, but not the threads,
// so a parallel region there waits for ever on threads that do not exist, and the worker
// team's threads are gone too. Using no team at all in a forked child is the one remedy that
// holds whoever started the team and whatever the runtime: there the loop runs on the calling
// thread. No element depends on the thread count, so the child's results are bitwise the
// parent's. The parent is untouched: one relaxed load per call. Called once, by whoever loads
// the core into a process that may fork (the module, at its initialisation).
inline void run_forked_children_on_one_thread() {
  static const int registered = pthread_atfork(nullptr, nullptr, mark_forked_child);
  if (registered != 0) throw std::bad_alloc();  // its only failure is ENOMEM
}

// Runs body(i) for every i in [0, n) on the calling thread and the process's worker team
// (chunk_loop.hpp), in chunks of `cost.chunk` elements (a fast kernel wants long chunks so it
// does not pay for the looks at the stop flags, a slow one chunks of one so that it answers
// an interrupt at once), dealt out `cost.stripe` apart on long calls. Below `cost.team_from`
// elements waking the team costs more than it saves, so the calling thread walks the whole range
// alone, with the same checks; so it does in a forked child. No element depends on who computes it,
// so the results do not either. The failure of the lowest index is the one rethrown.
//
// `poll` runs on the calling thread between its chunks (the binding looks for Ctrl-C there,
// the one thread that may); what it throws stops every thread at its next chunk and leaves
// the call.
template <class Body, class Poll>
void for_each_element(std::int64_t n, ElementCost cost, Body&& body, Poll&& poll) {
  const bool team = n >= cost.team_from && !in_forked_child();
  for_each_chunk(n, cost.chunk, team, body, poll, cost.stripe);
}

// Called before the set-up of a call that will run `n` elements at `cost`: stirs the team
// (WorkerTeam::stir) if the loop will open a job on it.
inline void stir_team_for(std::int64_t n, ElementCost cost) {
  if (n >= cost.team_from && !in_forked_child() && omp_get_max_threads() > 1) WorkerTeam::stir();
}

}  // namespace nig_parallel

// Element i of a one-dimensional array, at any stride. A native float64 array is used without
// a copy even when it is not aligned (a view at an odd byte offset), so it is read bytewise;
// for an aligned element this is one ordinary load.
inline double read_element(const char* base, std::ptrdiff_t stride, std::int64_t i) {
  double value;
  std::memcpy(&value, base + i * stride, sizeof value);
  return value;
}
