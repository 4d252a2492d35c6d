#include "peer/cli/agent_text.h"

#include <cctype>

namespace kpeer {

namespace {

// The text after `prefix` when `text` starts with it.
bool after(const std::string& text, const std::string& prefix, std::string& rest) {
    if (text.rfind(prefix, 0) != 0) return false;
    rest = text.substr(prefix.size());
    return true;
}

std::string trimmedEnd(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

}  // namespace

std::string withoutLocation(const std::string& text) {
    // "... (void f(const std::string&):70)": a function with its parameter
    // list and a line number in the last parentheses, whose opening one is
    // found by counting the nested ones.
    std::size_t end = text.size();
    if (end < 4 || text[end - 1] != ')') return text;
    std::size_t digits = end - 1;
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(text[digits - 1]))) --digits;
    if (digits == end - 1 || digits == 0 || text[digits - 1] != ':') return text;
    int depth = 0;
    bool parameters = false;
    for (std::size_t i = end; i-- > 0;) {
        if (text[i] == ')') parameters |= ++depth > 1;
        if (text[i] == '(' && --depth == 0)
            return parameters && i > 0 && text[i - 1] == ' ' ? trimmedEnd(text.substr(0, i)) : text;
    }
    return text;
}

std::string operatorReason(const std::string& text, const std::string& device) {
    const std::string reason = withoutLocation(text);
    const std::string hint = " ('kpeer list' shows its devices)";
    std::string name;
    if (after(reason, "Unable to find mounted logical disk: ", name))
        return "unknown device '" + name + "': the agent has no volume of that name" + hint;
    if (after(reason, "Unable to find disk: ", name))
        return "unknown device '" + name + "': the agent has no disk of that name" + hint;
    if (reason.rfind("Error getting device volume data (1): ", 0) == 0)
        return (device.empty() ? "the device" : device) + " is not an NTFS volume";
    return reason;
}

}  // namespace kpeer
