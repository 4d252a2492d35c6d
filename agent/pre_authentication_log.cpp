/*
 * Decides for each line of a connection thread whether it is written now or only counted. It
 * routes the line to a named RateLimitedLine, a keyed LineKinds table, or RefusedProofs. A Mark
 * installs a Gate for its thread in the Logger. The Logger asks the Gate about each line, and the
 * Gate forwards the line to admit() or admitOwn() with the thread's source and, after keyAllowed,
 * its allow file. proven() removes the gate. Counted lines come out later as summaries through
 * flush() or flushAll(). Those summaries are gathered under each kind's lock and written after
 * every lock is let go.
 */
#include "agent/pre_authentication_log.h"

#include "net/file_util.h"
#include "winutil/logger.h"

#include <cctype>
#include <vector>

namespace {

const std::string closing = "Closing connection: ";
const std::string timedOutText = "Timed out while ";
// The peer-close texts that may follow the closing prefix; any other close counts as an error.
const std::string closedTexts[] = {"Remote host unexpectedly closed connection", "Failed to receive data from remote host",
                                   "Failed to send data to remote host"};
const std::string rejecting = "Rejecting backup server (";
const std::string keyRefusedText = ") since its public key is not in our allow list";
const std::string addressRefusedText = ") since it is not in our allow list";

bool startsWith(const std::string& text, std::size_t at, const std::string& prefix) {
  return text.compare(at, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
  // The size check comes first, so the unsigned offset cannot wrap below zero.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// "1" + one + ", from SOURCE", or the count + many + ", the latest from
// SOURCE"; the latest line's text follows in parentheses when `withText`.
RateLimitedLine::Summary summaryOf(std::string one, std::string many, bool withText = false) {
  return [one = std::move(one), many = std::move(many), withText](std::size_t count, const std::string& source,
                                                                  const std::string& text) {
    // Example: count 1 gives "1 more connection ... in the last second, from S"; count 3 gives "3
    // more connections ... in the last second, the latest from S".
    std::string line = count == 1 ? "1" + one + ", from " : std::to_string(count) + many + ", the latest from ";
    line += source;
    if (withText) line += " (" + text + ")";
    return line;
  };
}

// gaveWay() shares this summary and writes its count-1 form directly when a give-way line is
// admitted whole.
const RateLimitedLine::Summary giveWaySummary =
    summaryOf(" connection waiting to authenticate gave its place to a newcomer in the last second",
              " connections waiting to authenticate gave their places to newcomers in the last second");

// The agent's own lines name no source.
std::string ownSummary(std::size_t count, const std::string&, const std::string& text) {
  if (count == 1) return "1 more line about the agent's own files in the last second: " + text;
  return std::to_string(count) + " more lines about the agent's own files in the last second, the latest: " + text;
}

// The level and the text without the source and without digits, so that
// counts, times and addresses in a line make no new kind.
std::string keyOf(unsigned level, const std::string& text, const std::string& source) {
  std::string key = std::to_string(level) + ' ';
  for (std::size_t at = 0; at < text.size();) {
    // An empty source is skipped here, since an empty prefix would match at every position.
    if (!source.empty() && startsWith(text, at, source)) {
      at += source.size();
      continue;
    }
    // Example: keyOf(3, "Retry 12 of 40", "") gives "3 Retry  of ", so every retry count falls in
    // one kind.
    if (!std::isdigit(static_cast<unsigned char>(text[at]))) key += text[at];
    ++at;
  }
  return key;
}

// The lines are written once no lock of the log is held: a connection
// thread takes them while it writes its own line.
void write(const std::vector<RateLimitedLine::Line>& lines) {
  // The level of each line is its kind's most severe counted level.
  for (const auto& line : lines) winutil::Logger::instance()->log(line.level) << line.text;
}

}  // namespace

// Sends the lines of a connection thread through the log, with its source.
// Used by that thread alone.
class PreAuthenticationLog::Gate : public winutil::LineGate {
 public:
  Gate(PreAuthenticationLog& log, std::string source) : log(log), source(std::move(source)) {}
  bool admit(unsigned level, bool own, std::string& text) override {
    // Own lines ignore the source and allow file; the rest carry both.
    return own ? log.admitOwn(level, text) : log.admit(level, text, source, allowFile);
  }
  void keyAllowed(const std::string& file) { allowFile = file; }

 private:
  PreAuthenticationLog& log;
  const std::string source;
  std::string allowFile;
};

PreAuthenticationLog::PreAuthenticationLog(Clock clock)
    : closed(summaryOf(" more connection waiting to authenticate was closed or reset by its peer in the last second",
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
      others(otherKinds,
             summaryOf(" more line of a connection waiting to authenticate in the last second",
                       " more lines of connections waiting to authenticate in the last second", true),
             clock),
      proofs(clock),
      own(ownKinds, ownSummary, clock) {}

PreAuthenticationLog& PreAuthenticationLog::instance() {
  static PreAuthenticationLog* log = new PreAuthenticationLog();  // never destroyed: threads log until exit
  return *log;
}

bool PreAuthenticationLog::admit(unsigned level, std::string& text, const std::string& source,
                                 const std::string& allowFile) {
  // Only ERROR lines of a thread whose server sent an allowed key go to RefusedProofs. Its other
  // lines still go through the named and keyed kinds.
  if (!allowFile.empty() && level == winutil::ERROR) {
    // A name from outside: shown so that it cannot end the line.
    const std::string shown = FileUtil::shownName(allowFile);
    // The file and source are appended only when the line is written whole; a counted line keeps
    // its bare text for the summary's parentheses.
    if (!proofs.admit(shown, source, text)) return false;
    text += ", from " + source + " with the public key of allow file (" + shown + ")";
    return true;
  }
  // A named kind has one counter whatever the source or the text. All other lines are keyed, so
  // different messages keep separate counters.
  if (RateLimitedLine* kind = namedKindOf(text)) return kind->admit(level, source, text);
  return others.admit(keyOf(level, text, source), level, source, text);
}

bool PreAuthenticationLog::admitOwn(unsigned level, const std::string& text) {
  // With an empty source, no text is skipped in the key, and summaries name no address.
  return own.admit(keyOf(level, text, {}), level, {}, text);
}

void PreAuthenticationLog::gaveWay(const std::string& source, const std::string& allowFile) {
  // A connection with an allowed key that gave way is logged as a refused proof, with its file and
  // source added to the line.
  if (!allowFile.empty()) {
    std::string text = "A connection waiting to authenticate gave its place to a newcomer";
    if (admit(winutil::ERROR, text, source, allowFile)) winutil::Logger::instance()->log(winutil::ERROR) << text;
    return;
  }
  // The counted text is empty. A line admitted whole is written in the summary's count-1 form, so
  // it reads like the summaries that follow.
  if (givenWay.admit(winutil::WARN, source, {}))
    winutil::Logger::instance()->log(winutil::WARN) << giveWaySummary(1, source, {});
}

std::chrono::milliseconds PreAuthenticationLog::flush(std::chrono::milliseconds limit) {
  // Each due() may shorten limit to the wait until its next summary, so the value returned is the
  // earliest wait over all kinds.
  auto lines = collect([&limit](RateLimitedLine& kind) { return kind.due(limit); });
  if (auto line = proofs.due(limit)) lines.push_back(std::move(*line));
  write(lines);
  return limit;
}

void PreAuthenticationLog::flushAll() {
  auto lines = collect([](RateLimitedLine& kind) { return kind.remaining(); });
  while (auto line = proofs.remaining()) lines.push_back(std::move(*line));
  write(lines);
}

std::vector<RateLimitedLine::Line> PreAuthenticationLog::collect(const LineKinds::Take& take) {
  std::vector<RateLimitedLine::Line> lines;
  for (RateLimitedLine* kind : {&closed, &timedOut, &failed, &keyRefused, &addressRefused, &givenWay})
    if (auto line = take(*kind)) lines.push_back(std::move(*line));
  for (LineKinds* kinds : {&others, &own}) kinds->collect(take, lines);
  return lines;
}

RateLimitedLine* PreAuthenticationLog::namedKindOf(const std::string& text) {
  // Any closing line lands in one of the three closing kinds; the time-out prefix is checked
  // before the peer-close texts.
  if (startsWith(text, 0, closing)) {
    if (startsWith(text, closing.size(), timedOutText)) return &timedOut;
    for (const std::string& closedText : closedTexts)
      if (startsWith(text, closing.size(), closedText)) return &closed;
    return &failed;
  }
  // A rejection line with any other ending falls through to the keyed kinds.
  if (startsWith(text, 0, rejecting)) {
    if (endsWith(text, keyRefusedText)) return &keyRefused;
    if (endsWith(text, addressRefusedText)) return &addressRefused;
  }
  return nullptr;
}

PreAuthenticationLog::Mark::Mark(PreAuthenticationLog& log, const std::string& source)
    : gate(std::make_shared<Gate>(log, source)) {
  // The gate applies to the calling thread, so a Mark must be made on the connection's own thread.
  winutil::Logger::instance()->setLineGate(gate);
}

void PreAuthenticationLog::Mark::keyAllowed(const std::string& allowFile) { gate->keyAllowed(allowFile); }

// This clears the calling thread's gate; the Mark's destructor calls it as well.
void PreAuthenticationLog::proven() { winutil::Logger::instance()->setLineGate(nullptr); }
