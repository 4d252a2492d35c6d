// Text from outside kpeer (file names, the agent's reasons) as it goes into
// one line of output: every byte that could end, split or redraw a line
// (bytes below 0x20, 0x7F, the UTF-8 forms of U+0080 to U+009F, U+2028 and
// U+2029) and the escape character '%' itself are written as '%' and two
// upper-case hex digits; every other byte stays as it is. Reading back:
// each "%HH" is the byte 0xHH.
#pragma once

#include <string>
#include <string_view>

namespace kpeer {

std::string shownText(std::string_view text);

}  // namespace kpeer
