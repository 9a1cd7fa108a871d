#include "imagestore/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace zk::imagestore {
namespace {

std::atomic<unsigned> g_setting{0};
constexpr unsigned kMostThreads = 256;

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

bool PoolJob::Done() const {
  if (!pool_) return done_;
  std::lock_guard<std::mutex> lock(pool_->mutex_);
  return done_;
}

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

void WorkerPool::Submit(PoolJob* job, std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job->work_ = std::move(work);
    job->pool_ = this;
    job->done_ = false;
    job->queued_ = true;
    job->running_ = false;
    queue_.push_back(job);
  }
  work_.notify_one();
}

void WorkerPool::RunLocked(std::unique_lock<std::mutex>& lock, PoolJob* job) {
  job->queued_ = false;
  job->running_ = true;
  std::function<void()> work = std::move(job->work_);
  lock.unlock();
  work();
  lock.lock();
  job->running_ = false;
  job->done_ = true;
  finished_.notify_all();
}

void WorkerPool::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    PoolJob* job = queue_.front();
    queue_.pop_front();
    RunLocked(lock, job);
  }
}

void WorkerPool::Wait(PoolJob* job) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!job->done_) {
    if (job->queued_) {
      // The job itself first: nothing is gained by running later ones before it.
      queue_.erase(std::find(queue_.begin(), queue_.end(), job));
      RunLocked(lock, job);
      continue;
    }
    if (!queue_.empty() && threads_ == 1) {
      PoolJob* other = queue_.front();
      queue_.pop_front();
      RunLocked(lock, other);
      continue;
    }
    finished_.wait(lock);
  }
}

bool WorkerPool::Cancel(PoolJob* job) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!job->queued_) return false;
  queue_.erase(std::find(queue_.begin(), queue_.end(), job));
  job->queued_ = false;
  job->done_ = true;
  job->work_ = nullptr;
  return true;
}

}  // namespace zk::imagestore
