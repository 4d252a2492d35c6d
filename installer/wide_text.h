// UTF-8 and UTF-16 conversions for the installer's wide strings.
#pragma once

#include <string>

namespace pellmark {

std::string narrow(const std::u16string& text);
std::u16string widen(const std::string& text);

}  // namespace pellmark
