// Numbers on kmachine's command lines: sizes with K/M/G suffixes, decimal or
// 0x hex integers.
#pragma once

#include <cstdint>
#include <string>

namespace kmachine {

// "64M", "300m", "1G", "4096", "0x1000"; throws std::runtime_error.
std::uint64_t parseSize(const std::string& text);
std::uint64_t parseNumber(const std::string& text);

}  // namespace kmachine
