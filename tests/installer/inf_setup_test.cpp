/*
 * Runs INF sections through platform::InfSetup on a fake machine and checks the registry values,
 * class UpperFilters lists, service entries and driver files they leave behind. InfSetupTest gives
 * the runner the fixture's registry and service manager plus its own FakeFiles rooted at the
 * drives folder, so every effect lands in fakes the test can inspect. A section is run by passing
 * a "<section> 128 <path>" string, where the path is either a host path to a fixture or a drive
 * path such as C:\inf\test.inf. The last test checks platform::InfFile parsing on its own:
 * sections, keys, fields, quoting, comments and continued lines.
 */
#include "platform/inf_setup.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "installer_fixture.h"
#include "platform/inf_file.h"

using namespace installer_test;
using platform::RegValue;
using platform::ValueType;

namespace {

class InfSetupTest : public FakeMachine {
 protected:
  // files must stay declared before runner, because members initialize in declaration order and
  // runner takes files in its constructor; dir, registry and services come from the base class and
  // already exist here.
  InfSetupTest()
      : files(std::make_shared<platform::FakeFiles>(dir.path / "drives")), runner(files, registry, services) {}

  // The fixture is addressed by its host path, not a drive path, so it is read from the source
  // tree while its writes still go to the fakes.
  void runFixture(const std::string& name) {
    runner.runInfSection("DefaultInstall 128 " + (fs::path(kFixtures) / name).string());
  }
  // Writes an INF to C:\inf\<name> and runs its DefaultInstall section by its drive path.
  void runText(const std::string& text, const std::string& name = "test.inf") {
    // FakeFiles maps the drives/C folder to the C: drive, so the file written here is the one the
    // C:\inf path below names.
    writeFile(dir.path / "drives" / "C" / "inf" / name, text);
    runner.runInfSection("DefaultInstall 128 C:\\inf\\" + name);
  }

  std::shared_ptr<platform::FakeFiles> files;
  platform::InfSetup runner;
};

// A filter already in the list must survive, and the new name is appended after it rather than
// replacing the list.
TEST_F(InfSetupTest, VolumeFilterInfInstallsServiceFilterAndDriverFile) {
  setFilters(kVolumeClassKey, {"other"});
  runFixture("x64/KvVolumeFilterInstall.inf");

  const std::string svc = serviceKey("kvfltr");
  EXPECT_EQ(registry->value(svc, "Type"), RegValue::dword(1));
  EXPECT_EQ(registry->value(svc, "Start"), RegValue::dword(3));
  EXPECT_EQ(registry->value(svc, "ErrorControl"), RegValue::dword(1));
  // ImagePath is stored as an expandable string below the C:\Windows\system32\drivers destination.
  EXPECT_EQ(registry->value(svc, "ImagePath"),
            RegValue::string("C:\\Windows\\system32\\drivers\\kvfltr.sys", ValueType::ExpandString));
  EXPECT_EQ(registry->value(svc, "DisplayName"), RegValue::string("Volume change tracking filter"));
  EXPECT_EQ(registry->value(svc, "Group"), RegValue::string("PnP Filter"));
  EXPECT_EQ(filters(kVolumeClassKey), (std::vector<std::string>{"other", "kvfltr"}));
  // The installed driver must match the fixture byte for byte.
  EXPECT_EQ(readFile(dir.path / "drives/C/Windows/system32/drivers/kvfltr.sys"),
            readFile(fs::path(kFixtures) / "x64/kvfltr.sys"));

  // Again: the list gets no second entry and the existing service its configuration back.
  registry->set(svc, "Start", RegValue::dword(0));
  runFixture("x64/KvVolumeFilterInstall.inf");
  EXPECT_EQ(filters(kVolumeClassKey), (std::vector<std::string>{"other", "kvfltr"}));
  EXPECT_EQ(registry->value(svc, "Start"), RegValue::dword(3));
}

// No filter list is set first, so the runner must create UpperFilters with a single entry.
TEST_F(InfSetupTest, SnapshotFilterInfWithContinuedLineAndSectionDestination) {
  runFixture("x64/KvVSSFilterInstall.inf");
  EXPECT_EQ(filters(kSnapshotClassKey), std::vector<std::string>{"kvvssfltr"});
  EXPECT_EQ(registry->value(serviceKey("kvvssfltr"), "Start"), RegValue::dword(3));
  EXPECT_TRUE(fs::exists(dir.path / "drives/C/Windows/system32/drivers/kvvssfltr.sys"));
}

// The registry dump is taken first so the checks below can show that none of the failing or empty
// runs wrote anything.
TEST_F(InfSetupTest, NothingHappensWithoutAnInfOrItsSection) {
  const std::string before = registry->dump();
  // Only an INF that cannot be read is a failure.
  EXPECT_EQ(runner.runInfSection("DefaultInstall 128 " + (dir.path / "missing.inf").string()).status.code,
            platform::err::FileNotFound);
  // A directory passed as the INF reports AccessDenied rather than FileNotFound.
  EXPECT_EQ(runner.runInfSection("DefaultInstall 128 " + dir.path.string()).status.code, platform::err::AccessDenied);
  // A command with only a section name and no INF path gives a false status.
  EXPECT_FALSE(runner.runInfSection("DefaultInstall").status);
  // An INF that exists but lacks the named section succeeds with no effect, as the unchanged dump
  // below confirms.
  EXPECT_TRUE(runner.runInfSection("OtherInstall 128 " + (fs::path(kFixtures) / "other.inf").string()).status);
  EXPECT_EQ(registry->dump(), before);
  // Running other.inf's DefaultInstall shows that the same file does install when its section
  // exists.
  runFixture("other.inf");
  EXPECT_EQ(registry->value("SOFTWARE\\Tolvex\\Other", "Installed"), RegValue::dword(1));
}

// Refused names are reported but do not fail the run: status stays true and the names that stay
// inside their folders are still copied.
TEST_F(InfSetupTest, CopyFilesKeepsEveryNameBelowItsFolder) {
  // The INF is in C:\inf. Five levels up from the destination
  // C:\Windows\system32\drivers is the test directory, outside the drives.
  writeFile(dir.path / "drives/C/inf/good.sys", "good");
  writeFile(dir.path / "drives/C/secret.txt", "secret");
  writeFile(dir.path / "host.txt", "host");
  const std::string outside = (dir.path / "outside.sys").string();
  // Each line refuses either its destination (parent steps with either separator, an absolute host
  // path, a drive path) or its source (a parent step, an absolute host path).
  const std::vector<std::string> refusedLines = {
      "../../../../../outside.sys, good.sys",
      "..\\..\\..\\..\\..\\outside.sys, good.sys",
      outside + ", good.sys",
      "C:\\outside.sys, good.sys",
      "copied.sys, ../secret.txt",
      "copied.sys, " + (dir.path / "host.txt").string(),
  };
  // DefaultDestDir 12 is the drivers folder checked below, and the "@../secret.txt" entry is a
  // direct single-file copy that must be refused like the list entries.
  std::string inf =
      "[DestinationDirs]\nDefaultDestDir = 12\n[DefaultInstall]\nCopyFiles = Files, @../secret.txt\n[Files]\n";
  for (const std::string& line : refusedLines) inf += line + "\n";
  // A bare name copies under its own name, and sub\kept.sys shows that a subfolder inside the
  // destination is allowed and created.
  inf += "good.sys\nsub\\kept.sys, good.sys\n";
  writeFile(dir.path / "drives/C/inf/test.inf", inf);
  const platform::SetupResult result = runner.runInfSection("DefaultInstall 128 C:\\inf\\test.inf");

  EXPECT_TRUE(result.status);
  // The list entries are refused in file order and the "@" copy comes last, which is why
  // "../secret.txt" appears twice.
  const std::vector<std::string> refusedNames = {
      "../../../../../outside.sys", "..\\..\\..\\..\\..\\outside.sys", outside, "C:\\outside.sys",
      "../secret.txt", (dir.path / "host.txt").string(), "../secret.txt"};
  std::vector<std::string> expected;
  for (const std::string& name : refusedNames)
    expected.push_back("CopyFiles refused for " + name + ": the name leaves its folder");
  EXPECT_EQ(result.refused, expected);

  const fs::path drivers = dir.path / "drives/C/Windows/system32/drivers";
  EXPECT_EQ(readFile(drivers / "good.sys"), "good");
  EXPECT_EQ(readFile(drivers / "sub/kept.sys"), "good");
  EXPECT_FALSE(fs::exists(outside));
  // Walking the drivers folder proves nothing beyond the three expected entries was written, for
  // example no copied.sys.
  std::vector<std::string> written;
  for (const auto& e : fs::recursive_directory_iterator(drivers))
    written.push_back(e.path().lexically_relative(drivers).string());
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{"good.sys", "sub", "sub/kept.sys"}));
}

// The section header is lowercase, so section lookup is case-insensitive; the flag fields map to
// the types expected below: 0 string, 0x00020000 expandable, 0x00010001 dword, 0x00010000
// multi-string, 0x00000001 binary, and 0x00000002 leaves an existing value alone.
TEST_F(InfSetupTest, AddRegTypesNoClobberAndDelReg) {
  registry->set("SOFTWARE\\T", "Kept", RegValue::string("old"));
  registry->set("SOFTWARE\\T", "Gone", RegValue::string("x"));
  registry->set("SOFTWARE\\T\\Sub", "V", RegValue::string("x"));
  runText(R"([defaultinstall]
AddReg = Values
DelReg = Removals

[Values]
HKLM, SOFTWARE\T, Text, 0, "a, ""quoted"" ; text"
HKLM, SOFTWARE\T, Expand, 0x00020000, %%SystemRoot%%\x
HKLM, SOFTWARE\T, Number, 0x00010001, 0x10
HKLM, SOFTWARE\T, List, 0x00010000, one, two
HKLM, SOFTWARE\T, Bytes, 0x00000001, 0a, ff
HKLM, SOFTWARE\T, Kept, 0x00000002, new
HKLM, SOFTWARE\T, Named, 0, %Name%|%unknown%
HKCU, SOFTWARE\T, User, 0, ignored

[Removals]
HKLM, SOFTWARE\T, Gone
HKLM, SOFTWARE\T\Sub

[STRINGS]
name = "from strings"
)");
  const std::string k = "SOFTWARE\\T";
  // Quoting keeps the comma and semicolon inside the value, and a doubled quote becomes one quote.
  EXPECT_EQ(registry->value(k, "Text"), RegValue::string("a, \"quoted\" ; text"));
  // A doubled percent sign becomes a literal percent sign, so the value keeps %SystemRoot%
  // unexpanded.
  EXPECT_EQ(registry->value(k, "Expand"), RegValue::string("%SystemRoot%\\x", ValueType::ExpandString));
  EXPECT_EQ(registry->value(k, "Number"), RegValue::dword(16));
  EXPECT_EQ(registry->value(k, "List"), RegValue::multiString({"one", "two"}));
  EXPECT_EQ(registry->value(k, "Bytes"), RegValue::binary({0x0a, 0xff}));
  EXPECT_EQ(registry->value(k, "Kept"), RegValue::string("old"));
  // %Name% matches the lowercase "name" in [STRINGS] regardless of case, and the unknown token is
  // left as written.
  EXPECT_EQ(registry->value(k, "Named"), RegValue::string("from strings|%unknown%"));
  // The HKCU line writes nothing, since the value is absent from this key.
  EXPECT_FALSE(registry->value(k, "User"));
  EXPECT_FALSE(registry->value(k, "Gone"));
  // A DelReg line with a value name removes only that value, and one without a name removes the
  // whole key.
  EXPECT_FALSE(registry->hasKey("SOFTWARE\\T\\Sub"));
}

// The input uses CRLF endings, a full-line comment, a trailing comment and a backslash
// continuation; each must be absorbed by the parser.
TEST(InfFileTest, LinesFieldsAndSections) {
  const platform::InfFile inf = platform::InfFile::parse(
      "; header\r\n"
      "[Sec]\r\n"
      "Key = a , b,,\"c;d\" ; trailing\r\n"
      "Long = one, \\\r\n"
      "       two\r\n"
      "bare, line\r\n"
      "[other]\r\n"
      "x = \"=\"\r\n");
  const auto& sec = inf.section("SEC");
  ASSERT_EQ(sec.size(), 3u);
  EXPECT_EQ(sec[0].key, "Key");
  // Spaces around fields are trimmed, an empty field between two commas is kept, and quotes are
  // removed while protecting the ";" from being read as a comment.
  EXPECT_EQ(sec[0].fields, (std::vector<std::string>{"a", "b", "", "c;d"}));
  // The continued line joins into one entry, so the section has three entries, not four.
  EXPECT_EQ(sec[1].fields, (std::vector<std::string>{"one", "two"}));
  // A line without "=" gets an empty key and keeps all its text as fields.
  EXPECT_EQ(sec[2].key, "");
  EXPECT_EQ(sec[2].fields, (std::vector<std::string>{"bare", "line"}));
  // Section and key lookup ignore case, and a quoted "=" is a field rather than a separator.
  EXPECT_EQ(inf.entry("Other", "X"), std::vector<std::string>{"="});
  EXPECT_FALSE(inf.hasSection("missing"));
  // Asking for a missing section returns an empty list instead of failing.
  EXPECT_TRUE(inf.section("missing").empty());
}

}  // namespace
