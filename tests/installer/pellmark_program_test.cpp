/*
 * Runs the installer program end to end as a child process in a fresh InstallerWorkDir and checks
 * what it leaves: registry values under the machine root, driver files, the install and details
 * logs and the UI transcript. The exit status is 0 in every case here, including failed installs
 * and missing arguments, so outcomes are judged only by those artifacts. Each test, and each case
 * of a looped test, builds its own working directory so that logs and registry state never carry
 * over between runs.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "program_support.h"

using namespace installer_test;
using platform::RegValue;

namespace {

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(PellmarkProgramTest, InstallsVerifiesAndUninstallsTheVolumeFilter) {
  InstallerWorkDir m;
  EXPECT_EQ(m.runPellmark({"/i", "x64\\KvVolumeFilterInstall.inf"}), 0);
  // After a full program run the service ends with Start 0, unlike the 3 that the INF alone writes
  // in InfSetupTest.
  EXPECT_EQ(m.value(serviceKey("kvfltr"), "Start"), RegValue::dword(0));
  EXPECT_EQ(m.value(kVolumeClassKey, "UpperFilters"), RegValue::multiString({"kvfltr"}));
  EXPECT_TRUE(fs::exists(m.driverFile("kvfltr.sys")));
  EXPECT_EQ(m.installLines(),
            (std::vector<std::string>{"Starting thread", "Install: 1", "Uninstall: 0", "installing driver ",
                                      "driver install success for : x64\\KvVolumeFilterInstall.inf",
                                      "driver install verification successful. ", "thread exit "}));
  EXPECT_EQ(m.detailLines(),
            (std::vector<std::string>{"Installing : x64\\KvVolumeFilterInstall.inf",
                                      "Verification success in : SYSTEM\\CurrentControlSet\\Services\\kvfltr",
                                      "Verification success in :System\\CurrentControlSet\\Control\\Class\\"
                                      "{71A27CDD-812A-11D0-BEC7-08002BE2092F}"}));
  // Progress stops at 50 and then reaches 100 only after verification, so "progress 100" marks a
  // completed install in the later tests.
  EXPECT_EQ(m.transcript(), (std::vector<std::string>{"dialog \"Driver Installation\" \"Installing driver...\"",
                                                      "status \"Installing driver\"", "progress 50",
                                                      "status \"Installing driver\"", "progress 100", "end 0"}));

  // No INF is needed to uninstall; the logs are appended to.
  EXPECT_EQ(m.runPellmark({"-u"}), 0);
  EXPECT_FALSE(m.hasKey(serviceKey("kvfltr")));
  EXPECT_FALSE(m.value(kVolumeClassKey, "UpperFilters"));
  const auto details = m.detailLines();
  // The first three detail lines come from the install run above; only the uninstall's two lines
  // are compared.
  EXPECT_EQ(std::vector<std::string>(details.begin() + 3, details.end()),
            (std::vector<std::string>{"DeleteKvService success for kvfltr : ",
                                      "Uninstall Successfull : UpperFilter registry found and deleted"}));
  // Eleven lines are the seven written by the install run plus four by the uninstall run.
  EXPECT_EQ(m.installLines().size(), 11u);
}

TEST(PellmarkProgramTest, FailedVerificationRollsBack) {
  InstallerWorkDir m;
  // The INF comes before the long "/install" option, so argument order does not matter.
  EXPECT_EQ(m.runPellmark({"x86\\KvVolumeFilterInstall.inf", "/install"}), 0);
  EXPECT_FALSE(m.hasKey(serviceKey("kvfltr")));
  EXPECT_FALSE(fs::exists(m.driverFile("kvfltr.sys")));
  const auto lines = m.installLines();
  // Rollback removes the driver file and the service, and a missing class key is logged as a
  // failed rollback step without stopping the run.
  EXPECT_TRUE(contains(lines, " x86\\KvVolumeFilterInstall.inf. Executing rolled back "));
  EXPECT_TRUE(contains(lines, "kvfltr.sys found and deleted"));
  // The faulty INF never created the class key.
  EXPECT_TRUE(contains(lines, "Rolled back execution of KvVolumeFilterInstall.inf failed "));
  EXPECT_TRUE(contains(m.detailLines(), "Uninstall error: Key not found"));
  const auto t = m.transcript();
  EXPECT_TRUE(
      contains(t, "message none \"ERROR\" \"Driver install verification failed. Please contact Tolvex support\""));
  // The error dialog replaces the final progress step.
  EXPECT_FALSE(contains(t, "progress 100"));
}

TEST(PellmarkProgramTest, UnknownInfStillRunsAndCompletes) {
  InstallerWorkDir m;
  // With two paths after "/i", the INF that runs is other.inf, the later one; an INF with no known
  // service still verifies and completes.
  EXPECT_EQ(m.runPellmark({"/i", "ignored.inf", "other.inf"}), 0);
  EXPECT_EQ(m.value("SOFTWARE\\Tolvex\\Other", "Installed"), RegValue::dword(1));
  EXPECT_TRUE(contains(m.transcript(), "progress 100"));
  EXPECT_TRUE(contains(m.installLines(), "driver install success for : other.inf"));
}

TEST(PellmarkProgramTest, InfPathForms) {
  struct Case {
    std::vector<std::string> args;  // "@" stands for the working directory
    std::string service;            // the known INF's service, or "" for another INF
  };
  const Case cases[] = {
      {{"/i", "x64/KvVolumeFilterInstall.inf"}, "kvfltr"},
      {{"-i", "x64/KvVSSFilterInstall.inf"}, "kvvssfltr"},
      {{"/i", "@/other.inf"}, ""},
      {{"@/x64/KvVSSFilterInstall.inf", "-install"}, ""},
  };
  for (const Case& c : cases) {
    InstallerWorkDir m;
    std::vector<std::string> args;
    for (std::string a : c.args) args.push_back(a[0] == '@' ? m.work().string() + a.substr(1) : a);
    // A first argument counts as the INF only when it starts with "/" and is longer than an
    // option; "/i" has two characters, so {"/i", "@/other.inf"} takes the second argument.
    const std::string inf = args[0][0] == '/' && args[0].size() > 2 ? args[0] : args[1];
    SCOPED_TRACE(inf);
    EXPECT_EQ(m.runPellmark(args), 0);
    const auto lines = m.installLines();
    EXPECT_TRUE(contains(lines, "driver install success for : " + inf));
    EXPECT_TRUE(contains(lines, "driver install verification successful. "));
    EXPECT_TRUE(contains(m.transcript(), "progress 100"));
    // The fourth case names the snapshot INF by absolute path, yet it is listed without a service,
    // so only the common checks run for it.
    if (c.service.empty()) continue;
    EXPECT_EQ(m.value(serviceKey(c.service), "Start"), RegValue::dword(0));
    // Relative INF paths written with "/" appear in the details log with "\" separators.
    std::string known = inf;
    std::replace(known.begin(), known.end(), '/', '\\');
    EXPECT_EQ(m.detailLines().at(0), "Installing : " + known);
  }
}

TEST(PellmarkProgramTest, AnInfThatCannotBeOpenedFailsTheInstall) {
  // "x64" is a directory copied from the fixtures, so opening it fails differently from a missing
  // file, giving code 5 instead of 2.
  for (const std::string inf : {"missing.inf", "x64"}) {
    InstallerWorkDir m;
    SCOPED_TRACE(inf);
    EXPECT_EQ(m.runPellmark({"/i", inf}), 0);
    EXPECT_EQ(m.installLines(), (std::vector<std::string>{"Starting thread", "Install: 1", "Uninstall: 0",
                                                          "installing driver ", "driver install failed for : " + inf,
                                                          "thread exit "}));
    EXPECT_EQ(m.detailLines(), std::vector<std::string>{"CallbackInstallDriver : Could not open " + inf +
                                                        ": error code : " + (inf == "x64" ? "5" : "2")});
    EXPECT_FALSE(contains(m.transcript(), "progress 100"));
  }
}

TEST(PellmarkProgramTest, NoArgumentsAndAnUnwritableLog) {
  InstallerWorkDir m;
  // A directory under the main log's name makes that log impossible to open; the program must
  // still run, show its error and write the details log.
  fs::create_directory(m.work() / "tolvex-driver-install.log");  // cannot be opened as a file
  EXPECT_EQ(m.runPellmark({}), 0);
  EXPECT_EQ(m.transcript(),
            (std::vector<std::string>{
                "dialog \"Driver Installation\" \"Installing driver...\"", "status \"Installing driver\"",
                "progress 50", "message dialog \"Error\" \"You must specify to install or uninstall\"", "end 0"}));
  EXPECT_TRUE(fs::is_directory(m.work() / "tolvex-driver-install.log"));
  EXPECT_TRUE(fs::exists(m.work() / "tolvex-driver-install_details.log"));
}

}  // namespace
