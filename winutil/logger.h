// The process-wide logger: one line per LogStream, written under one lock to
// standard output, the system event log, the rotating log file and, on the
// threads of a server connection, that connection's queue of log records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <ios>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace platform {
class EventSource;
}

namespace winutil {

enum LogLevel : unsigned { ERROR = 1, WARN = 2, INFO = 3, DEBUG = 4 };

// "ERROR", "WARN", "INFO", "DEBUG"; "UNKNOWN" for any other value.
const char* levelName(unsigned level);

// Held for the whole emission of a line, and by the message framing while it
// takes the records queued in a NetLogger.
std::mutex& logWriteMutex();

// The event-log sink.
class SystemLogger {
 public:
  explicit SystemLogger(std::string sourceName) : sourceName_(std::move(sourceName)) {}
  virtual ~SystemLogger() = default;
  virtual void log(unsigned level, const std::string& text) = 0;
  const std::string& sourceName() const { return sourceName_; }

 private:
  std::string sourceName_;
};

// Reports each line as an event of the source, and registers the source's
// values under the event-log key of the registry.
class WindowsSystemLogger : public SystemLogger {
 public:
  explicit WindowsSystemLogger(const std::string& sourceName);
  ~WindowsSystemLogger() override;
  void log(unsigned level, const std::string& text) override;

  static void registerEventSource(const std::string& sourceName, std::uint32_t categoryCount);

 private:
  std::unique_ptr<platform::EventSource> eventSource_;
};

// The log file, rotated at 1 MiB into ten numbered older files.
class FileLogger {
 public:
  static constexpr std::uint64_t rotationThreshold = 1048576;
  static constexpr int olderFiles = 10;

  explicit FileLogger(std::string path);
  void log(unsigned level, const std::string& line);

 private:
  // True when the rotation went through; the file is open again either way.
  bool rotate();

  std::string path_;
  std::ofstream out_;
  // The size a line may bring the file to; after a failed rotation it moves
  // up by the threshold, so the next try comes at the next crossing.
  std::uint64_t rotationLimit_ = rotationThreshold;
};

// "kestrad.log" (n = 0) or "kestrad.<n>.log" in the log directory of the
// agent's options.
std::string logFilePath(int n);

// A connection's queue of log records (code, length, text), sent to the server
// ahead of the next code the agent writes. It holds no storage until its first
// record, then grows with the records up to its capacity: a record that does
// not fit is dropped whole. Guarded by logWriteMutex().
// While the server has not proved its key the records are withheld: they
// wait apart, within the same capacity, and are queued once it has proved
// it; those still withheld when the NetLogger ends are never sent.
class NetLogger {
 public:
  static constexpr std::size_t connectionCapacity = 307200;

  explicit NetLogger(std::size_t capacity = connectionCapacity) : capacity_(capacity) {}
  NetLogger(const NetLogger&) = delete;
  NetLogger& operator=(const NetLogger&) = delete;

  // Queues one record, or withholds it; DEBUG lines are not queued.
  void log(unsigned level, const std::string& text);

  // From now on records are withheld until proven().
  void withhold();
  // Whether records are withheld now.
  bool withholding() const;
  // The server has proved its key: the withheld records are queued, and
  // later ones as they come.
  void proven();
  // Queues one record even while records are withheld: a fixed text that a
  // server which has not proved its key may see.
  void show(unsigned level, const std::string& text);

  // The bytes queued so far (not owned; valid until the next log or clear).
  std::pair<const std::uint8_t*, std::size_t> pending() const { return {data_.data(), data_.size()}; }
  // Empties the queue; its storage is kept for the next records.
  void clear() { data_.clear(); }
  // Copies and empties the queue under logWriteMutex().
  std::string takePending();

  // The most the queue holds.
  std::size_t capacity() const { return capacity_; }
  // The bytes of storage held now, for the queue and the withheld records.
  std::size_t held() const { return data_.capacity() + withheld_.capacity(); }

 private:
  // Appends one record to `to` when the queue and the withheld records
  // leave room for it.
  void append(std::vector<std::uint8_t>& to, unsigned level, const std::string& text);
  // Storage in `to` for `needed` bytes, grown by doubling up to the capacity.
  void reserveFor(std::vector<std::uint8_t>& to, std::size_t needed);

  std::vector<std::uint8_t> data_;
  std::vector<std::uint8_t> withheld_;
  bool withholding_ = false;
  std::size_t capacity_;
};

// Decides which lines of a thread reach standard output, the event log and
// the file, and how they read there; the thread's NetLogger still gets every
// line as it was logged.
class LineGate {
 public:
  virtual ~LineGate() = default;
  // Called once per line, under logWriteMutex(): true lets the line through,
  // as `text` then reads (the gate may add to it). `own`: the line is about
  // the agent itself, not about the connection of the thread (Logger::logOwn).
  virtual bool admit(unsigned level, bool own, std::string& text) = 0;
};

// One log line under construction; written when the stream is destroyed.
// The sinks, and the gate, are those installed when the stream was created.
class LogStream {
 public:
  LogStream(unsigned level, SystemLogger* systemLogger, std::shared_ptr<NetLogger> netLogger,
            std::shared_ptr<FileLogger> fileLogger, std::shared_ptr<LineGate> gate = nullptr,
            bool own = false);
  LogStream(LogStream&& other) noexcept;
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;
  LogStream& operator=(LogStream&&) = delete;
  ~LogStream();

  template <class T>
  LogStream& operator<<(const T& value) {
    stream() << value;
    return *this;
  }
  LogStream& operator<<(std::ostream& (*manip)(std::ostream&)) {
    manip(stream());
    return *this;
  }
  LogStream& operator<<(std::ios_base& (*manip)(std::ios_base&)) {
    manip(stream());
    return *this;
  }

 private:
  std::ostringstream& stream();
  void emit();

  std::unique_ptr<std::ostringstream> text_;
  unsigned level_;
  SystemLogger* systemLogger_;
  std::shared_ptr<NetLogger> netLogger_;
  std::shared_ptr<FileLogger> fileLogger_;
  std::shared_ptr<LineGate> gate_;
  bool own_;
};

class Logger {
 public:
  static Logger* instance();

  // Logger::instance()->log(winutil::INFO) << "text";
  LogStream log(unsigned level) { return openStream(level); }
  // A line about the agent itself, such as its own files, though a
  // connection's thread writes it: the thread's gate keeps it apart from the
  // connection's lines.
  LogStream logOwn(unsigned level) { return openStream(level, true); }
  LogStream openStream(unsigned level, bool own = false);

  // The calling thread's NetLogger (empty for threads that serve no connection).
  std::shared_ptr<NetLogger> getNetLogger();
  void setNetLogger(std::shared_ptr<NetLogger> netLogger);
  // The calling thread's gate (empty: every line goes to every sink).
  void setLineGate(std::shared_ptr<LineGate> gate);

  // Installed by the start-up; lines begun afterwards reach the new sink.
  void setFileLogger(std::shared_ptr<FileLogger> fileLogger);
  void setSystemLogger(std::unique_ptr<SystemLogger> systemLogger);

 private:
  Logger() = default;

  std::unique_ptr<SystemLogger> systemLogger_;
  std::shared_ptr<FileLogger> fileLogger_;
};

}  // namespace winutil
