#include "imagestore/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace zk::imagestore {
namespace {

std::atomic<unsigned> g_setting{0};
constexpr unsigned kMostThreads = 256;
// How long an idle worker watches the queue before it sleeps, and a waiting thread its job: about
// the time the caller takes to gather the next job's input.
constexpr auto kWatchTime = std::chrono::microseconds(200);

}  // namespace

unsigned ImageStoreThreads() {
  unsigned n = g_setting.load();
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  if (const char* text = std::getenv("ZK_THREADS")) {
    char* end = nullptr;
    const unsigned long bound = std::strtoul(text, &end, 10);
    if (end != text && *end == 0 && bound > 0) n = std::min<unsigned long>(n, bound);
  }
  return std::clamp(n, 1u, kMostThreads);
}

void SetImageStoreThreads(unsigned threads) { g_setting.store(std::min(threads, kMostThreads)); }

bool PoolJob::Done() const { return finished_.load(std::memory_order_acquire); }

WorkerPool::WorkerPool(unsigned threads) : threads_(std::max(1u, threads)) {
  for (unsigned i = 1; i < threads_; ++i) workers_.emplace_back([this] { Loop(); });
}

WorkerPool::~WorkerPool() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Jobs still queued run here: their owners may wait for them.
    while (!queue_.empty()) {
      PoolJob* job = queue_.front();
      queue_.pop_front();
      RunLocked(lock, job);
    }
    stopping_ = true;
  }
  work_.notify_all();
  for (auto& t : workers_) t.join();
}

void WorkerPool::Submit(PoolJob* job, std::function<void()> work, Urgency urgency) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job->work_ = std::move(work);
    job->pool_ = this;
    job->done_ = false;
    job->finished_.store(false, std::memory_order_release);
    job->begun_.store(false, std::memory_order_release);
    job->queued_ = true;
    job->running_ = false;
    if (urgency == Urgency::Urgent) queue_.push_front(job);
    else queue_.push_back(job);
    queued_.store(queue_.size(), std::memory_order_release);
    const unsigned watching = watching_.load(std::memory_order_acquire);
    if (urgency == Urgency::Lazy) wake = sleeping_ > 0 && watching == 0 && running_ == 0;
    else wake = sleeping_ > 0 && queue_.size() > watching;
  }
  if (wake) work_.notify_one();
}

void WorkerPool::RunLocked(std::unique_lock<std::mutex>& lock, PoolJob* job) {
  job->queued_ = false;
  job->running_ = true;
  job->begun_.store(true, std::memory_order_release);
  std::function<void()> work = std::move(job->work_);
  lock.unlock();
  work();
  lock.lock();
  job->running_ = false;
  job->done_ = true;
  job->finished_.store(true, std::memory_order_release);
  if (waiting_ > 0) finished_.notify_all();
}

void WorkerPool::Loop() {
  pthread_setname_np(pthread_self(), "zk-worker");
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (queue_.empty() && !stopping_) {
      lock.unlock();
      watching_.fetch_add(1, std::memory_order_acq_rel);
      WatchFor(kWatchTime, [this] { return queued_.load(std::memory_order_acquire) > 0; });
      watching_.fetch_sub(1, std::memory_order_acq_rel);
      lock.lock();
      while (queue_.empty() && !stopping_) {
        ++sleeping_;
        work_.wait(lock);
        --sleeping_;
      }
    }
    if (queue_.empty()) return;
    PoolJob* job = queue_.front();
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_release);
    ++running_;
    RunLocked(lock, job);
    --running_;
  }
}

void WorkerPool::Wait(PoolJob* job) {
  if (job->finished_.load(std::memory_order_acquire)) return;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!job->done_) {
    if (job->queued_) {
      // The job itself first: nothing is gained by running later ones before it.
      queue_.erase(std::find(queue_.begin(), queue_.end(), job));
      queued_.store(queue_.size(), std::memory_order_release);
      RunLocked(lock, job);
      continue;
    }
    if (!queue_.empty() && threads_ == 1) {
      PoolJob* other = queue_.front();
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_release);
      RunLocked(lock, other);
      continue;
    }
    // The job is running on a worker: it is watched a while before this thread sleeps.
    lock.unlock();
    const bool done = WatchFor(kWatchTime, [job] { return job->finished_.load(std::memory_order_acquire); });
    lock.lock();
    // The job may have finished between the watch and the lock: seen under the lock, it is never
    // waited for without a wake-up to come.
    if (done || job->done_) continue;
    ++waiting_;
    finished_.wait(lock);
    --waiting_;
  }
}

bool WorkerPool::Cancel(PoolJob* job) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!job->queued_) return false;
  queue_.erase(std::find(queue_.begin(), queue_.end(), job));
  queued_.store(queue_.size(), std::memory_order_release);
  job->queued_ = false;
  job->done_ = true;
  job->finished_.store(true, std::memory_order_release);
  job->work_ = nullptr;
  return true;
}

}  // namespace zk::imagestore
