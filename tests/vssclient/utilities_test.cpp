/*
 * Tests the string and volume helpers from vss_utilities: GUID text in both directions and the
 * trailing-backslash rule. Volume display names and unique volume names are resolved through the
 * VssFixture fake storage, and WriteFile runs over a FakeFiles rooted in a temporary directory.
 * Failures take two forms here: WString2Guid throws a bare code, the other helpers throw
 * AgentException.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tests/platform/temp_dir.h"
#include "tests/vssclient/vss_fixture.h"
#include "winutil/exceptions.h"
#include "winutil/vssclient/vss_utilities.h"
#include "winutil/wide_text.h"

namespace {

using vsstest::VssFixture;

TEST(GuidText, FormatsAndParsesBack) {
  VSS_ID g;
  g.a = 0x0123ABCD;
  g.b = 0x4567;
  g.c = 0x89EF;
  const std::uint8_t bytes[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  std::copy(bytes, bytes + 8, g.d);
  // Output is lowercase inside braces, with d split into two bytes and then six.
  EXPECT_EQ(Guid2WString(g), L"{0123abcd-4567-89ef-0123-456789abcdef}");
  // Parsing accepts uppercase hex digits.
  EXPECT_TRUE(WString2Guid(L"{0123ABCD-4567-89EF-0123-456789ABCDEF}") == g);
}

TEST(GuidText, NonGuidRaisesInvalidArgument) {
  // Rejected inputs: empty text, no braces, a non-hex digit, and extra text after the closing
  // brace.
  for (const wchar_t* text : {L"", L"0123abcd-4567-89ef-0123-456789abcdef", L"{0123abcd-4567-89ef-0123-456789abcdeg}",
                              L"{0123abcd-4567-89ef-0123-456789abcdef}x"}) {
    try {
      WString2Guid(text);
      ADD_FAILURE() << "accepted";
    } catch (std::uint32_t code) {
      EXPECT_EQ(code, 0x80070057u);
    }
  }
}

TEST(EnsureTrailingBackslash, AddsOnlyWhenMissing) {
  EXPECT_EQ(EnsureTrailingBackslash(L"C:"), L"C:\\");
  EXPECT_EQ(EnsureTrailingBackslash(L"C:\\x\\"), L"C:\\x\\");
  // Empty input becomes a lone backslash.
  EXPECT_EQ(EnsureTrailingBackslash(L""), L"\\");
}

TEST_F(VssFixture, DisplayNameIsTheShortestMountPointFirstAmongEqual) {
  platform::fake::FakeVolume e;
  e.guidPath = "\\\\?\\Volume{00000000-0000-0000-0000-00000000000e}\\";
  e.mountPoints = {"C:\\mnt\\data\\", "E:\\", "F:\\"};
  storage->addVolume(e);
  EXPECT_EQ(GetDisplayNameForVolume(winutil::widen(e.guidPath)), L"E:\\");
  platform::fake::FakeVolume none;
  none.guidPath = "\\\\?\\Volume{00000000-0000-0000-0000-00000000000f}\\";
  storage->addVolume(none);
  // A known volume with no mount points has an empty display name, while a volume the storage
  // doesn't know throws.
  EXPECT_EQ(GetDisplayNameForVolume(winutil::widen(none.guidPath)), L"");
  EXPECT_THROW(GetDisplayNameForVolume(L"\\\\?\\Volume{unknown}\\"), winutil::AgentException);
}

TEST_F(VssFixture, UniqueVolumeNameOfAPath) {
  EXPECT_EQ(GetUniqueVolumeNameForPath(L"D:\\data"), winutil::widen(vsstest::volumeD));
  // A mount point that names no volume gives itself back.
  EXPECT_EQ(GetUniqueVolumeNameForPath(L"Q:\\x"), L"Q:\\");
  try {
    GetUniqueVolumeNameForPath(L"relative");
    FAIL();
  } catch (const winutil::AgentException& e) {
    // A backslash is appended to the relative path before the lookup, and the message carries the
    // platform's error code in parentheses.
    EXPECT_EQ(std::string(e.what()).rfind("GetVolumePathNameW failed for path relative\\ (123): ", 0), 0u) << e.what();
  }
}

TEST(WriteFileTest, WritesTheTextAndItsNullAsUtf16) {
  TempDir dir;
  auto p = std::make_unique<platform::Platform>();
  p->process = std::make_shared<platform::FakeProcess>();
  p->files = std::make_shared<platform::FakeFiles>(dir.path);
  platform::install(std::move(p));
  const auto path = dir.path / "doc.xml";
  WriteFile(winutil::widen(path.string()), L"A");
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // One UTF-16 unit for "A" and one for the terminating null, low byte first: four bytes.
  EXPECT_EQ(bytes, std::string("A\0\0\0", 4));
  // Writing into a directory that doesn't exist throws.
  EXPECT_THROW(WriteFile(winutil::widen((dir.path / "missing" / "x").string()), L"A"), winutil::AgentException);
  platform::install(nullptr);
}

}  // namespace
