// The message of the exception a call throws, for checks of error texts.
#pragma once

#include <functional>
#include <string>

#include "winutil/exceptions.h"

namespace testutil {

// The what() of the WinUtilException `f` throws; "" when it throws none.
inline std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const winutil::WinUtilException& e) {
    return e.what();
  }
  return "";
}

inline bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace testutil
