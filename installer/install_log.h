// The installer's append-only text logs.
#pragma once

#include <cstdarg>
#include <cstdio>

namespace pellmark {

// One C file opened in append mode and never closed; a log whose file could
// not be opened writes nothing.
class InstallLog {
 public:
  explicit InstallLog(const char* fileName) : file_(std::fopen(fileName, "a")) {}
  InstallLog(const InstallLog&) = delete;
  InstallLog& operator=(const InstallLog&) = delete;

  void write(const char* format, std::va_list args);

 private:
  std::FILE* file_;
};

// One line: "WARNING : <local time>: <message>", flushed. Nothing happens
// when `log` is null.
void WriteLog(InstallLog* log, const char* format, ...) __attribute__((format(printf, 2, 3)));

// "tolvex-driver-install_details.log" in the current directory, written by
// the install, verify and removal steps.
extern InstallLog* detailsLog;

}  // namespace pellmark
