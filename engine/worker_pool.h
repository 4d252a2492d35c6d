// A few helper threads that run the jobs a stage hands them. The stage
// thread is one of the workers: waiting for a job that no helper has started
// yet, it runs the job itself, so a pool of one worker has no helpers and
// runs every job in the waiting thread. Jobs are waited for in any order the
// caller likes; a caller that waits in the order it submitted gets its
// results in that order. Helpers start with the pool; at destruction the
// jobs that are running end, those not started are dropped, and the helpers
// are joined.
#pragma once

#include <boost/thread/thread.hpp>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class WorkerPool {
 public:
  class Job;
  using Ticket = std::shared_ptr<Job>;

  // `workers` counts the caller: workers - 1 helpers (fewer when a thread
  // cannot be had).
  explicit WorkerPool(unsigned workers);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  Ticket submit(std::function<void()> work);
  // Whether the job has ended.
  bool done(const Ticket& job);
  // Waits for the job to end, running it here if no helper has started it;
  // rethrows what the job raised.
  void wait(const Ticket& job);

 private:
  void helperBody() noexcept;
  // Runs a job this thread has claimed; the mutex is not held.
  void run(Job& job) noexcept;

  std::mutex mutex;
  std::condition_variable queued;
  std::condition_variable ended;
  std::deque<Ticket> queue;
  bool stopping = false;
  std::vector<boost::thread> helpers;
};

class WorkerPool::Job {
 private:
  friend class WorkerPool;
  enum class State { queued, running, ended };

  explicit Job(std::function<void()> work) : work(std::move(work)) {}

  std::function<void()> work;
  State state = State::queued;
  std::exception_ptr error;
};
