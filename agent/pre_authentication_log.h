// The log lines of connections whose server has not proved its key yet.
// However many such connections come, each kind of their lines reaches
// standard output, the event log and the log file at most once a second
// (RateLimitedLine): the first of a second whole, the rest counted into one
// line, at their level, with the count and the latest source. A kind is what
// an administrator must tell apart: closes by the peer, time-outs, other
// errors, refused keys, refused addresses and each further text. The ERROR
// lines of a connection whose server sent an allowed key but has not proved
// it name the allow file and address, and are one kind together whose
// summary names every address in turn with its count (RefusedProofs). The
// agent's own lines (Logger::logOwn), such as the errors of its key files,
// are limited by their text and never carry a source. The connection's own
// NetLogger still gets every line. The connections that gave their places
// to newcomers are counted the same way. Shared by all connection threads.
#pragma once

#include "agent/line_kinds.h"
#include "agent/rate_limited_line.h"
#include "agent/refused_proofs.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class PreAuthenticationLog {
 public:
  using Clock = RateLimitedLine::Clock;
  // Lines that fit no named kind each make a kind of their own, keyed by
  // their level and text without digits; beyond this many they share one.
  static constexpr std::size_t otherKinds = 64;
  // The kinds of the agent's own lines, keyed as those of other lines.
  static constexpr std::size_t ownKinds = 64;

  explicit PreAuthenticationLog(Clock clock = std::chrono::steady_clock::now);
  static PreAuthenticationLog& instance();

  // A connection from `source` waiting to authenticate gave its place to a
  // newcomer: logged at once when no such line was written within a second.
  // One whose server sent the key of `allowFile` is a refused proof of it.
  void gaveWay(const std::string& source, const std::string& allowFile = "");
  // Writes the summary lines that are due; returns how long until the next
  // one is, `limit` at most.
  std::chrono::milliseconds flush(std::chrono::milliseconds limit);
  // Writes every summary line still to come, due or not: at the stop.
  void flushAll();

 private:
  class Gate;

 public:
  // While it lives, the lines of the calling thread, a connection from
  // `source`, go through `log`, until the thread's server has proved its key.
  class Mark {
   public:
    Mark(PreAuthenticationLog& log, const std::string& source);
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;
    ~Mark() { proven(); }
    // The server sent the key of `allowFile`: from now on the thread's ERROR
    // lines are of the kind of that file and the source, and name both.
    void keyAllowed(const std::string& allowFile);

   private:
    const std::shared_ptr<Gate> gate;
  };
  // The calling thread's server has proved its key: from now on its lines
  // are written as they come.
  static void proven();

 private:
  // Whether a line of a connection from `source` whose server sent the key
  // of `allowFile` ("" when none) is written now; otherwise it is counted.
  // A line of an allow file and address gains them.
  bool admit(unsigned level, std::string& text, const std::string& source, const std::string& allowFile);
  // Whether a line of the agent's own is written now.
  bool admitOwn(unsigned level, const std::string& text);
  // The named kind of a connection's line; null for other lines.
  RateLimitedLine* namedKindOf(const std::string& text);
  // The summary lines that `take` gives of each kind but the refused proofs.
  std::vector<RateLimitedLine::Line> collect(const LineKinds::Take& take);

  RateLimitedLine closed;
  RateLimitedLine timedOut;
  RateLimitedLine failed;
  RateLimitedLine keyRefused;
  RateLimitedLine addressRefused;
  RateLimitedLine givenWay;
  LineKinds others;
  RefusedProofs proofs;
  LineKinds own;
};
