/*
 * Drives FunctionTracer against a FakeProcess installed as the platform process and reads the
 * debug lines that process records. The Tracing fixture turns tracing on once, and each lines()
 * call returns only what was written since the previous call, so output from setup and earlier
 * steps is left out. The tests cover the line prefix of function, trimmed file path and line
 * number, and the ENTER/EXIT pair a FunctionTracer object writes. They also cover the cut of long
 * text, and how checkComCall and checkSystemCall trace and raise AgentException.
 */
#include <gtest/gtest.h>

#include <memory>

#include "platform/error.h"
#include "platform/fake/fake_process.h"
#include "platform/platform.h"
#include "winutil/exceptions.h"
#include "winutil/vssclient/function_tracer.h"

namespace {

// Installs a platform whose only member set is the fake process, and returns it so tests can read
// its debug lines.
std::shared_ptr<platform::FakeProcess> installProcess() {
  auto process = std::make_shared<platform::FakeProcess>();
  auto p = std::make_unique<platform::Platform>();
  p->process = process;
  platform::install(std::move(p));
  return process;
}

class Tracing : public ::testing::Test {
 protected:
  void SetUp() override {
    process = installProcess();
    FunctionTracer::EnableTracingMode();
    // Discards the lines that enabling tracing writes about itself.
    lines();
  }
  // Removing the platform keeps one test's fake process out of the next test.
  void TearDown() override { platform::install(nullptr); }
  // The lines since the previous call.
  std::vector<std::string> lines() {
    auto all = process->debugLines();
    // Slices from the count kept by the previous call; the first call starts at zero and returns
    // everything.
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }
  std::shared_ptr<platform::FakeProcess> process;

 private:
  std::size_t seen_ = 0;
};

// The switch starts off and is never cleared, so this runs in a fresh process.
TEST(TracingSwitch, OffUntilEnabledThenTheEnableCallTracesItself) {
  // The threadsafe style re-runs the test binary for the child, so the tracing switch is still off
  // there even after other tests have enabled it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 0 only if nothing was traced before enabling, and enabling then traced
  // exactly its own ENTER and EXIT lines.
  EXPECT_EXIT(
      {
        auto process = installProcess();
        FunctionTracer::Trace(L"f.cpp", 1, L"F", L"%s", L"text");
        { FunctionTracer ft(L"f.cpp", 2, L"G"); }
        bool silent = process->debugLines().empty();
        FunctionTracer::EnableTracingMode();
        auto lines = process->debugLines();
        bool own = lines.size() == 2 && lines[0].find("]] ENTER FunctionTracer::EnableTracingMode\n") != std::string::npos &&
                   lines[1].find("]] EXIT FunctionTracer::EnableTracingMode\n") != std::string::npos;
        std::exit(silent && own ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Tracing, LineCarriesFunctionBaseNameAndLine) {
  // The file "C:\\src\\alpha/beta" shows up as "alpha/beta", so only the part after the last
  // backslash is kept; a plain Trace adds no line end, while ENTER and EXIT lines end in one.
  FunctionTracer::Trace(L"C:\\src\\alpha/beta", 137, L"WString2Guid", L"value %d of %s", 7, L"eight");
  { FunctionTracer ft(L"plain.cpp", 12, L"VssClient::Initialize"); }
  auto l = lines();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], "[[WString2Guid @ alpha/beta:137]] value 7 of eight");
  EXPECT_EQ(l[1], "[[VssClient::Initialize @ plain.cpp:12]] ENTER VssClient::Initialize\n");
  EXPECT_EQ(l[2], "[[VssClient::Initialize @ plain.cpp:12]] EXIT VssClient::Initialize\n");
}

TEST_F(Tracing, LongTextIsCutAt4095Characters) {
  const std::wstring text(5000, L'x');
  {
    FunctionTracer ft(L"a.cpp", 1, L"F");
    // Drops the ENTER line so only the written line remains.
    lines();
    ft.WriteLine(L"%s", text.c_str());
    auto l = lines();
    ASSERT_EQ(l.size(), 1u);
    // 5000 characters go in and 4095 come out after the prefix.
    EXPECT_EQ(l[0], "[[F @ a.cpp:1]] " + std::string(4095, 'x'));
  }
}

TEST_F(Tracing, FailedComCallTracesAndRaisesWithLocation) {
  FunctionTracer ft(L"a.cpp", 1, L"F");
  lines();
  checkComCall(ft, 40, L"Call(x)", 0, "void f()");  // success traces only the call
  try {
    checkComCall(ft, 41, L"Call(y)", 0x80042306, "void f()");
    FAIL();
  } catch (const winutil::AgentException& e) {
    // The exception text holds the call, its code in lowercase hex, the error name, and the
    // function with the call's line.
    EXPECT_STREQ(e.what(), "COM call Call(y) failed (0x80042306): VSS_E_PROVIDER_VETO (void f():41)");
  }
  auto l = lines();
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[0], "[[F @ a.cpp:40]] Executing COM call '\"Call(x)\"'");
  EXPECT_EQ(l[1], "[[F @ a.cpp:41]] Executing COM call '\"Call(y)\"'");
  EXPECT_EQ(l[2], "[[F @ a.cpp:1]] \nERROR: COM call \"Call(y)\" failed.\n");
  EXPECT_EQ(l[3], "[[F @ a.cpp:1]] - Returned HRESULT = 0x80042306\n");
  EXPECT_EQ(l[4], "[[F @ a.cpp:1]] - Error text: VSS_E_PROVIDER_VETO\n");
}

TEST_F(Tracing, FailedSystemCallDependsOnTheLastError) {
  FunctionTracer ft(L"a.cpp", 1, L"F");
  lines();
  // A false result with a last error of 0 is not treated as a failure.
  platform::setLastError(0);
  EXPECT_NO_THROW(checkSystemCall(ft, 50, L"Expand()", false, "void f()"));
  EXPECT_EQ(lines().size(), 1u);  // only the "Executing" line
  platform::setLastError(5);
  try {
    checkSystemCall(ft, 51, L"Expand()", false, "void f()");
    FAIL();
  } catch (const winutil::AgentException& e) {
    // The expected text for last error 5 takes the system message of 0x80070005.
    EXPECT_EQ(std::string(e.what()),
              "Win32 call Expand() failed (5): " + platform::systemMessage(0x80070005) + " (void f():51)");
  }
  auto l = lines();
  // The count starts after the Executing line of the first call, which the earlier lines() call
  // already took.
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[2], "[[F @ a.cpp:1]] - GetLastError() == 5\n");
}

}  // namespace
