#include "engine/worker_pool.h"

WorkerPool::WorkerPool(unsigned workers) {
  // A helper that cannot be had leaves the work to fewer workers.
  try {
    for (unsigned i = 1; i < workers; ++i) helpers.emplace_back([this] { helperBody(); });
  } catch (...) {
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  queued.notify_all();
  for (auto& helper : helpers) {
    try {
      if (helper.joinable()) helper.join();
    } catch (...) {
    }
  }
}

WorkerPool::Ticket WorkerPool::submit(std::function<void()> work) {
  Ticket job(new Job(std::move(work)));
  {
    std::lock_guard<std::mutex> lock(mutex);
    queue.push_back(job);
  }
  queued.notify_one();
  return job;
}

bool WorkerPool::done(const Ticket& job) {
  std::lock_guard<std::mutex> lock(mutex);
  return job->state == Job::State::ended;
}

void WorkerPool::wait(const Ticket& job) {
  std::unique_lock<std::mutex> lock(mutex);
  if (job->state == Job::State::queued) {
    // Left in the queue: the helpers pass over a job that is not queued.
    job->state = Job::State::running;
    lock.unlock();
    run(*job);
    lock.lock();
  }
  ended.wait(lock, [&job] { return job->state == Job::State::ended; });
  if (job->error) std::rethrow_exception(job->error);
}

void WorkerPool::run(Job& job) noexcept {
  try {
    job.work();
  } catch (...) {
    job.error = std::current_exception();
  }
  job.work = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex);
    job.state = Job::State::ended;
  }
  ended.notify_all();
}

void WorkerPool::helperBody() noexcept {
  try {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      queued.wait(lock, [this] { return stopping || !queue.empty(); });
      if (stopping) return;
      const Ticket job = std::move(queue.front());
      queue.pop_front();
      if (job->state != Job::State::queued) continue;
      job->state = Job::State::running;
      lock.unlock();
      run(*job);
      lock.lock();
    }
  } catch (...) {
    // A helper that cannot go on leaves its jobs to the waiting thread.
  }
}
