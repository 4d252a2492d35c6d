/*
 * Splits a relative restore path on either slash and checks each part on its own. A part is
 * refused if it is "..", holds a NUL or colon, is only dots and spaces, or is a device name once
 * its extension and trailing spaces are removed. Refusals carry their reason in the exception.
 */
#include "engine/restore_path.h"

#include <algorithm>
#include <cctype>

namespace restore_path {

namespace {

// The device names the system keeps in every directory. COM and LPT take a
// digit, or a superscript one, two or three (in UTF-8).
bool isDeviceName(const std::string& part) {
  // Only text before the first dot counts: "con.txt" and "Con .log" both reduce to "CON".
  std::string base = part.substr(0, part.find('.'));
  for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (base == device) return true;
  if (base.compare(0, 3, "COM") != 0 && base.compare(0, 3, "LPT") != 0) return false;
  const std::string number = base.substr(3);
  // Exactly one character or one listed sequence after the prefix: "COM1" and "LPT9" match,
  // "COM10" and "COM" do not.
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
         number == "\xC2\xB2" || number == "\xC2\xB3";
}

bool onlyDotsAndSpaces(const std::string& part) {
  return std::all_of(part.begin(), part.end(), [](char c) { return c == '.' || c == ' '; });
}

void checkName(const std::string& part) {
  // Checked first, so ".." reports climbs rather than dots even though it holds only dots.
  if (part == "..") throw Refused(Refusal::climbs);
  if (part.find('\0') != std::string::npos) throw Refused(Refusal::cut);
  if (part.find(':') != std::string::npos) throw Refused(Refusal::stream);
  if (onlyDotsAndSpaces(part)) throw Refused(Refusal::dots);
  if (isDeviceName(part)) throw Refused(Refusal::device);
}

}  // namespace

std::vector<std::string> names(const std::string& relative) {
  std::vector<std::string> out;
  // The bound includes size so a last part with no trailing separator is still taken. For "a//b/",
  // the parts are "a", "", "b" and "", and only "a" and "b" are kept.
  for (std::size_t begin = 0; begin <= relative.size();) {
    // find_first_of gives npos when no separator is left, and the min turns that into the end of
    // the string.
    const std::size_t end = std::min(relative.find_first_of("/\\", begin), relative.size());
    std::string part = relative.substr(begin, end - begin);
    begin = end + 1;
    if (part.empty() || part == ".") continue;
    checkName(part);
    out.push_back(std::move(part));
  }
  return out;
}

}  // namespace restore_path
