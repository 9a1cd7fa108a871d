// Worker threads of the image store: frames are compressed, sealed, checked and decoded on them
// while the caller's thread reads its source and writes the frames in order.
//
// The number of threads is the machine's cores, or the count set by SetImageStoreThreads, and
// never more than ZK_THREADS when that is set. A pool of N threads runs N - 1 workers: the thread
// that waits for a job runs queued jobs itself meanwhile, so a pool of one thread runs every job
// on the caller's thread, in the order the jobs were queued.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zk::imagestore {

// The thread count that new pools get: the setting (0 = the machine's cores), bounded by ZK_THREADS.
unsigned ImageStoreThreads();
// 0 returns to the machine's cores.
void SetImageStoreThreads(unsigned threads);

class WorkerPool;

// Spins until ready() holds or `time` is over, and answers ready(): waking a sleeping thread costs
// more than the short jobs of the pool, so a thread that expects its condition soon watches it.
template <typename Ready>
bool WatchFor(std::chrono::microseconds time, Ready ready) {
  const auto until = std::chrono::steady_clock::now() + time;
  for (unsigned i = 1;; ++i) {
    if (ready()) return true;
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return ready();
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  }
}

// A piece of work; done once its function has run. A job is queued at most once at a time.
class PoolJob {
 public:
  PoolJob() = default;
  PoolJob(const PoolJob&) = delete;
  PoolJob& operator=(const PoolJob&) = delete;
  bool Done() const;
  // A thread runs it or has run it.
  bool Begun() const { return begun_.load(std::memory_order_acquire); }

 private:
  friend class WorkerPool;
  std::function<void()> work_;
  WorkerPool* pool_ = nullptr;
  bool queued_ = false, running_ = false, done_ = true;
  std::atomic<bool> finished_{true};  // done_, readable without the pool's lock
  std::atomic<bool> begun_{false};    // a thread has taken it
};

class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  unsigned Threads() const { return threads_; }
  // Normal: queued last, and a sleeping worker is woken when no awake one is free for it.
  // Urgent: queued first (its submitter waits for it soon). Lazy: queued last, and a worker is
  // woken only when none is awake; one that finishes its job takes it.
  enum class Urgency { Normal, Urgent, Lazy };
  void Submit(PoolJob* job, std::function<void()> work, Urgency urgency = Urgency::Normal);
  // Returns once the job has run; runs queued jobs on this thread meanwhile.
  void Wait(PoolJob* job);
  // Takes a job out of the queue that has not started; answers whether it was queued.
  bool Cancel(PoolJob* job);

 private:
  friend class PoolJob;
  void Loop();
  void RunLocked(std::unique_lock<std::mutex>& lock, PoolJob* job);

  unsigned threads_;
  mutable std::mutex mutex_;
  std::condition_variable work_, finished_;
  std::deque<PoolJob*> queue_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
  // Waking a sleeping thread costs more than a small job: an idle worker first watches the queue
  // for a while, and a thread is woken only when one sleeps and nobody watching takes the job.
  std::atomic<std::size_t> queued_{0};
  std::atomic<unsigned> watching_{0};
  unsigned sleeping_ = 0, waiting_ = 0, running_ = 0;
};

}  // namespace zk::imagestore
