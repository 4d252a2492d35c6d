// The process-wide count of running backup requests, with a condition that
// wakes its waiters on every change (backup requests and the status port).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

class BackupActivity {
 public:
  static constexpr std::chrono::seconds changeWait{1};

  // The one instance, made on first use and never destroyed.
  static BackupActivity& instance();

  BackupActivity(const BackupActivity&) = delete;
  BackupActivity& operator=(const BackupActivity&) = delete;

  void begin();
  void end();
  bool isActive();
  // Waits once for a change, at most `wait`; then whether a backup runs.
  bool waitForChange(std::chrono::milliseconds wait = changeWait);

 private:
  BackupActivity() = default;
  void add(int delta);

  int count = 0;
  std::condition_variable changed;
};

