#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// A team of OpenMP threads started once per process and kept, which helps a calling thread with
// the job it publishes. A team opened per call joins at the end of its region: there the caller
// waits for every thread, also for one whose core another process keeps busy, which arrives a
// time slice later (milliseconds) with nothing left to do. Here the caller does the job itself
// and the workers join it as they wake; closing the job waits only for the workers inside it,
// who are running (they hold a core), never for one that has not woken yet: that one finds the
// job closed and goes back to sleep.
//
// The workers are the team of one OpenMP region, entered by a thread of the team's own and left
// only at process exit. Between jobs they spin briefly (as OMP_WAIT_POLICY asks: not at all if
// passive) and then sleep on a condition variable.
//
// One job at a time: a caller that finds the team in use (a second caller, a nested loop) runs
// its job alone. Not for forked children, where the team's threads do not exist.
class WorkerTeam {
 public:
  // Claims and runs one chunk of the job; false once there is none to run.
  using Work = bool (*)(void* context);

  // The process's team, started on first use with omp_get_max_threads() - 1 workers; null if
  // that is none or if the team is in use. The caller then owns the team until release().
  static WorkerTeam* acquire();

  // Said by a call that will open a job after some set-up of its own (Python's part of it, the
  // output): the workers, spinning or asleep, spin on until the job comes, rather than fall
  // asleep meanwhile and wake late into it. Nothing if the process has no team yet or its
  // workers do not spin (OMP_WAIT_POLICY=passive).
  static void stir();

  // Workers in the team (the size it was started with).
  int size() const { return workers; }

  // How many of `wanted` helpers the next job gets, from the waits of the jobs before it; 0:
  // run it alone.
  int helpers_for(int wanted);
  // What the last job cost the caller: the time to its last chunk, its wait for the workers
  // after that, and the time a chunk took on the average.
  void record(std::int64_t work_ns, std::int64_t wait_ns, std::int64_t chunk_ns);

  // Publishes work(context) to the first `helpers` workers, and wakes those that sleep.
  void open(Work work, void* context, int helpers);
  // No worker joins the job any more; returns at once.
  void close();
  // True once no worker is inside the closed job: its context may then go.
  bool idle() const { return inside.load(std::memory_order_seq_cst) == 0; }
  // The caller gives the team up, after close() and idle().
  void release() { in_use.store(false, std::memory_order_release); }

  WorkerTeam(const WorkerTeam&) = delete;
  WorkerTeam& operator=(const WorkerTeam&) = delete;

 private:
  explicit WorkerTeam(int workers);
  void serve(int index);
  void stop();

  const int workers;
  std::atomic<bool> in_use{false};
  // Owned by the caller that holds the team.
  int allowed;
  int alone_calls = 0;
  int slow_jobs = 0;  // slow jobs in a row

  // The job, valid while `open` (written before it is set, read after it is seen).
  Work work = nullptr;
  void* context = nullptr;
  std::atomic<int> helpers{0};
  std::atomic<bool> open_job{false};
  std::atomic<int> inside{0};

  // Each job (and the stop) moves the generation on; a worker waits for a new one.
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint64_t> stirs{0};
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::condition_variable wake;
  std::atomic<int> sleepers{0};  // changed under mutex
  std::int64_t spin_ns;

  std::thread host;
  std::condition_variable done;
  bool finished = false;  // guarded by mutex
  long owner_pid;
};
