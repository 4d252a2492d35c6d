#include "peer/codes.h"

#include "peer/errors.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace peer {

namespace {

struct NamedCode {
    const char* name;
    uint32_t value;
};

#define PEER_NAMED_CODE(name, value) {#name, value},
constexpr NamedCode kCodes[] = {PEER_PROTOCOL_CODES(PEER_NAMED_CODE)};
#undef PEER_NAMED_CODE

}  // namespace

std::string codeName(uint32_t code) {
    for (const auto& c : kCodes)
        if (c.value == code) return c.name;
    return "0x" + hex32(code);
}

uint32_t parseCode(const std::string& text) {
    for (const auto& c : kCodes)
        if (text == c.name) return c.value;
    errno = 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || errno != 0 || value > 0xFFFFFFFFull)
        throw Error("not a protocol code: " + text);
    return static_cast<uint32_t>(value);
}

}  // namespace peer
