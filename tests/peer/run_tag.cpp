/*
 * Makes and checks run tags. newRunTag joins the process number and 64 random bits, and
 * runTagProcess accepts only text in exactly that shape.
 */
#include "peer/run_tag.h"

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <random>

namespace peer {

namespace {

constexpr std::size_t kRandomDigits = 16;

// False on empty text, so an empty field never passes.
bool allOf(const std::string& text, const char* digits) {
    return !text.empty() && text.find_first_not_of(digits) == std::string::npos;
}

}  // namespace

std::string newRunTag() {
    std::random_device random;
    // Two draws fill the high and low halves; %016llx pads the result to 16 lower-case digits.
    const uint64_t tag = uint64_t{random()} << 32 | random();
    char hex[kRandomDigits + 1];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(tag));
    return "." + std::to_string(::getpid()) + "-" + hex;
}

std::optional<int> runTagProcess(const std::string& tag) {
    const std::size_t dash = tag.find('-');
    if (tag.empty() || tag[0] != '.' || dash == std::string::npos) return std::nullopt;
    const std::string process = tag.substr(1, dash - 1), random = tag.substr(dash + 1);
    // Ten digits at most keep stoll in range; INT_MAX also has ten digits, so the check below
    // still rejects 2147483648 and above.
    if (!allOf(process, "0123456789") || process[0] == '0' || process.size() > 10 ||
        random.size() != kRandomDigits || !allOf(random, "0123456789abcdef"))
        return std::nullopt;
    const long long number = std::stoll(process);
    if (number > INT_MAX) return std::nullopt;
    return static_cast<int>(number);
}

}  // namespace peer
