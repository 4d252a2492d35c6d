// The worker pool: every job runs once, on a helper or in the thread that
// waits for it, and its failure reaches that thread.
#include "engine/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

TEST(WorkerPool, EveryJobRunsOnceAndItsFailureReachesTheWaiter) {
  for (unsigned workers : {1u, 4u}) {
    SCOPED_TRACE(workers);
    WorkerPool pool(workers);
    std::vector<int> runs(200, 0);
    std::vector<WorkerPool::Ticket> jobs;
    for (std::size_t i = 0; i < runs.size(); ++i)
      jobs.push_back(pool.submit([&runs, i] {
        ++runs[i];
        if (i % 50 == 7) throw std::runtime_error("job " + std::to_string(i));
      }));
    std::vector<std::string> failures;
    for (const auto& job : jobs) {
      try {
        pool.wait(job);
      } catch (const std::runtime_error& e) {
        failures.push_back(e.what());
      }
      EXPECT_TRUE(pool.done(job));
    }
    EXPECT_EQ(failures, (std::vector<std::string>{"job 7", "job 57", "job 107", "job 157"}));
    EXPECT_EQ(runs, std::vector<int>(runs.size(), 1));
  }
}

TEST(WorkerPool, JobsNotStartedAtTheEndAreDropped) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool(1);
    for (int i = 0; i < 3; ++i) pool.submit([&ran] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
