/*
 * Drives the installer dialog and its worker against FakeMachine's fakes and checks three results
 * of each run: the events the desktop records, the lines written to install.log, and the services
 * and class filter lists left in the fake registry. A run sets the dialog's install and uninstall
 * flags, INF path and log before DoModal. setup->effects stands in for what executing an INF does
 * to the machine. The last test checks how ParseCommandLine turns arguments into the same flags
 * and INF path.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "installer/cmd_line.h"
#include "installer/pellmark_dlg.h"
#include "installer/wide_text.h"
#include "installer_fixture.h"

using namespace installer_test;

namespace {

// The first desktop event of every run, so the full event lists compared below begin with it.
const char kDialogOpened[] = "dialog \"Driver Installation\" \"Installing driver...\"";
// driverFile joins this under the fake drive root, so a test can place a driver binary where
// rollback deletes it and then check that it is gone.
const std::string kDriversDir = "C/Windows/system32/drivers";

class WorkerTest : public FakeMachine {
 protected:
  // The log writes into the fixture's temporary directory, the same file that installLines reads
  // back.
  WorkerTest() : installLog((dir.path / "install.log").c_str()) {}

  // Runs the dialog and its worker to the end.
  void run(bool install, bool uninstall, const std::u16string& inf) {
    pellmark::CpellmarkDlg dlg;
    dlg.install = install;
    dlg.uninstall = uninstall;
    dlg.infFile = inf;
    // The dialog only points at installLog, so the log outlives each run and lines from successive
    // runs pile up in one file; the rollback test counts lines before each run for this reason.
    dlg.log = &installLog;
    // DoModal returns 0 on every path here, error paths included, matching the "end 0" event.
    EXPECT_EQ(dlg.DoModal(), 0);
  }
  std::vector<std::string> installLines() const { return logMessages(dir.path / "install.log"); }
  // What a good INF leaves: the service and the class's filter list.
  void installGoodInf(const std::string& service, const char* classKey) {
    // Runs when setup executes an INF. It copies service and classKey by value because it may run
    // after this method has returned. It adds the service with start type 3 and appends it to the
    // class's filter list, which is what verification then finds.
    setup->effects = [=](const std::string&) {
      addService(service, 3);
      setFilters(classKey, {"other", service});
    };
  }
  fs::path driverFile(const std::string& name) const { return dir.path / "drives" / kDriversDir / name; }

  pellmark::InstallLog installLog;
};

// With neither flag set, the worker still logs its start and reaches progress 50 before the error
// dialog, and it never issues an INF command.
TEST_F(WorkerTest, NoFlagAsksForOneAndStopsAtHalfway) {
  run(false, false, u"x64\\KvVolumeFilterInstall.inf");
  EXPECT_EQ(desktop->events(), (std::vector<std::string>{
                                   kDialogOpened, "status \"Installing driver\"", "progress 50",
                                   "message dialog \"Error\" \"You must specify to install or uninstall\"", "end 0"}));
  EXPECT_EQ(installLines(),
            (std::vector<std::string>{"Starting thread", "Install: 0", "Uninstall: 0", "thread exit "}));
  EXPECT_TRUE(setup->commands.empty());
}

TEST_F(WorkerTest, InstallWithoutInfAsksForOne) {
  run(true, false, u"");
  // Event 3 is the first one after the opened dialog, the status line and progress 50.
  EXPECT_EQ(desktop->events().at(3), "message dialog \"Error\" \"You must specify a driver ini file\"");
  EXPECT_EQ(desktop->events().back(), "end 0");
  EXPECT_TRUE(setup->commands.empty());
}

TEST_F(WorkerTest, InstallVerifiesAndCompletesTheBar) {
  installGoodInf("kvfltr", kVolumeClassKey);
  // The log below still records "Uninstall: 1", but only the install path runs.
  run(true, true, u"x64\\KvVolumeFilterInstall.inf");  // install wins over uninstall
  EXPECT_EQ(desktop->events(), (std::vector<std::string>{kDialogOpened, "status \"Installing driver\"", "progress 50",
                                                         "status \"Installing driver\"", "progress 100", "end 0"}));
  EXPECT_EQ(installLines(),
            (std::vector<std::string>{"Starting thread", "Install: 1", "Uninstall: 1", "installing driver ",
                                      "driver install success for : x64\\KvVolumeFilterInstall.inf",
                                      "driver install verification successful. ", "thread exit "}));
  // After verification succeeds, Start reads 0, although installGoodInf created the service with
  // start type 3.
  EXPECT_EQ(registry->value(serviceKey("kvfltr"), "Start"), platform::RegValue::dword(0));
  EXPECT_EQ(filters(kVolumeClassKey), (std::vector<std::string>{"other", "kvfltr"}));
}

TEST_F(WorkerTest, UnknownInfInstallsAndVerifies) {
  run(true, false, u"Other.inf");
  // An INF the worker knows nothing about still runs, with section DefaultInstall and flag 128,
  // and still reaches progress 100 as event 4.
  EXPECT_EQ(setup->commands, std::vector<std::string>{"DefaultInstall 128 Other.inf"});
  EXPECT_EQ(desktop->events().at(4), "progress 100");
}

TEST_F(WorkerTest, FailedInstallEndsWithoutRollback) {
  run(true, false, u"x64\\KvVSSFilterInstall.inf");  // the INF created no service
  const auto lines = installLines();
  // The failure line comes just before "thread exit", so no rollback lines follow a failed
  // install.
  EXPECT_EQ(lines.at(lines.size() - 2), "driver install failed for : x64\\KvVSSFilterInstall.inf");
  const auto events = desktop->events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "progress 100"), 0);
  // rfind from position 0 checks a prefix only, so the rest of the error text is left unchecked.
  EXPECT_EQ(events.at(4).rfind("message none \"Error\" \"UpdateService.RegKeyOpen failed (2): ", 0), 0u);
}

// One failed verification: the INF as passed, the service and driver file behind it, the bare INF
// name the rollback line uses, and the class key whose filter list is set up.
struct RollbackCase {
  const char* name;
  std::u16string inf;
  std::string service, driver, infName;
  const char* classKey;
};

TEST_F(WorkerTest, FailedVerificationRollsTheFilterBack) {
  const RollbackCase cases[] = {
      {"volume", u"x86\\KvVolumeFilterInstall.inf", "kvfltr", "kvfltr.sys", "KvVolumeFilterInstall.inf",
       kVolumeClassKey},
      {"snapshot", u"x64\\KvVSSFilterInstall.inf", "kvvssfltr", "kvvssfltr.sys", "KvVSSFilterInstall.inf",
       kSnapshotClassKey},
      {"snapshot typed with /", u"x64/KvVSSFilterInstall.inf", "kvvssfltr", "kvvssfltr.sys",
       "KvVSSFilterInstall.inf", kSnapshotClassKey},
  };
  for (const RollbackCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The driver file exists, so rollback can report it "found and deleted".
    writeFile(driverFile(c.driver), "driver");
    // Volume: the list lacks the filter. Snapshot: its start type cannot be read.
    setup->effects = [&](const std::string&) {
      addService(c.service, 3);
      setFilters(c.classKey, {c.service == "kvfltr" ? "other" : "kvvssfltr"});
    };
    // Reading the snapshot service's key is denied, so its start type cannot be read.
    if (c.service == "kvvssfltr")
      registry->failOn(platform::RegOp::Get, serviceKey(c.service), platform::err::AccessDenied);
    // The log keeps the lines of earlier cases, so only the lines past this count belong to this
    // run.
    const std::size_t before = installLines().size();
    run(true, false, c.inf);

    auto lines = installLines();
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
    // Rollback reports success only when the filter was in the list to remove. The volume case
    // reports failed even though its driver file and service are deleted.
    const bool removed = c.service == "kvvssfltr";  // the volume list never held kvfltr
    // The "/" case shows that the INF is logged as typed, while the bare name after either
    // separator is used in the rollback line.
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "Starting thread", "Install: 1", "Uninstall: 0", "installing driver ",
                  "driver install success for : " + pellmark::narrow(c.inf),
                  " " + pellmark::narrow(c.inf) + ". Executing rolled back ", c.driver + " found and deleted",
                  "Rolled back execution of " + c.infName + (removed ? " success " : " failed "), "thread exit "}));
    EXPECT_FALSE(fs::exists(driverFile(c.driver)));
    EXPECT_FALSE(registry->hasKey(serviceKey(c.service)));
    const auto events = desktop->events();
    // The error message is second to last, just before the dialog ends.
    EXPECT_EQ(events.at(events.size() - 2),
              "message none \"ERROR\" \"Driver install verification failed. Please contact Tolvex support\"");
    EXPECT_EQ(std::count(events.begin(), events.end(), "progress 100"), 0);
  }
}

TEST_F(WorkerTest, RollbackWithoutTheDriverFile) {
  // No driver file is written and no filter list is set, so deleting the driver fails and the
  // rollback reports failed.
  setup->effects = [&](const std::string&) { addService("kvfltr", 3); };
  run(true, false, u"x64\\KvVolumeFilterInstall.inf");
  const auto lines = installLines();
  EXPECT_EQ(lines.at(lines.size() - 3), "kvfltr.sys deleted delete error");
  EXPECT_EQ(lines.at(lines.size() - 2), "Rolled back execution of KvVolumeFilterInstall.inf failed ");
}

// In these cases only the bare KvVolumeFilterInstall.inf removes the snapshot class's filter. A
// path with a directory, the snapshot INF and an empty argument all remove the volume class's
// filter.
TEST_F(WorkerTest, UninstallPicksTheFilterByTheBareVolumeInfName) {
  const std::pair<std::u16string, const char*> cases[] = {
      {u"KvVolumeFilterInstall.inf", kSnapshotClassKey},
      {u"x64\\KvVolumeFilterInstall.inf", kVolumeClassKey},
      {u"x64\\KvVSSFilterInstall.inf", kVolumeClassKey},
      {u"", kVolumeClassKey},
  };
  for (const auto& [inf, removedFrom] : cases) {
    // Services and lists are set up again on each pass because every run removes one filter.
    addService("kvfltr");
    addService("kvvssfltr");
    setFilters(kVolumeClassKey, {"kvfltr"});
    setFilters(kSnapshotClassKey, {"kvvssfltr"});
    run(false, true, inf);
    const char* kept = removedFrom == kVolumeClassKey ? kSnapshotClassKey : kVolumeClassKey;
    EXPECT_EQ(filters(removedFrom), std::vector<std::string>{"<none>"});
    EXPECT_EQ(filters(kept).size(), 1u);
    const auto events = desktop->events();
    EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
              (std::vector<std::string>{"status \"Uninstalling driver\"", "progress 100", "end 0"}));
  }
  // Uninstall never executes an INF.
  EXPECT_TRUE(setup->commands.empty());
}

TEST(CmdLineTest, OnlyTheFirstCharacterDecidesUnlessTheArgumentIsAFile) {
  TempDir files;
  // A real file in a temporary directory, so the parser can find it on disk.
  const std::string existing = (files.path / "x64" / "KvVolumeFilterInstall.inf").string();
  writeFile(existing, "");
  const std::string missing = (files.path / "missing.inf").string();
  struct Case {
    std::vector<const char*> args;
    bool install, uninstall;
    std::u16string inf;
  };
  // From these cases: an argument naming an existing file becomes the INF. Otherwise one leading /
  // or - is skipped, and a lowercase i or u in the next place sets install or uninstall, so
  // "install" and "update.inf" count as switches. Any other argument without a leading / or -
  // becomes the INF, the last one winning. /I, /x, - and //i are ignored, and so is the missing
  // path, since it starts with /.
  const Case cases[] = {
      {{}, false, false, u""},
      {{"/i", "x64\\KvVolumeFilterInstall.inf"}, true, false, u"x64\\KvVolumeFilterInstall.inf"},
      {{"-i"}, true, false, u""},
      {{"install"}, true, false, u""},
      {{"/install", "/u"}, true, true, u""},
      {{"/I", "/x", "-"}, false, false, u""},
      {{"a.inf", "b.inf"}, false, false, u"b.inf"},
      {{"update.inf"}, false, true, u""},
      {{"//i"}, false, false, u""},
      {{"/u", "d\xc3\xa9p\xc3\xb4t.inf"}, false, true, u"d\u00e9p\u00f4t.inf"},
      // A host path to a file, not a switch.
      {{"/i", existing.c_str()}, true, false, pellmark::widen(existing)},
      {{existing.c_str(), "-u", missing.c_str()}, false, true, pellmark::widen(existing)},
  };
  for (const Case& c : cases) {
    // argv[0] is the program name, as in a real main.
    std::vector<char*> argv{const_cast<char*>("pellmark")};
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    pellmark::CmdLine cmd;
    pellmark::ParseCommandLine(cmd, static_cast<int>(argv.size()), argv.data());
    // Failures are labelled with the last argument, or with "(none)" when there are no arguments.
    const std::string shown = c.args.empty() ? "(none)" : c.args.back();
    EXPECT_EQ(cmd.install, c.install) << shown;
    EXPECT_EQ(cmd.uninstall, c.uninstall) << shown;
    EXPECT_EQ(cmd.GetInfFile(), c.inf) << shown;
  }
}

}  // namespace
