/*
 * Keeps each thread with a shared done flag that its body sets on return, so reap joins only
 * finished threads and never blocks on running ones.
 */
#include "agent/thread_group.h"

void ThreadGroup::start(std::function<void()> body) {
  reap();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([done, body = std::move(body)] {
    body();
    done->store(true);
  });
  members_.push_back(Member{std::move(done), std::move(thread)});
}

void ThreadGroup::reap() {
  for (auto it = members_.begin(); it != members_.end();) {
    if (!it->done->load()) {
      ++it;
      continue;
    }
    it->thread.join();
    it = members_.erase(it);
  }
}

void ThreadGroup::joinAll() {
  for (Member& member : members_) member.thread.join();
  members_.clear();
}
