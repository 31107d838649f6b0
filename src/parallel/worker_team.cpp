#include "parallel/worker_team.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>

#include <omp.h>

namespace {

// How long an idle worker spins before it sleeps, unless OMP_WAIT_POLICY says otherwise: long
// enough to catch the next call of a loop over calls, short enough to give a busy machine its
// cores back at once.
constexpr std::int64_t default_spin_ns = 50'000;
constexpr std::int64_t spin_for_ever = -1;
// How long they spin once a call has said that a job is coming (WorkerTeam::stir). Its set-up
// after a large call, with cold caches, takes 40 to 200 us here (rvs: the key from Python's
// SeedSequence), and a worker that has fallen asleep meanwhile joins the job 50 to 150 us late
// (rvs of 10^6: 1.1 against 1.5 ms at 8 threads). Only until the job comes.
constexpr std::int64_t stirred_spin_ns = 1'000'000;

std::int64_t spin_from_wait_policy() {
  const char* policy = std::getenv("OMP_WAIT_POLICY");
  if (!policy) return default_spin_ns;
  std::string p(policy);
  std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return std::tolower(c); });
  if (p == "passive") return 0;
  if (p == "active") return spin_for_ever;
  return default_spin_ns;
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::atomic<WorkerTeam*> the_team{nullptr};
std::mutex start_mutex;

}  // namespace

WorkerTeam::WorkerTeam(int workers)
    : workers(workers),
      allowed(workers),
      spin_ns(spin_from_wait_policy()),
      owner_pid(static_cast<long>(getpid())) {
  // The region's master is a thread of the team's own, so the caller returns to Python at once;
  // its team is the workers, each serving until the process ends.
  host = std::thread([this] {
#pragma omp parallel num_threads(this->workers)
    serve(omp_get_thread_num());
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
    done.notify_all();
  });
}

WorkerTeam* WorkerTeam::acquire() {
  WorkerTeam* team = the_team.load(std::memory_order_acquire);
  if (!team) {
    const int workers = omp_get_max_threads() - 1;
    if (workers < 1) return nullptr;
    std::lock_guard<std::mutex> lock(start_mutex);
    team = the_team.load(std::memory_order_acquire);
    if (!team) {
      // Never freed: the workers live as long as the process. At exit they are stopped and
      // their region left before the OpenMP runtime's own exit handlers run (registered
      // earlier, so they run later).
      team = new WorkerTeam(workers);
      the_team.store(team, std::memory_order_release);
      std::atexit([] { the_team.load()->stop(); });
    }
  }
  // A forked child has the record of the team but not its threads.
  if (static_cast<long>(getpid()) != team->owner_pid) return nullptr;
  bool expected = false;
  if (!team->in_use.compare_exchange_strong(expected, true, std::memory_order_acquire))
    return nullptr;
  return team;
}

// A worker that another process keeps off its core while it holds a chunk makes the caller
// wait up to a time slice at the end of a job. Where that wait is a sizeable part of the work
// in two jobs running (a machine with more runnable threads than cores), fewer workers are
// woken, down to none; then every eighth job tries one again. A single slow job is no such
// sign: on a quiet machine an interrupt or a page fault delays one now and then, and halving
// the team for it could leave short calls at half their speed-up until it had grown back. No
// result depends on who computes it.
int WorkerTeam::helpers_for(int wanted) {
  if (allowed == 0) {
    if (++alone_calls % 8 != 0) return 0;
    return 1;
  }
  return std::min(wanted, allowed);
}

void WorkerTeam::record(std::int64_t work_ns, std::int64_t wait_ns, std::int64_t chunk_ns) {
  // A wait of a chunk or two is the job's own ragged end, where every thread finishes the
  // chunk it holds.
  const bool slow = wait_ns > 4 * chunk_ns && wait_ns > work_ns / 16;
  if (slow && ++slow_jobs == 2) {
    allowed /= 2;
    slow_jobs = 0;
  } else if (!slow) {
    slow_jobs = 0;
    if (wait_ns <= 2 * chunk_ns) allowed = std::min(allowed + 1, workers);
  }
}

void WorkerTeam::open(Work w, void* c, int h) {
  work = w;
  context = c;
  helpers.store(std::min(h, workers), std::memory_order_relaxed);
  open_job.store(true, std::memory_order_seq_cst);
  bool sleeping;
  {
    std::lock_guard<std::mutex> lock(mutex);
    generation.fetch_add(1, std::memory_order_release);
    sleeping = sleepers.load(std::memory_order_relaxed) > 0;
  }
  if (sleeping) wake.notify_all();
}

// A hint, so it never waits for the mutex, which waking workers take one after another: a
// worker that misses it is woken by the job's open().
void WorkerTeam::stir() {
  WorkerTeam* team = the_team.load(std::memory_order_acquire);
  if (!team || team->spin_ns == 0 || static_cast<long>(getpid()) != team->owner_pid) return;
  team->stirs.fetch_add(1, std::memory_order_relaxed);
  if (team->sleepers.load(std::memory_order_relaxed) > 0) team->wake.notify_all();
}

void WorkerTeam::close() { open_job.store(false, std::memory_order_seq_cst); }

void WorkerTeam::serve(int index) {
  std::uint64_t seen = 0;
  std::uint64_t stirs_seen = stirs.load(std::memory_order_relaxed);
  for (;;) {
    std::uint64_t g;
    // Spin, then sleep; a stir restarts the spin, longer, also from sleep.
    while ((g = generation.load(std::memory_order_acquire)) == seen) {
      if (spin_ns != 0) {
        std::int64_t until = now_ns() + spin_ns;
        for (int i = 0; (g = generation.load(std::memory_order_acquire)) == seen; ++i) {
          cpu_relax();
          if (spin_ns == spin_for_ever || i % 64 != 63) continue;
          const std::uint64_t s = stirs.load(std::memory_order_relaxed);
          if (s != stirs_seen) {
            stirs_seen = s;
            until = now_ns() + std::max(spin_ns, stirred_spin_ns);
          } else if (now_ns() > until) {
            break;
          }
        }
        if (g != seen) break;
      }
      std::unique_lock<std::mutex> lock(mutex);
      sleepers.fetch_add(1, std::memory_order_relaxed);
      wake.wait(lock, [&] {
        return (g = generation.load(std::memory_order_acquire)) != seen ||
               stirs.load(std::memory_order_relaxed) != stirs_seen;
      });
      sleepers.fetch_sub(1, std::memory_order_relaxed);
    }
    seen = g;
    if (stopping.load(std::memory_order_acquire)) return;
    // Inside the job chunk by chunk, not between chunks: a worker preempted there holds no
    // chunk, and the caller does not wait for it. Counted inside before looking at the job, so
    // that a close either sees this worker or is seen by it (both sequentially consistent).
    for (bool more = true; more;) {
      inside.fetch_add(1, std::memory_order_seq_cst);
      more = open_job.load(std::memory_order_seq_cst) &&
             index < helpers.load(std::memory_order_relaxed) && work(context);
      inside.fetch_sub(1, std::memory_order_seq_cst);
    }
  }
}

void WorkerTeam::stop() {
  if (static_cast<long>(getpid()) != owner_pid) return;
  std::unique_lock<std::mutex> lock(mutex);
  stopping.store(true, std::memory_order_release);
  generation.fetch_add(1, std::memory_order_release);
  wake.notify_all();
  // A worker inside a job (only if exit came from another thread mid-call) is not waited for.
  if (done.wait_for(lock, std::chrono::seconds(1), [&] { return finished; })) {
    lock.unlock();
    host.join();
  } else {
    host.detach();
  }
}
