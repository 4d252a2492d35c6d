#include <filesystem>

#include "platform/files.h"
#include "platform/platform.h"
#include "winutil/agent_options.h"
#include "winutil/logger.h"

namespace winutil {

namespace {

std::filesystem::path nativePath(const std::string& path) {
  return platform::files().hostPath(path);
}

constexpr std::ios::openmode appendMode = std::ios::out | std::ios::app | std::ios::ate;
constexpr std::ios::openmode truncateMode = std::ios::out | std::ios::trunc;

}  // namespace

std::string logFilePath(int n) {
  const std::string name = n > 0 ? "kestrad." + std::to_string(n) + ".log" : "kestrad.log";
  return joinPath(theAgentOptions->getLogDir(), name);
}

FileLogger::FileLogger(std::string path) : path_(std::move(path)) {
  out_.open(nativePath(path_), appendMode);
  if (!out_.is_open()) Logger::instance()->log(WARN) << "Failed to open log file: " << path_;
}

void FileLogger::log(unsigned /*level*/, const std::string& line) {
  const std::streamoff position = out_.tellp();
  if (position >= 0) {
    const std::uint64_t end = static_cast<std::uint64_t>(position) + line.size();
    if (end > rotationLimit_) {
      if (rotate())
        rotationLimit_ = rotationThreshold;
      else
        while (rotationLimit_ < end) rotationLimit_ += rotationThreshold;
    }
  }
  out_ << line << '\n';
  out_.flush();
}

// kestrad.10.log is removed, each other file moves up by one, and the sink
// starts a new, empty file. When a rename or removal fails, the shifting
// stops there and the sink goes on appending to the current file.
bool FileLogger::rotate() {
  out_.close();
  try {
    for (int n = olderFiles; n >= 0; --n) {
      const std::filesystem::path file = nativePath(logFilePath(n));
      if (!std::filesystem::exists(file)) continue;
      if (n == olderFiles)
        std::filesystem::remove(file);
      else
        std::filesystem::rename(file, nativePath(logFilePath(n + 1)));
    }
  } catch (const std::filesystem::filesystem_error&) {
    out_.open(nativePath(path_), appendMode);
    return false;
  }
  out_.open(nativePath(path_), truncateMode);
  return true;
}

}  // namespace winutil
