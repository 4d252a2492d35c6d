/*
 * Tests the installer's driver steps: installing an INF and setting its service to start at boot,
 * verifying service and class-filter registry values, deleting services, and removing the filters
 * on uninstall. FakeMachine from installer_fixture supplies fake setup, registry, services and
 * desktop objects, along with detailLines, the transcript of the steps' detail lines. Each test
 * arranges fake state (services, filter lists, injected failures), calls a step, and then checks
 * its return value, the registry, the new transcript lines and the desktop events, where error
 * boxes appear. The transcript keeps growing over a test, so several tests compare only the lines
 * added after a point they recorded.
 */
#include "installer/driver_steps.h"

#include <gtest/gtest.h>

#include "installer_fixture.h"
#include "platform/error.h"

using namespace installer_test;
using platform::RegValue;
using platform::ValueType;

namespace {

// A system message as the transcript shows it: its CR LF escaped.
std::string shownMessage(platform::Code code) {
  // The message has to end in CR LF, which is checked before the last two characters are swapped
  // for the escaped text the transcript shows.
  std::string text = platform::systemMessage(code);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  return text.substr(0, text.size() - 2) + "\\r\\n";
}

class DriverStepsTest : public FakeMachine {};

TEST_F(DriverStepsTest, InstallRunsTheSectionAndMakesTheServiceStartAtBoot) {
  // effects runs when setup runs the INF section, standing in for the INF creating kvfltr with
  // Start 3; the install then has to change Start to 0.
  setup->effects = [&](const std::string&) { addService("kvfltr", 3); };
  EXPECT_TRUE(CallbackInstallDriver(nullptr, u"x64\\KvVolumeFilterInstall.inf"));
  EXPECT_EQ(setup->commands, std::vector<std::string>{"DefaultInstall 128 x64\\KvVolumeFilterInstall.inf"});
  EXPECT_EQ(registry->value(serviceKey("kvfltr"), "Start"), RegValue::dword(0));
  EXPECT_EQ(detailLines(), std::vector<std::string>{"Installing : x64\\KvVolumeFilterInstall.inf"});
  EXPECT_TRUE(desktop->events().empty());
}

// An INF name the step does not know is still run, but no service is updated and nothing goes to
// the transcript.
TEST_F(DriverStepsTest, InstallOfAnUnknownInfRunsItWithoutTouchingAService) {
  addService("kvfltr", 3);
  EXPECT_TRUE(CallbackInstallDriver(nullptr, u"drivers\\Other.inf"));
  EXPECT_EQ(setup->commands, std::vector<std::string>{"DefaultInstall 128 drivers\\Other.inf"});
  EXPECT_EQ(registry->value(serviceKey("kvfltr"), "Start"), RegValue::dword(3));
  EXPECT_TRUE(detailLines().empty());
}

TEST_F(DriverStepsTest, InstallLogsRefusedDirectivesAndFailsOnAnInfThatCannotBeRead) {
  setup->result.refused = {"CopyFiles refused for ../x.sys: the name leaves its folder"};
  setup->effects = [&](const std::string&) { addService("kvfltr", 3); };
  // Forward slashes in the path appear as backslashes in the command and transcript lines, and
  // refused directives are logged before the Installing line.
  EXPECT_TRUE(CallbackInstallDriver(nullptr, u"x64/KvVolumeFilterInstall.inf"));
  EXPECT_EQ(detailLines(), (std::vector<std::string>{"CopyFiles refused for ../x.sys: the name leaves its folder",
                                                     "Installing : x64\\KvVolumeFilterInstall.inf"}));
  EXPECT_EQ(registry->value(serviceKey("kvfltr"), "Start"), RegValue::dword(0));

  // When the INF cannot be read, the step returns false before touching the service, so Start
  // stays 3 and no error box is shown.
  setup->result = {platform::Status{platform::err::FileNotFound}, {}};
  registry->set(serviceKey("kvfltr"), "Start", RegValue::dword(3));
  EXPECT_FALSE(CallbackInstallDriver(nullptr, u"x64\\KvVolumeFilterInstall.inf"));
  EXPECT_EQ(detailLines().back(),
            "CallbackInstallDriver : Could not open x64\\KvVolumeFilterInstall.inf: error code : 2");
  EXPECT_EQ(registry->value(serviceKey("kvfltr"), "Start"), RegValue::dword(3));
  EXPECT_TRUE(desktop->events().empty());
}

// With no effects set, nothing creates the service, so opening its key fails and an error box is
// shown with the code and its system message.
TEST_F(DriverStepsTest, InstallFailsWithAnErrorBoxWhenTheServiceCannotBeUpdated) {
  // The INF did not create the service.
  EXPECT_FALSE(CallbackInstallDriver(nullptr, u"x86\\KvVSSFilterInstall.inf"));
  EXPECT_EQ(detailLines(), (std::vector<std::string>{"Installing : x86\\KvVSSFilterInstall.inf",
                                                     "UpdateService : Could not open service"}));
  EXPECT_EQ(desktop->events(),
            std::vector<std::string>{
                "message none \"Error\" \"UpdateService.RegKeyOpen failed (2): " + shownMessage(2) + "\""});

  addService("kvvssfltr");
  // The service now exists, but writing Start fails; that is reported as a set-value failure with
  // its own box.
  registry->failOn(platform::RegOp::Put, serviceKey("kvvssfltr"), platform::err::AccessDenied);
  EXPECT_FALSE(CallbackInstallDriver(nullptr, u"x86\\KvVSSFilterInstall.inf"));
  EXPECT_EQ(detailLines().back(), "UpdateService : Could not set registry value");
  EXPECT_EQ(desktop->events().back(),
            "message none \"Error\" \"UpdateService.RegSetValueEx failed (5): " + shownMessage(5) + "\"");
}

// One verification case: its label, the stored value, the expected result, and the transcript
// lines that call should add.
struct ValueCase {
  const char* name;
  RegValue value;
  bool ok;
  std::vector<std::string> lines;
};

TEST_F(DriverStepsTest, VerifyRegistryValueJudgesByType) {
  const std::string key = "SYSTEM\\Test";
  // Eight bytes: "kvfltr", an explicit NUL and the literal's own terminator, which makes a
  // double-NUL list of one name. Dword cases pass an empty string instead.
  const std::string list("kvfltr\0", 8);
  const ValueCase cases[] = {
      {"start 0", RegValue::dword(0), true, {"Verification success in : SYSTEM\\Test"}},
      {"start 2", RegValue::dword(2), false, {"Verification  faliure in SYSTEM\\Test : value mismatch"}},
      {"string",
       RegValue::string("0"),
       false,
       {"Verification faliure in SYSTEM\\Test: Registry data type not supported "}},
      {"filter after another",
       RegValue::multiString({"other", "kvfltr"}),
       true,
       {"Verification looking for :kvfltr found : other", "Verification success in :SYSTEM\\Test"}},
      {"filter followed by another",
       RegValue::multiString({"kvfltr", "other"}),
       true,
       {"Verification looking for : found : other", "Verification success in :SYSTEM\\Test"}},
      {"filter missing",
       RegValue::multiString({"a", "b"}),
       false,
       {"Verification looking for :kvfltr found : a", "Verification looking for :kvfltr found : b",
        "Verification faliure in SYSTEM\\Test : value mis match"}},
      // No terminating NULs: the walk stops at the end of the data.
      {"unterminated list",
       RegValue{ValueType::MultiString, {'a', 'b', 'c'}},
       false,
       {"Verification looking for :kvfltr found : abc", "Verification faliure in SYSTEM\\Test : value mis match"}},
      {"unterminated dword",
       RegValue{ValueType::Dword, {'1'}},
       false,
       {"Verification  faliure in SYSTEM\\Test : value mismatch"}},
  };
  // The number of transcript lines already compared, so each case checks only the lines its own
  // call added.
  std::size_t seen = 0;
  for (const ValueCase& c : cases) {
    registry->set(key, "V", c.value);
    const bool dword = c.value.type == ValueType::Dword;
    EXPECT_EQ(pellmark::VerifyRegistryValue(u"SYSTEM\\Test", "V", dword ? std::string() : list), c.ok) << c.name;
    auto lines = detailLines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(seen), lines.end()), c.lines) << c.name;
    seen = lines.size();
  }
}

// The first call finds no service key; after Type is set, the key exists but Start is missing, and
// each case logs its own failure.
TEST_F(DriverStepsTest, VerifyRegistryValueReportsAMissingKeyOrValue) {
  EXPECT_FALSE(pellmark::VerifyServiceStart(u"kvfltr"));
  registry->set(serviceKey("kvfltr"), "Type", RegValue::dword(1));
  EXPECT_FALSE(pellmark::VerifyServiceStart(u"kvfltr"));
  EXPECT_EQ(detailLines(),
            (std::vector<std::string>{
                "Verification faliure in SYSTEM\\CurrentControlSet\\Services\\kvfltr: Could not open Registry key: "
                "error code : 2",
                "Verification faliure in SYSTEM\\CurrentControlSet\\Services\\kvfltr: can not query for key value : "
                "error code : 2"}));
}

// For the volume filter, verify checks both the service's Start and the volume class's
// UpperFilters list. A failure on either gives a line naming the INF or the x86/x64 filter.
TEST_F(DriverStepsTest, VerifyChecksTheVolumeFiltersServiceAndClassList) {
  addService("kvfltr", 0);
  setFilters(kVolumeClassKey, {"other", "kvfltr"});
  EXPECT_TRUE(CallbackInstallDriverVerify(u"x64\\KvVolumeFilterInstall.inf"));

  addService("kvfltr", 2);
  setFilters(kVolumeClassKey, {"other"});
  const std::size_t before = detailLines().size();
  EXPECT_FALSE(CallbackInstallDriverVerify(u"x86\\KvVolumeFilterInstall.inf"));
  auto lines = detailLines();
  lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Verification  faliure in SYSTEM\\CurrentControlSet\\Services\\kvfltr : value mismatch",
                       "Verification faliure in: x86\\KvVolumeFilterInstall.inf",
                       "Verification looking for :kvfltr found : other",
                       "Verification faliure in System\\CurrentControlSet\\Control\\Class\\"
                       "{71A27CDD-812A-11D0-BEC7-08002BE2092F} : value mis match",
                       "Verification faliure in: x86 UpperFilter {71A27CDD-812A-11D0-BEC7-08002BE2092F}"}));
}

// The snapshot filter's verify reads only its service. Name matching is case-sensitive, and an
// unknown or null INF returns true without logging anything.
TEST_F(DriverStepsTest, VerifyOfTheSnapshotFilterChecksOnlyItsService) {
  addService("kvvssfltr", 0);
  EXPECT_TRUE(CallbackInstallDriverVerify(u"x64\\KvVSSFilterInstall.inf"));
  addService("kvvssfltr", 3);
  EXPECT_FALSE(CallbackInstallDriverVerify(u"x64\\KvVSSFilterInstall.inf"));
  EXPECT_EQ(detailLines().back(), "Verification faliure in: x64\\KvVSSFilterInstall.inf");
  // Unknown INFs, and known names in another case, verify nothing.
  const std::size_t before = detailLines().size();
  EXPECT_TRUE(CallbackInstallDriverVerify(u"x64\\kvvssfilterinstall.inf"));
  EXPECT_TRUE(CallbackInstallDriverVerify(nullptr));
  EXPECT_EQ(detailLines().size(), before);
}

// A stopped service is deleted and its key goes away. A running one is only marked for deletion,
// so its key stays, and a second call still succeeds, logging the marked-for-deletion message. A
// missing service fails when it is opened, and a refused connection fails when the service manager
// is opened.
TEST_F(DriverStepsTest, DeleteKvServiceOutcomes) {
  addService("kvfltr");
  EXPECT_TRUE(pellmark::DeleteKvService(u"kvfltr"));
  EXPECT_FALSE(registry->hasKey(serviceKey("kvfltr")));

  addService("kvvssfltr");
  services->setRunning("kvvssfltr", true);
  EXPECT_TRUE(pellmark::DeleteKvService(u"kvvssfltr"));
  EXPECT_TRUE(pellmark::DeleteKvService(u"kvvssfltr"));  // already marked for deletion
  EXPECT_TRUE(registry->hasKey(serviceKey("kvvssfltr")));

  EXPECT_FALSE(pellmark::DeleteKvService(u"kvfltr"));
  services->failConnect(platform::err::AccessDenied);
  EXPECT_FALSE(pellmark::DeleteKvService(u"kvvssfltr"));
  EXPECT_EQ(detailLines(),
            (std::vector<std::string>{
                "DeleteKvService success for kvfltr : ", "DeleteKvService success for kvvssfltr : ",
                "DeleteKvService success for kvvssfltr: The specified service has already been marked for deletion.",
                "DeleteKvService error for kvfltr: Opening Service",
                "DeleteKvService error for kvvssfltr: opening service provider"}));
}

// The uninstall deletes kvfltr and removes it from UpperFilters, keeping the other names in order.
TEST_F(DriverStepsTest, UninstallTakesTheVolumeFilterOffItsClass) {
  addService("kvfltr");
  setFilters(kVolumeClassKey, {"other", "kvfltr", "last"});
  EXPECT_TRUE(pellmark::CallbackUnInstallDriverFilter(nullptr, u""));
  EXPECT_FALSE(registry->hasKey(serviceKey("kvfltr")));
  EXPECT_EQ(filters(kVolumeClassKey), (std::vector<std::string>{"other", "last"}));

  // The service is gone now: logged, and the filter still comes off.
  setFilters(kVolumeClassKey, {"kvfltr"});
  // Service deletion fails here, but the call still returns true because the filter came off. A
  // list left empty loses the value while the class key stays.
  EXPECT_TRUE(pellmark::CallbackUnInstallDriverFilter(nullptr, u""));
  EXPECT_FALSE(registry->value(kVolumeClassKey, "UpperFilters"));
  EXPECT_TRUE(registry->hasKey(kVolumeClassKey));

  // With no UpperFilters value, or a list without kvfltr, the call returns false and logs
  // ERROR_FILE_NOT_FOUND in both cases.
  EXPECT_FALSE(pellmark::CallbackUnInstallDriverFilter(nullptr, u""));
  setFilters(kVolumeClassKey, {"other"});
  EXPECT_FALSE(pellmark::CallbackUnInstallDriverFilter(nullptr, u""));
  EXPECT_EQ(filters(kVolumeClassKey), std::vector<std::string>{"other"});

  const std::string opening = "DeleteKvService error for kvfltr: Opening Service";
  const std::string notDeleted = "Uninstall faliure: Could not delete service kvfltr-CallbackUnInstallDriverFilter";
  const std::string removed = "Uninstall Successfull : UpperFilter registry found and deleted";
  const std::string absent = "Uninstall error: ERROR_FILE_NOT_FOUND";
  EXPECT_EQ(detailLines(),
            (std::vector<std::string>{"DeleteKvService success for kvfltr : ", removed, opening, notDeleted, removed,
                                      opening, notDeleted, absent, opening, notDeleted, absent}));
}

TEST_F(DriverStepsTest, UninstallWithoutTheClassKey) {
  EXPECT_FALSE(pellmark::CallbackUnInstallDriverFilter(nullptr, u""));
  EXPECT_EQ(detailLines().back(), "Uninstall error: Key not found");
  const std::size_t before = detailLines().size();
  EXPECT_FALSE(pellmark::CallbackUnInstallDriverFileExclude(nullptr, u""));
  EXPECT_EQ(detailLines().size(), before + 2);  // the service lines only
  EXPECT_EQ(detailLines().back(),
            "Uninstall faliure: Could not delete service kvvssfltr-CallbackUnInstallDriverFileExclude");
}

// The write failure is reported, and the stored list still contains kvvssfltr.
TEST_F(DriverStepsTest, UninstallReportsAFailedWrite) {
  addService("kvvssfltr");
  setFilters(kSnapshotClassKey, {"kvvssfltr", "other"});
  registry->failOn(platform::RegOp::Put, kSnapshotClassKey, platform::err::AccessDenied);
  EXPECT_FALSE(pellmark::CallbackUnInstallDriverFileExclude(nullptr, u""));
  EXPECT_EQ(detailLines().back(), "Uninstall faliure: UpperFilter registry key remove");
  EXPECT_EQ(filters(kSnapshotClassKey), (std::vector<std::string>{"kvvssfltr", "other"}));
}

}  // namespace
