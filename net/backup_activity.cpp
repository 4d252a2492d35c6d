/*
 * Counts backups in progress across threads. begin and end adjust one count under a shared mutex
 * and wake every waiter. waitForChange blocks until a change or the timeout, then reports whether
 * any backup is active.
 */
#include "net/backup_activity.h"

namespace {

// Guards the instance's creation, its count and the waits on its condition.
std::mutex& backupActivityMutex() {
  // Allocated and never freed, so it stays usable during static destruction.
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

}  // namespace

BackupActivity& BackupActivity::instance() {
  std::lock_guard<std::mutex> lock(backupActivityMutex());
  static BackupActivity* theBackupActivity = new BackupActivity;
  return *theBackupActivity;
}

void BackupActivity::begin() { add(1); }

void BackupActivity::end() { add(-1); }

void BackupActivity::add(int delta) {
  std::lock_guard<std::mutex> lock(backupActivityMutex());
  count += delta;
  changed.notify_all();
}

bool BackupActivity::isActive() {
  std::lock_guard<std::mutex> lock(backupActivityMutex());
  return count > 0;
}

bool BackupActivity::waitForChange(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(backupActivityMutex());
  changed.wait_for(lock, wait);
  return count > 0;
}
