// Numbers on kmachine's command lines: sizes with K/M/G suffixes, decimal or
// 0x hex integers.
#pragma once

#include <cstdint>
#include <string>

#include "tools/kmachine/options.h"

namespace kmachine {

// "64M", "300m", "1G", "4096", "0x1000"; throws UsageError.
std::uint64_t parseSize(const std::string& text);
std::uint64_t parseNumber(const std::string& text);

}  // namespace kmachine
