// The text of the exception that `f` raises, "" when it returns.
#pragma once

#include <exception>
#include <functional>
#include <string>

inline std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}
