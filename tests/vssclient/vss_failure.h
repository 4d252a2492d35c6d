// The message of the snapshot-service failure a call raises.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "winutil/exceptions.h"

namespace vsstest {

// The what() of the VssException `f` throws; a test failure when it throws none.
inline std::string vssFailure(const std::function<void()>& f) {
  try {
    f();
  } catch (const winutil::VssException& e) {
    return e.what();
  }
  ADD_FAILURE() << "no VssException was thrown";
  return "";
}

}  // namespace vsstest
