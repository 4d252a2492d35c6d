// The process over a machine root: OS identity, environment, debugger
// output; and drive-letter paths.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/files.h"
#include "platform/linux/linux_process.h"
#include "temp_dir.h"

namespace {

using platform::LinuxProcess;

TEST(LinuxProcessTest, OsIdentityComesFromMachineConf) {
  TempDir dir;
  LinuxProcess process(dir.path);
  // machine.conf is read when asked, so writing it after construction is seen by the next call.
  EXPECT_FALSE(process.osVersion());  // no machine.conf: unreadable

  std::ofstream(dir.path / "machine.conf") << "[os]\nmajor = 5\nminor = 2\nbuild = 3790\n"
                                              "servicePack = Service Pack 2\nsuiteMask = 0x82\n"
                                              "productType = server\narch = amd64\nserverR2 = 1\n";
  auto v = process.osVersion();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 5u);
  EXPECT_EQ(v->minor, 2u);
  EXPECT_EQ(v->build, 3790u);
  EXPECT_EQ(v->servicePack, "Service Pack 2");
  // suiteMask is read as hexadecimal from "0x82".
  EXPECT_EQ(v->suiteMask, 0x82u);
  EXPECT_EQ(v->product, platform::ProductType::Server);
  EXPECT_EQ(process.nativeArchitecture(), platform::CpuArch::Amd64);
  EXPECT_TRUE(process.serverR2());
}

TEST(LinuxProcessTest, EnvironmentExpandsWithMachineDefaults) {
  TempDir dir;
  LinuxProcess process(dir.path);
  ::setenv("KESTRAD_TEST_VAR", "host", 1);
  // Without machine.conf SystemRoot and SystemDrive have defaults, names match in any letter case,
  // and host variables apply too; unknown names stay as written, and in "%NoSuch%SystemDrive%" the
  // percent that closes the unknown name opens the next, so only SystemDrive expands.
  const struct {
    std::string text, expanded;
  } cases[] = {
      {"%SystemRoot%\\system32", "C:\\Windows\\system32"},
      {"%systemdrive%%KESTRAD_TEST_VAR%", "C:host"},
      {"%NoSuchName%\\x", "%NoSuchName%\\x"},
      {"100%% sure", "100%% sure"},
      {"%NoSuch%SystemDrive%", "%NoSuchC:"},
      {"50%", "50%"},
  };
  for (const auto& c : cases) {
    auto r = process.expandEnvironment(c.text, 260);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.expanded) << c.text;
  }
  EXPECT_TRUE(process.expandEnvironment("%SystemRoot%", 11));  // 10 characters + NUL
  // One character short of that room fails instead of truncating.
  EXPECT_EQ(process.expandEnvironment("%SystemRoot%", 10).error(), platform::err::InsufficientBuffer);

  // An [env] entry overrides the default, even when asked for in another letter case.
  std::ofstream(dir.path / "machine.conf") << "[env]\nSystemRoot = D:\\WINNT\n";
  EXPECT_EQ(*process.expandEnvironment("%SYSTEMROOT%", 260), "D:\\WINNT");
}

TEST(LinuxProcessTest, DebugOutputAppendsWholeStringsAndApartmentsCount) {
  TempDir dir;
  LinuxProcess process(dir.path);
  // Each call appends its string unchanged to debug-output.log in the root.
  process.debugOutput("ENTER one\n");
  process.debugOutput("EXIT one\n");
  std::ifstream in(dir.path / "debug-output.log");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "ENTER one\nEXIT one\n");

  LinuxProcess(dir.path / "missing").debugOutput("dropped");  // no machine root: no failure

  EXPECT_FALSE(process.inApartment());
  process.enterApartment();
  EXPECT_TRUE(process.inApartment());
  process.leaveApartment();
  process.leaveApartment();  // unbalanced: stays out
  EXPECT_FALSE(process.inApartment());
}

TEST(FilesTest, DrivePathsMapBelowTheDrivesDirectory) {
  const std::filesystem::path drives = "/m/drives";
  const struct {
    std::string path, host;
  } cases[] = {
      {"C:\\Windows\\system32\\drivers\\kv.sys", "/m/drives/C/Windows/system32/drivers/kv.sys"},
      {"d:/restore/a b.txt", "/m/drives/D/restore/a b.txt"},
      {"C:\\", "/m/drives/C"},
      {"C:\\a\\.\\b\\..\\c", "/m/drives/C/a/c"},
      {"C:\\..\\..\\etc\\passwd", "/m/drives/C/etc/passwd"},
      {"/var/lib/kestrad", "/var/lib/kestrad"},
      {"relative\\x", "relative\\x"},
  };
  // Drive letters become upper case, either slash separates, and . and .. are resolved without
  // climbing above the drive's directory; paths without a drive letter come back unchanged.
  for (const auto& c : cases) EXPECT_EQ(platform::mapDrivePath(drives, c.path), c.host) << c.path;
}

}  // namespace
