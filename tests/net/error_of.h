// The text of the exception of type E that `f` raises.
#pragma once

#include <functional>
#include <string>

#include "winutil/exceptions.h"

template <class E = std::exception>
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no exception>";
}
