// The agent's exception family and the helpers that build system-error texts.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

// Source location of a raising site: the function's full signature and line.
#define WINUTIL_LOCATION __PRETTY_FUNCTION__, __LINE__

namespace winutil {

class WinUtilException : public std::exception {
 public:
  explicit WinUtilException(std::string message, bool appendLastError = false)
      : message_(std::move(message)), appendLastError_(appendLastError) {}
  ~WinUtilException() override = default;
  const char* what() const noexcept override { return message_.c_str(); }

  // Appends " (" + funcsig + ":" + line + ")"; a line below 1 prints as "-".
  void setLocation(const std::string& funcsig, int line);
  bool appendLastError() const { return appendLastError_; }

 private:
  std::string message_;
  bool appendLastError_;
};

class AgentException : public WinUtilException {
 public:
  AgentException(const std::string& message, const std::string& funcsig, int line);

 protected:
  // For subclasses whose text carries no location suffix.
  explicit AgentException(std::string message) : WinUtilException(std::move(message)) {}
};

class DiskException : public WinUtilException {
 public:
  DiskException(const std::string& message, bool appendLastError, const std::string& funcsig,
                int line);
};

class ShutdownException : public WinUtilException {
 public:
  ShutdownException() : WinUtilException("Service shutdown detected, shutting down..") {}
};

class VssException : public AgentException {
 public:
  explicit VssException(std::string message) : AgentException(std::move(message)) {}
};

// message + " (" + system-error suffix of `code`
std::string errorText(const std::string& message, std::uint32_t code);
// errorText with the calling thread's last error, read first.
std::string lastErrorText(const std::string& message);
// The system's text for `code` ("" when it has none).
std::string systemMessage(std::uint32_t code);

}  // namespace winutil

class AgentFileException : public winutil::AgentException {
 public:
  AgentFileException(const std::string& message, const std::string& file);
};

// Raises winutil::ShutdownException when the running flag is clear.
void checkShutdown();

// UTF-8 to UTF-16, the terminating NUL included in the result's length.
std::u16string UTF8ToUTF16(const std::string& text);
