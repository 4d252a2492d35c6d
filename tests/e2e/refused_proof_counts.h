// Reads the log's lines of refused proofs of allowed keys back into counts.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testutil {

// What the texts of log lines (without time and level) say of refused
// proofs, each reading one of `texts`: the count of each allow file and address (a whole
// line counts one), and how many the summaries counted beyond those they
// name.
struct ProofCounts {
  // Keyed by (allow file, address); a whole line adds one, and a summary adds the count given in
  // parentheses after each address.
  std::map<std::pair<std::string, std::string>, std::size_t> named;  // by allow file and address
  // Sum of the leading numbers of summary parts that name no address, such as "4 more from
  // addresses not named".
  std::size_t beyond = 0;
};

inline const std::string kWithKey = " with the public key of allow file (";

// Always returns at least one part: a text without the separator comes back whole, and an empty
// text gives one empty part. For example, "a; b" split on "; " gives "a" and "b".
inline std::vector<std::string> split(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  for (std::size_t next; (next = text.find(separator, at)) != std::string::npos; at = next + separator.size())
    parts.push_back(text.substr(at, next - at));
  parts.push_back(text.substr(at));
  return parts;
}

// rfind from position 0 can only match at the very start, so this is a prefix test.
inline bool startsWith(const std::string& line, const std::string& prefix) { return line.rfind(prefix, 0) == 0; }

inline bool endsWith(const std::string& line, const std::string& suffix) {
  return line.size() >= suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0;
}

inline ProofCounts proofCountsOf(const std::vector<std::string>& lines, const std::vector<std::string>& texts) {
  const std::string one = "1 more connection with an allowed public key was closed before its server proved it, from ";
  const std::string many = " more connections with allowed public keys were closed before their servers proved them, "
                           "from ";
  ProofCounts counts;
  for (const std::string& line : lines) {
    std::size_t whole = 0;
    std::size_t end = 0;
    for (const std::string& text : texts) {
      // 7 is the length of ", from ", so whole is where the address begins; when several texts
      // match, the last one wins.
      if (startsWith(line, text + ", from ")) whole = text.size() + 7;
      // 3 covers " (" and ")", the tail that is cut off a summary before its parts are split.
      if (endsWith(line, " (" + text + ")")) end = text.size() + 3;
    }
    if (whole > 0) {
      const std::string from = line.substr(whole);
      const std::size_t with = from.find(kWithKey);
      // The file name sits between the marker and the line's closing parenthesis, which the final
      // minus one drops; the address is everything before the marker.
      ++counts.named[{from.substr(with + kWithKey.size(), from.size() - with - kWithKey.size() - 1),
                      from.substr(0, with)}];
      continue;
    }
    std::size_t prefix = 0;
    if (startsWith(line, one))
      prefix = one.size();
    else if (const std::size_t at = line.find(many); at != std::string::npos)
      prefix = at + many.size();
    // A line counts as a summary only if it has one of the two openings and ends with one of the
    // texts; every other line is skipped.
    if (prefix == 0 || end == 0 || line.size() < prefix + end) continue;
    // stoul stops at the first non-digit, so it reads the leading number, which is 1 for the
    // single form.
    const std::size_t count = std::stoul(line);
    std::size_t inLine = 0;
    // For example, "3 more connections ... from A (2), B (1) with the public key of allow file
    // (s); 4 more from addresses not named (T)" adds 2 for (s, A), 1 for (s, B) and 4 to beyond.
    for (std::string part : split(line.substr(prefix, line.size() - prefix - end), "; ")) {
      if (startsWith(part, "from ")) part.erase(0, 5);
      const std::size_t with = part.find(kWithKey);
      if (with == std::string::npos) {
        if (part.find(" more from addresses not named") != std::string::npos) counts.beyond += std::stoul(part);
        continue;
      }
      const std::string file = part.substr(with + kWithKey.size(), part.size() - with - kWithKey.size() - 1);
      for (const std::string& name : split(part.substr(0, with), ", ")) {
        const std::size_t open = name.find(" (");
        // Reads the number after " (", with stoul stopping at the closing parenthesis.
        const std::size_t n = std::stoul(name.substr(open + 2));
        counts.named[{file, name.substr(0, open)}] += n;
        inLine += n;
      }
    }
    // Only named counts enter inLine, so the leading number must equal their sum; in the example,
    // 3 equals 2 plus 1.
    EXPECT_EQ(count, inLine) << line;
  }
  return counts;
}

}  // namespace testutil
