/*
 * Builds and parses the text lines of the service channel. Each message is a verb followed by
 * space-separated words and ends in a newline, and words are percent-escaped so none contains a
 * space or control character. LineReader splits the bytes of a file descriptor into lines, keeping
 * a partial line buffered across calls, and writeAll sends a whole line.
 */
#include "platform/linux/service_channel.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <sstream>

namespace platform::channel {

namespace {
std::string escape(const std::string& s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    // A percent sign, a space, a control character or DEL becomes %XX, so "a b" is sent as a%20b
    // and parse sees it as one word.
    if (c == '%' || c <= ' ' || c == 0x7f) {
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A % not followed by two hex digits is kept as it is.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}
}  // namespace

std::string startLine(const std::vector<std::string>& args) {
  std::string line = "START";
  for (const auto& a : args) line += " " + escape(a);
  return line + "\n";
}

std::string controlLine(std::uint32_t control) { return "CONTROL " + std::to_string(control) + "\n"; }

std::string statusLine(const ServiceStatus& s) {
  std::ostringstream out;
  out << "STATUS " << s.type << ' ' << static_cast<std::uint32_t>(s.state) << ' ' << s.accepted << ' '
      << s.exitCode << ' ' << s.serviceExitCode << ' ' << s.checkpoint << ' ' << s.waitHint << '\n';
  return out.str();
}

std::string reportFailedLine(Code code) { return "REPORT-FAILED " + std::to_string(code) + "\n"; }

Message parse(const std::string& line) {
  Message m;
  std::istringstream in(line);
  in >> m.verb;
  std::string word;
  while (in >> word) m.words.push_back(unescape(word));
  return m;
}

std::optional<std::uint32_t> numberOf(const Message& m, std::size_t index) {
  if (index >= m.words.size()) return std::nullopt;
  try {
    std::size_t used = 0;
    // Base 0 accepts decimal, 0x hex and leading-zero octal. The whole word must be used and the
    // value must fit in 32 bits, and any exception from stoul becomes nullopt.
    const unsigned long v = std::stoul(m.words[index], &used, 0);
    if (used != m.words[index].size() || v > 0xFFFFFFFFul) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<ServiceStatus> statusOf(const Message& m) {
  // Needs exactly seven numbers, in the order statusLine writes them.
  if (m.verb != "STATUS" || m.words.size() != 7) return std::nullopt;
  std::uint32_t v[7];
  for (std::size_t i = 0; i < 7; ++i) {
    auto n = numberOf(m, i);
    if (!n) return std::nullopt;
    v[i] = *n;
  }
  return ServiceStatus{v[0], static_cast<ServiceState>(v[1]), v[2], v[3], v[4], v[5], v[6]};
}

LineReader::Outcome LineReader::next(std::string& line, int waitMs) {
  for (;;) {
    const auto nl = buffer_.find('\n');
    // A line already buffered is returned before polling again; the newline is dropped, but a
    // carriage return is kept.
    if (nl != std::string::npos) {
      line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return Outcome::Line;
    }
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, waitMs);
    // Interrupted polls and reads are retried, and a timeout returns with the partial line still
    // buffered; a poll error, end of file or read error reports Closed.
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return Outcome::Timeout;
    if (r < 0) return Outcome::Closed;
    char buf[4096];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Outcome::Closed;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE, and a descriptor that is
    // not a socket falls back to write. Partial writes loop until every byte is sent.
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace platform::channel
