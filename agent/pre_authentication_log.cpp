#include "agent/pre_authentication_log.h"

#include "winutil/logger.h"

#include <cctype>

namespace {

const std::string closing = "Closing connection: ";
const std::string timedOutText = "Timed out while ";
const std::string closedTexts[] = {"Remote host unexpectedly closed connection", "Failed to receive data from remote host",
                                   "Failed to send data to remote host"};
const std::string rejecting = "Rejecting backup server (";
const std::string keyRefusedText = ") since its public key is not in our allow list";
const std::string addressRefusedText = ") since it is not in our allow list";

bool startsWith(const std::string& text, std::size_t at, const std::string& prefix) {
  return text.compare(at, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// "1" + one + ", from SOURCE", or the count + many + ", the latest from
// SOURCE"; the latest line's text follows in parentheses when `withText`.
RateLimitedLine::Summary summaryOf(std::string one, std::string many, bool withText = false) {
  return [one = std::move(one), many = std::move(many), withText](std::size_t count, const std::string& source,
                                                                  const std::string& text) {
    std::string line = count == 1 ? "1" + one + ", from " : std::to_string(count) + many + ", the latest from ";
    line += source;
    if (withText) line += " (" + text + ")";
    return line;
  };
}

const RateLimitedLine::Summary giveWaySummary =
    summaryOf(" connection waiting to authenticate gave its place to a newcomer in the last second",
              " connections waiting to authenticate gave their places to newcomers in the last second");

const RateLimitedLine::Summary otherSummary =
    summaryOf(" more line of a connection waiting to authenticate in the last second",
              " more lines of connections waiting to authenticate in the last second", true);

// The level and the text without the source and without digits, so that
// counts, times and addresses in a line make no new kind.
std::string otherKey(unsigned level, const std::string& text, const std::string& source) {
  std::string key = std::to_string(level) + ' ';
  for (std::size_t at = 0; at < text.size();) {
    if (!source.empty() && startsWith(text, at, source)) {
      at += source.size();
      continue;
    }
    if (!std::isdigit(static_cast<unsigned char>(text[at]))) key += text[at];
    ++at;
  }
  return key;
}

// Sends the lines of a connection thread through the log, with its source.
class Gate : public winutil::LineGate {
 public:
  Gate(PreAuthenticationLog& log, std::string source) : log(log), source(std::move(source)) {}
  bool admit(unsigned level, const std::string& text) override { return log.admit(level, text, source); }

 private:
  PreAuthenticationLog& log;
  const std::string source;
};

}  // namespace

PreAuthenticationLog::PreAuthenticationLog(Clock clock)
    : clock(clock),
      closed(summaryOf(" more connection waiting to authenticate was closed or reset by its peer in the last second",
                       " more connections waiting to authenticate were closed or reset by their peers in the last second"),
             clock),
      timedOut(summaryOf(" more connection waiting to authenticate timed out in the last second",
                         " more connections waiting to authenticate timed out in the last second"),
               clock),
      failed(summaryOf(" more connection waiting to authenticate was closed on an error in the last second",
                       " more connections waiting to authenticate were closed on errors in the last second", true),
             clock),
      keyRefused(summaryOf(" more backup server was rejected in the last second since its public key is not in our "
                           "allow list",
                           " more backup servers were rejected in the last second since their public keys are not in "
                           "our allow list"),
                 clock),
      addressRefused(summaryOf(" more backup server was rejected in the last second since it is not in our allow list",
                               " more backup servers were rejected in the last second since they are not in our "
                               "allow list"),
                     clock),
      givenWay(giveWaySummary, clock),
      overflow(otherSummary, clock) {}

PreAuthenticationLog& PreAuthenticationLog::instance() {
  static PreAuthenticationLog* log = new PreAuthenticationLog();  // never destroyed: threads log until exit
  return *log;
}

bool PreAuthenticationLog::admit(unsigned level, const std::string& text, const std::string& source) {
  return kindOf(level, text, source).admit(source, text);
}

void PreAuthenticationLog::gaveWay(const std::string& source) {
  if (givenWay.admit(source, {})) winutil::Logger::instance()->log(winutil::WARN) << giveWaySummary(1, source, {});
}

std::chrono::milliseconds PreAuthenticationLog::flush(std::chrono::milliseconds limit) {
  write([&limit](RateLimitedLine& kind) { return kind.due(limit); });
  return limit;
}

void PreAuthenticationLog::flushAll() {
  write([](RateLimitedLine& kind) { return kind.remaining(); });
}

// The lines are written once no lock of the log is held: a connection
// thread takes them while it writes its own line.
void PreAuthenticationLog::write(const std::function<std::optional<std::string>(RateLimitedLine&)>& take) {
  std::vector<std::string> lines;
  for (RateLimitedLine* kind : {&closed, &timedOut, &failed, &keyRefused, &addressRefused, &givenWay, &overflow})
    if (auto line = take(*kind)) lines.push_back(std::move(*line));
  {
    std::lock_guard<std::mutex> lock(othersMutex);
    for (const auto& kind : others)
      if (auto line = take(*kind)) lines.push_back(std::move(*line));
  }
  for (const std::string& line : lines) winutil::Logger::instance()->log(winutil::WARN) << line;
}

RateLimitedLine& PreAuthenticationLog::kindOf(unsigned level, const std::string& text, const std::string& source) {
  if (startsWith(text, 0, closing)) {
    if (startsWith(text, closing.size(), timedOutText)) return timedOut;
    for (const std::string& closedText : closedTexts)
      if (startsWith(text, closing.size(), closedText)) return closed;
    return failed;
  }
  if (startsWith(text, 0, rejecting)) {
    if (endsWith(text, keyRefusedText)) return keyRefused;
    if (endsWith(text, addressRefusedText)) return addressRefused;
  }
  std::string key = otherKey(level, text, source);
  std::lock_guard<std::mutex> lock(othersMutex);
  const auto found = otherKeys.find(key);
  if (found != otherKeys.end()) return *found->second;
  if (others.size() >= otherKinds) return overflow;
  others.push_back(std::make_unique<RateLimitedLine>(otherSummary, clock));
  otherKeys.emplace(std::move(key), others.back().get());
  return *others.back();
}

PreAuthenticationLog::Mark::Mark(PreAuthenticationLog& log, const std::string& source) {
  winutil::Logger::instance()->setLineGate(std::make_shared<Gate>(log, source));
}

void PreAuthenticationLog::proven() { winutil::Logger::instance()->setLineGate(nullptr); }
