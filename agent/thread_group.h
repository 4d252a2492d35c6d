// The threads of one owner: each runs its body to the end; finished threads
// are joined while the owner goes on, and joinAll waits for the rest. Used
// by the owning thread only.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <thread>

class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() { joinAll(); }

  // Reaps, then runs `body` on a new thread; raises when none can be created.
  void start(std::function<void()> body);
  // Joins the threads whose body has returned.
  void reap();
  // Joins every thread still held.
  void joinAll();
  // The threads held: running ones and finished ones not yet reaped.
  std::size_t size() const { return members_.size(); }

 private:
  struct Member {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  std::list<Member> members_;
};
