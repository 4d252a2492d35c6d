#include "peer/cli/shown_text.h"

namespace kpeer {

namespace {

// The length of the escaped sequence that starts `text`: 1 for a byte that
// is escaped by itself, 2 or 3 for a UTF-8 line break or C1 control, 0 for
// a byte that stays.
std::size_t escapedLength(std::string_view text) {
    const auto at = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    const unsigned c = at(0);
    if (c < 0x20 || c == 0x7F || c == '%') return 1;
    if (c == 0xC2 && at(1) >= 0x80 && at(1) <= 0x9F) return 2;
    if (c == 0xE2 && at(1) == 0x80 && (at(2) == 0xA8 || at(2) == 0xA9)) return 3;
    return 0;
}

}  // namespace

std::string shownText(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t escaped = escapedLength(text.substr(i));
        if (escaped == 0) {
            out += text[i++];
            continue;
        }
        for (const std::size_t end = i + escaped; i < end; ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace kpeer
