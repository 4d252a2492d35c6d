// The control channel between the service controller (kmachine svc) and a
// service process: one text line per message.
//   controller -> service: "START <name> <args...>", "CONTROL <n>"
//   service -> controller: "STATUS <type> <state> <accepted> <exit> <service exit> <checkpoint> <wait hint>",
//                          "REPORT-FAILED <code>" (a report that failed on the service's side)
// Arguments are escaped so that they hold no blank: %XX for '%', blanks and control characters.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/service.h"

namespace platform::channel {

// The environment variable that names the service's end of the channel.
constexpr const char* kEnvironmentVariable = "KESTRAD_SERVICE_CHANNEL";

std::string startLine(const std::vector<std::string>& args);
std::string controlLine(std::uint32_t control);
std::string statusLine(const ServiceStatus& status);
std::string reportFailedLine(Code code);

// A line split into its verb and its (unescaped) words.
struct Message {
  std::string verb;
  std::vector<std::string> words;
};
Message parse(const std::string& line);
std::optional<ServiceStatus> statusOf(const Message& m);
std::optional<std::uint32_t> numberOf(const Message& m, std::size_t index = 0);

// Reads lines from a descriptor, waiting at most `waitMs` per call.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  enum class Outcome { Line, Timeout, Closed };
  Outcome next(std::string& line, int waitMs);

 private:
  int fd_;
  std::string buffer_;
};

// Writes all of `text`; false on a failure (errno kept).
bool writeAll(int fd, const std::string& text);

}  // namespace platform::channel
