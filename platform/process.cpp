/*
 * Expands %NAME% references through a caller-supplied lookup within a character limit.
 */
#include "platform/process.h"

namespace platform {

Result<std::string> expandVariables(const std::string& text, std::size_t maxChars,
                                    const std::function<std::optional<std::string>(const std::string&)>& lookup) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find('%', pos);
    if (open == std::string::npos) break;
    const std::size_t close = text.find('%', open + 1);
    if (close == std::string::npos) break;
    out.append(text, pos, open - pos);
    const std::string name = text.substr(open + 1, close - open - 1);
    auto value = name.empty() ? std::nullopt : lookup(name);
    if (value) {
      out += *value;
      pos = close + 1;
    } else {
      // Left as written; the closing sign may open the next name.
      out.append(text, open, close - open);
      // Example: "%A%B%" with only B known copies "%A", restarts at the second sign and expands
      // "%B%".
      pos = close;
    }
  }
  out.append(text, pos, std::string::npos);
  // The limit reserves one character: "a%X%b" with X as "yy" gives "ayyb", which needs maxChars of
  // at least 5.
  if (maxChars == 0 || out.size() > maxChars - 1) return Result<std::string>::failure(err::InsufficientBuffer);
  return out;
}

}  // namespace platform
