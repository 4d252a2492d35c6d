/*
 * Appends timestamped lines to the installer's log files. WriteLog forwards its arguments to
 * InstallLog::write, which drops them when the file never opened. detailsLog points at a log
 * opened during static initialisation.
 */
#include "installer/install_log.h"

#include <ctime>

namespace pellmark {

namespace {
InstallLog detailsLogFile("tolvex-driver-install_details.log");
}

InstallLog* detailsLog = &detailsLogFile;

void InstallLog::write(const char* format, std::va_list args) {
  if (!file_) return;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%m/%d/%Y %H:%M:%S", &local);
  std::fprintf(file_, "WARNING : %s: ", stamp);
  std::vfprintf(file_, format, args);
  std::fputc('\n', file_);
  // Flushing each line keeps it on disk even if the process ends right after.
  std::fflush(file_);
}

void WriteLog(InstallLog* log, const char* format, ...) {
  if (!log) return;
  std::va_list args;
  va_start(args, format);
  log->write(format, args);
  va_end(args);
}

}  // namespace pellmark
