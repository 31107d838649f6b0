#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>

#include <omp.h>

#include "parallel/worker_team.hpp"

namespace nig_parallel {

// The shared state of one loop: the next chunk to claim and the lowest failure so far. With
// `stripe` elements (0: none) and at least two stripes of full chunks, the k-th full chunk
// claimed is the (k / stripes)-th chunk of stripe k % stripes, so that chunks claimed together
// lie a stripe apart; the last, partial chunk stays at the end.
template <class Body>
class ChunkJob {
 public:
  ChunkJob(std::int64_t n, std::int64_t chunk, std::int64_t stripe, Body& body)
      : n(n),
        chunk(chunk),
        full(n / chunk),
        stripes(stripe > 0 ? std::max<std::int64_t>(1, full * chunk / stripe) : 1),
        per_stripe(full / stripes),
        longer(full % stripes),
        body(body),
        first_failure(n) {}

  // Claims the next chunk and runs it; false if none was left, the loop is stopped, or (in
  // increasing order, where every later chunk lies above) a failure lies below or this chunk
  // failed. Out of order a thread goes on: unclaimed chunks below the failure may remain.
  bool run_one() {
    const std::int64_t k = next.fetch_add(1, std::memory_order_relaxed);
    if (k >= chunks() || stopped.load(std::memory_order_relaxed)) return false;
    const std::int64_t begin = chunk_at(k) * chunk;
    if (begin > first_failure.load(std::memory_order_relaxed)) return stripes > 1;
    const std::int64_t end = n - begin > chunk ? begin + chunk : n;
    std::int64_t i = begin;
    try {
      for (; i < end; ++i) body(i);
    } catch (...) {
      fail(i, std::current_exception());
      return stripes > 1;
    }
    return true;
  }

  // Chunks until run_one() says no more; `poll` runs before each chunk and may throw.
  template <class Poll>
  void run(Poll&& poll) {
    do {
      poll();
    } while (run_one());
  }

  static bool run_on_worker(void* job) { return static_cast<ChunkJob*>(job)->run_one(); }

  void stop() { stopped.store(true, std::memory_order_relaxed); }
  std::int64_t chunks() const { return chunks_of(n, chunk); }
  static std::int64_t chunks_of(std::int64_t n, std::int64_t chunk) {
    return (n + chunk - 1) / chunk;
  }
  // The failure of the lowest index, after every thread has left.
  void rethrow() const {
    if (failure) std::rethrow_exception(failure);
  }

 private:
  std::int64_t chunk_at(std::int64_t k) const {
    if (stripes == 1 || k >= full) return k;
    const std::int64_t stripe = k % stripes;
    return stripe * per_stripe + std::min(stripe, longer) + k / stripes;
  }

  void fail(std::int64_t index, std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(failure_mutex);
    if (index < first_failure.load(std::memory_order_relaxed)) {
      first_failure.store(index, std::memory_order_relaxed);
      failure = error;
    }
  }

  const std::int64_t n, chunk;
  // Full chunks, stripes, and the chunks of a stripe, the first `longer` of them one more.
  const std::int64_t full, stripes, per_stripe, longer;
  Body& body;
  std::atomic<std::int64_t> next{0};
  std::atomic<std::int64_t> first_failure;
  std::atomic<bool> stopped{false};
  std::mutex failure_mutex;
  std::exception_ptr failure;
};

// Waits for the workers inside a closed job, running `poll` meanwhile. They hold cores and are
// at most a chunk from leaving, so this yields at first and sleeps only if one was preempted.
template <class Poll>
void wait_for_workers(const WorkerTeam& team, Poll&& poll) {
  for (int spins = 0; !team.idle(); ++spins) {
    poll();
    if (spins < 10000)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// Runs body(i) for every i in [0, n), chunk by chunk. The calling thread claims chunks like the
// workers of the process's WorkerTeam, which join as they wake, so the call lasts as long as
// the work and never waits for a thread that has not started: it returns once every claimed
// chunk is done. With `team` false, or fewer than two chunks, or the team in use, the calling
// thread does all of it in increasing order, with the same checks. A team takes the chunks in
// increasing order too, unless they make two `stripe`s of elements or more (ChunkJob): then
// neighbouring threads write a stripe apart. No element depends on who computes it.
//
// `poll` runs on the calling thread alone, before each of its chunks and while it waits for
// the workers; what it throws stops every thread at its next chunk and leaves the call, after
// the workers have left the job. An exception must never leave a worker: the failure of the
// lowest index is kept, chunks that begin above it are skipped, and it is rethrown at the end.
// Only failing indices lower the bound, so no chunk below the lowest is skipped, and the error
// reported does not depend on the number of threads. The index is 64-bit.
//
// The team has omp_get_max_threads() - 1 workers; a call takes as many of them as the calling
// thread's omp_get_max_threads() - 1 allows (threadpoolctl's limits among them), and no more
// than its chunks need.
template <class Body, class Poll>
void for_each_chunk(std::int64_t n, std::int64_t chunk, bool team_allowed, Body&& body, Poll&& poll,
                    std::int64_t stripe = 0) {
  const std::int64_t chunks = ChunkJob<Body>::chunks_of(n, chunk);
  WorkerTeam* team = nullptr;
  int helpers = 0;
  if (team_allowed && chunks > 1) {
    const int wanted =
        static_cast<int>(std::min<std::int64_t>(omp_get_max_threads() - 1, chunks - 1));
    if (wanted > 0) team = WorkerTeam::acquire();
    if (team) helpers = team->helpers_for(wanted);
    if (team && helpers == 0) {
      team->release();
      team = nullptr;
    }
  }
  ChunkJob<Body> job(n, chunk, team ? stripe : 0, body);
  if (!team) {
    job.run(poll);
    job.rethrow();
    return;
  }
  using clock = std::chrono::steady_clock;
  const clock::time_point opened = clock::now();
  team->open(&ChunkJob<Body>::run_on_worker, &job, helpers);
  try {
    job.run(poll);
    team->close();
    const clock::time_point worked = clock::now();
    wait_for_workers(*team, poll);
    const auto ns = [](clock::duration d) {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    };
    const std::int64_t work_ns = ns(worked - opened);
    team->record(work_ns, ns(clock::now() - worked), work_ns * (helpers + 1) / job.chunks());
  } catch (...) {
    job.stop();
    team->close();
    wait_for_workers(*team, [] {});
    team->release();
    throw;
  }
  team->release();
  job.rethrow();
}

}  // namespace nig_parallel
