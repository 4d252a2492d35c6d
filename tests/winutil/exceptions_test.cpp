/*
 * Checks the message text that winutil's exception types build: the location suffix from a
 * function signature and line, and the code and system text appended from an explicit error code
 * or the thread's last error. It also checks the appendLastError flag that goes with each type.
 * The last tests cover checkShutdown, which reads the global serviceRunning flag, and UTF8ToUTF16,
 * which returns UTF-16 with a terminator and reports bad input as an AgentException.
 */
#include <gtest/gtest.h>

#include "platform/error.h"
#include "winutil/exceptions.h"
#include "winutil/service_state.h"

namespace {

// A line of zero or below prints '-' in place of the number, and a plain AgentException reports
// false for appendLastError.
TEST(ExceptionsTest, LocationSuffixPrintsLineOrMinus) {
  struct Case {
    int line;
    const char* text;
  } cases[] = {
      {0, "Bad code (void Net::ServerSocket::expectCode(int):-)"},
      {-3, "Bad code (void Net::ServerSocket::expectCode(int):-)"},
      {1, "Bad code (void Net::ServerSocket::expectCode(int):1)"},
      {78, "Bad code (void Net::ServerSocket::expectCode(int):78)"},
  };
  for (const auto& c : cases) {
    winutil::AgentException e("Bad code", "void Net::ServerSocket::expectCode(int)", c.line);
    EXPECT_STREQ(e.what(), c.text) << c.line;
    EXPECT_FALSE(e.appendLastError());
  }
}

// The line stored is __LINE__ + 1, the line of the throw, which WINUTIL_LOCATION records together
// with the enclosing function's signature.
void raiseHere(int* line) {
  *line = __LINE__ + 1;
  throw winutil::AgentException("Failed to find module name of current exe", WINUTIL_LOCATION);
}

TEST(ExceptionsTest, LocationNamesTheRaisingFunctionsSignature) {
  int line = 0;
  try {
    raiseHere(&line);
    FAIL() << "no exception";
  } catch (const winutil::WinUtilException& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failed to find module name of current exe (void {anonymous}::raiseHere(int*):" +
                  std::to_string(line) + ")");
  }
}

// Codes above 0x7FFFFFFF print as signed 32-bit values, so 0x80070005 becomes 2147942405 −
// 4294967296 = −2147024891. A code with no system text still gets ": " with nothing after it.
TEST(ExceptionsTest, ErrorTextAppendsNumberAndSystemText) {
  struct Case {
    std::uint32_t code;
    const char* text;
  } cases[] = {
      {5, "Open failed (5): Access is denied.\r\n"},
      {0x80070005u, "Open failed (-2147024891): Access is denied.\r\n"},
      {0x80042301u, "Open failed (-2147212543): "},  // no system text
      {9999, "Open failed (9999): "},
  };
  for (const auto& c : cases) EXPECT_EQ(winutil::errorText("Open failed", c.code), c.text) << c.code;
}

TEST(ExceptionsTest, LastErrorTextReadsTheThreadsLastError) {
  platform::setLastError(2);
  EXPECT_EQ(winutil::lastErrorText("x"), "x (2): The system cannot find the file specified.\r\n");
}

// With the flag set, the code and system text come before the location; without it, only the
// location follows the message.
TEST(ExceptionsTest, DiskExceptionPutsLocationAfterSystemText) {
  platform::setLastError(87);
  winutil::DiskException withError("Seek failed", true, "void Volume::seek(uint64_t)", 12);
  EXPECT_STREQ(withError.what(),
               "Seek failed (87): The parameter is incorrect.\r\n (void Volume::seek(uint64_t):12)");
  EXPECT_TRUE(withError.appendLastError());

  winutil::DiskException plain("Seek failed", false, "void Volume::seek(uint64_t)", 12);
  EXPECT_STREQ(plain.what(), "Seek failed (void Volume::seek(uint64_t):12)");
  EXPECT_FALSE(plain.appendLastError());
}

TEST(ExceptionsTest, BareMessagesCarryNoLocation) {
  platform::setLastError(5);
  // These messages carry no location. The file exception puts the path in parentheses and appends
  // the last error, yet through an AgentException reference appendLastError reads false.
  AgentFileException file("Failed to write key file", "C:/kestrad/config/rsa.key");
  EXPECT_STREQ(file.what(),
               "Failed to write key file (C:/kestrad/config/rsa.key) (5): Access is denied.\r\n");
  const winutil::AgentException& asAgent = file;
  EXPECT_FALSE(asAgent.appendLastError());

  winutil::VssException vss("Snapshot failed.  VSS_E_BAD_STATE");
  EXPECT_STREQ(vss.what(), "Snapshot failed.  VSS_E_BAD_STATE");

  EXPECT_STREQ(winutil::ShutdownException().what(), "Service shutdown detected, shutting down..");
}

TEST(ExceptionsTest, CopiesKeepTextAndFlag) {
  platform::setLastError(5);
  const winutil::DiskException original("Read failed", true, "f()", 3);
  const winutil::DiskException copy = original;
  EXPECT_STREQ(copy.what(), original.what());
  EXPECT_TRUE(copy.appendLastError());
}

TEST(ExceptionsTest, CheckShutdownRaisesOnlyWhenTheFlagIsClear) {
  // serviceRunning is a global, and it is set back to 1 at the end so later tests still see a
  // running service.
  serviceRunning = 1;
  EXPECT_NO_THROW(checkShutdown());
  serviceRunning = 0;
  EXPECT_THROW(checkShutdown(), winutil::ShutdownException);
  serviceRunning = 1;
}

TEST(ExceptionsTest, Utf8ToUtf16CountsTheTerminator) {
  // The result has one more unit than the text's characters: the empty string gives just the
  // terminator, 300 letters give 301 units, and a character outside the 16-bit range takes two
  // units.
  EXPECT_EQ(UTF8ToUTF16(""), std::u16string(1, u'\0'));

  const std::u16string name = UTF8ToUTF16(std::string(300, 'a'));
  ASSERT_EQ(name.size(), 301u);
  EXPECT_EQ(name.back(), u'\0');
  EXPECT_EQ(name.find_first_not_of(u'a'), 300u);

  EXPECT_EQ(UTF8ToUTF16("\xC3\xA9t\xC3\xA9"), (std::u16string{0xE9, u't', 0xE9, 0}));
  EXPECT_EQ(UTF8ToUTF16("\xF0\x9F\x98\x80"), (std::u16string{0xD83D, 0xDE00, 0}));
}

TEST(ExceptionsTest, Utf8ToUtf16RejectsMalformedText) {
  // Each input is malformed UTF-8 and must raise the conversion error rather than return text.
  for (const char* bad : {"\xC3", "a\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF8\x88\x80\x80\x80"}) {
    try {
      UTF8ToUTF16(bad);
      ADD_FAILURE() << "accepted malformed text";
    } catch (const winutil::AgentException& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Failed to convert file name to wide characters (", 0), 0u);
    }
  }
}

}  // namespace
