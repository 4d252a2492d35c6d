/*
 * Implements the logger. A LogStream collects one line and, when destroyed, writes it under
 * logWriteMutex to standard output, the event log and the file as the thread's gate allows, then
 * to the thread's NetLogger whatever the gate decided. Logger is a singleton that is never freed;
 * its system and file sinks are swapped under loggerMutex, while the NetLogger and the gate are
 * thread-local. NetLogger frames each record as a big-endian code and length followed by the text.
 */
#include "winutil/logger.h"

#include <algorithm>
#include <ctime>
#include <iomanip>
#include <iostream>

namespace winutil {

namespace {

// Guards only the singleton pointer and the two installed sinks; writing a line uses
// logWriteMutex, so installing a sink does not wait for a line being written.
std::mutex loggerMutex;

// The calling thread's NetLogger; released when the thread ends.
thread_local std::shared_ptr<NetLogger> threadNetLogger;
// The calling thread's gate for the other sinks.
thread_local std::shared_ptr<LineGate> threadLineGate;

// Local time as "2010-Nov-17 14:05:09", independent of the process locale.
std::string timeStamp() {
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's tm rather than a shared static one.
  localtime_r(&now, &tm);
  std::ostringstream out;
  // For 17 Nov 2010 14:05:09, tm_year 110 + 1900 gives 2010, tm_mon 10 picks "Nov", and setw(2)
  // pads 9 seconds to "09"; setfill persists, but setw must be repeated for each field.
  out << std::setfill('0') << std::setw(4) << tm.tm_year + 1900 << '-' << months[tm.tm_mon] << '-'
      << std::setw(2) << tm.tm_mday << ' ' << std::setw(2) << tm.tm_hour << ':' << std::setw(2)
      << tm.tm_min << ':' << std::setw(2) << tm.tm_sec;
  return out.str();
}

}  // namespace

const char* levelName(unsigned level) {
  switch (level) {
    case ERROR: return "ERROR";
    case WARN: return "WARN";
    case INFO: return "INFO";
    case DEBUG: return "DEBUG";
    default: return "UNKNOWN";
  }
}

std::mutex& logWriteMutex() {
  // A function-local static is built on first use, so the mutex exists whenever the first line is
  // logged.
  static std::mutex mutex;
  return mutex;
}

// ---- LogStream

LogStream::LogStream(unsigned level, SystemLogger* systemLogger,
                     std::shared_ptr<NetLogger> netLogger, std::shared_ptr<FileLogger> fileLogger,
                     std::shared_ptr<LineGate> gate, bool own)
    : level_(level),
      systemLogger_(systemLogger),
      netLogger_(std::move(netLogger)),
      fileLogger_(std::move(fileLogger)),
      gate_(std::move(gate)),
      own_(own) {}

// Moving text_ leaves the source with no text, so the destructor of the moved-from stream emits
// nothing; openStream returns streams by value.
LogStream::LogStream(LogStream&& other) noexcept
    : text_(std::move(other.text_)),
      level_(other.level_),
      systemLogger_(other.systemLogger_),
      netLogger_(std::move(other.netLogger_)),
      fileLogger_(std::move(other.fileLogger_)),
      gate_(std::move(other.gate_)),
      own_(other.own_) {}

LogStream::~LogStream() {
  try {
    emit();
  } catch (...) {
    // A failing sink loses the line for itself and the sinks after it.
  }
}

std::ostringstream& LogStream::stream() {
  // The buffer is made on the first <<, so a stream that received nothing emits nothing.
  if (!text_) text_ = std::make_unique<std::ostringstream>();
  return *text_;
}

void LogStream::emit() {
  if (!text_) return;
  // Taking text_ out first makes any later emit a no-op.
  const std::unique_ptr<std::ostringstream> text = std::move(text_);
  const std::string body = text->str();

  std::lock_guard<std::mutex> lock(logWriteMutex());
  // The gate may change only this copy: the console, event log and file get the gated text, and
  // the NetLogger below still gets the original body.
  std::string written = body;
  if (!gate_ || gate_->admit(level_, own_, written)) {
    std::ostringstream line;
    // setw(5) right-aligns the level, so " WARN" and " INFO" line up with "ERROR".
    line << timeStamp() << ' ' << std::setw(5) << levelName(level_) << ' ' << written;
    std::cout << line.str() << std::endl;
    // A console that cannot take the line loses it; later lines are tried again.
    if (!std::cout) std::cout.clear();
    if (systemLogger_) systemLogger_->log(level_, written);
    if (fileLogger_) fileLogger_->log(level_, line.str());
  }
  // This runs even when the gate refused the line.
  if (netLogger_) netLogger_->log(level_, body);
}

// ---- Logger

Logger* Logger::instance() {
  static Logger* logger = nullptr;
  std::lock_guard<std::mutex> lock(loggerMutex);
  if (!logger) logger = new Logger();  // never destroyed: logging works until exit
  return logger;
}

// The sinks are read under loggerMutex: the file sink is installed by the
// start-up while the service's control handler may already be logging.
LogStream Logger::openStream(unsigned level, bool own) {
  SystemLogger* systemLogger;
  std::shared_ptr<FileLogger> fileLogger;
  {
    std::lock_guard<std::mutex> lock(loggerMutex);
    systemLogger = systemLogger_.get();
    fileLogger = fileLogger_;
  }
  // The gate and the NetLogger are the creating thread's, so the stream keeps them wherever it is
  // destroyed.
  return LogStream(level, systemLogger, getNetLogger(), std::move(fileLogger), threadLineGate, own);
}

std::shared_ptr<NetLogger> Logger::getNetLogger() { return threadNetLogger; }

void Logger::setNetLogger(std::shared_ptr<NetLogger> netLogger) {
  // Only the calling thread's slot changes; other threads keep their own NetLogger, or none.
  threadNetLogger = std::move(netLogger);
}

void Logger::setLineGate(std::shared_ptr<LineGate> gate) { threadLineGate = std::move(gate); }

void Logger::setFileLogger(std::shared_ptr<FileLogger> fileLogger) {
  std::lock_guard<std::mutex> lock(loggerMutex);
  // The old sink moves into the parameter and is released after the lock; streams already open
  // hold their own pointer and go on writing to it.
  fileLogger_.swap(fileLogger);
}

void Logger::setSystemLogger(std::unique_ptr<SystemLogger> systemLogger) {
  std::lock_guard<std::mutex> lock(loggerMutex);
  systemLogger_.swap(systemLogger);
}

// ---- NetLogger

namespace {
// Record codes of the server protocol.
constexpr std::uint32_t logErrorCode = 0xE1E7EFEE;
constexpr std::uint32_t logWarnCode = 0xE1E7EFEF;
constexpr std::uint32_t logInfoCode = 0xE1E7EFF0;

// Most significant byte first: 0x01020304 becomes 01 02 03 04. The return value is the position
// after the fourth byte, so calls can be chained.
std::uint8_t* putBigEndian32(std::uint8_t* at, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) *at++ = static_cast<std::uint8_t>(value >> shift);
  return at;
}
}  // namespace

void NetLogger::log(unsigned level, const std::string& text) {
  if (level == DEBUG) return;
  // Takes no lock: LogStream::emit calls it while holding logWriteMutex, which is not recursive.
  append(withholding_ ? withheld_ : data_, level, text);
}

void NetLogger::withhold() {
  std::lock_guard<std::mutex> lock(logWriteMutex());
  withholding_ = true;
}

bool NetLogger::withholding() const {
  std::lock_guard<std::mutex> lock(logWriteMutex());
  return withholding_;
}

void NetLogger::proven() {
  std::lock_guard<std::mutex> lock(logWriteMutex());
  withholding_ = false;
  if (withheld_.empty()) return;
  reserveFor(data_, data_.size() + withheld_.size());
  data_.insert(data_.end(), withheld_.begin(), withheld_.end());
  // Swapping with an empty vector frees the withheld storage, which clear() would keep, so held()
  // drops.
  std::vector<std::uint8_t>().swap(withheld_);
}

void NetLogger::show(unsigned level, const std::string& text) {
  std::lock_guard<std::mutex> lock(logWriteMutex());
  append(data_, level, text);
}

void NetLogger::append(std::vector<std::uint8_t>& to, unsigned level, const std::string& text) {
  const std::uint32_t code =
      level == WARN ? logWarnCode : level == INFO ? logInfoCode : logErrorCode;
  const std::size_t recordLength = 8 + text.size();
  const std::size_t used = data_.size() + withheld_.size();
  // The capacity covers both buffers together. With the default 307200 and 307190 bytes used, a
  // 3-byte text (11-byte record) is dropped while a 2-byte one fits. Every append passes this
  // check, so used never exceeds capacity_ and the subtraction cannot wrap.
  if (text.size() > UINT32_MAX || recordLength > capacity_ - used) return;
  reserveFor(to, to.size() + recordLength);
  std::uint8_t head[8];
  putBigEndian32(putBigEndian32(head, code), static_cast<std::uint32_t>(text.size()));
  to.insert(to.end(), head, head + sizeof head);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  to.insert(to.end(), bytes, bytes + text.size());
}

void NetLogger::reserveFor(std::vector<std::uint8_t>& to, std::size_t needed) {
  constexpr std::size_t firstStorage = 256;
  if (needed <= to.capacity()) return;
  // An empty vector needing 20 bytes asks for 256; one holding 256 that needs 300 asks for 512.
  // The request is capped at capacity_, which append has already checked covers the need.
  to.reserve(std::min(capacity_, std::max({needed, 2 * to.capacity(), firstStorage})));
}

std::string NetLogger::takePending() {
  std::lock_guard<std::mutex> lock(logWriteMutex());
  // An empty queue gives an empty string and leaves the storage as it is.
  if (data_.empty()) return {};
  std::string copy(reinterpret_cast<const char*>(data_.data()), data_.size());
  clear();
  return copy;
}

}  // namespace winutil
