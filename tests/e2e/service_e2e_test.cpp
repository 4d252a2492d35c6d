// The agent as a service under the service controller, and in the foreground.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "e2e_support.h"

namespace {

using e2e::linesWith;
using e2e::Machine;

// Holds a listening socket on all addresses at a port.
struct PortHolder {
  // The value-initialised address leaves sin_addr at zero, which is the any-address, so the port
  // is held on every local address.
  explicit PortHolder(std::uint16_t port) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // bound is true only if socket, bind and listen all succeeded; the short-circuit skips bind
    // and listen once an earlier step failed, and tests check bound before relying on the port
    // being taken.
    bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  }
  // The descriptor is closed when the holder leaves scope, so the port stays taken for the rest of
  // the enclosing test body.
  ~PortHolder() { ::close(fd); }
  int fd;
  bool bound = false;
};

// Each test gets a fresh Machine with the service already installed, so it starts from a stopped,
// registered service.
class ServiceE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp keeps the test body from running, so tests never touch a null machine.
    if (e2e::binDir().empty()) GTEST_SKIP() << "KESTRAD_BIN is not set";
    machine = std::make_unique<Machine>();
    // An ASSERT failing in SetUp also stops the test before its body runs.
    ASSERT_EQ(machine->installService().status, 0);
  }

  // Starts the service and waits until the agent has finished its start-up
  // (the log file exists from then on).
  void startAndWaitForStartUp() {
    // The log file appears only once start-up is done, so waiting for it is the sign that the
    // agent is up; the caller's test stops at the first failed ASSERT here.
    const auto started = machine->svcStart();
    ASSERT_EQ(started.status, 0) << started.output;
    ASSERT_TRUE(e2e::waitUntil([&] { return std::filesystem::exists(machine->logFile()); }));
  }

  std::unique_ptr<Machine> machine;
};

TEST_F(ServiceE2eTest, ReportsRunningFirstAndStoppedAfterTheShutdownLine) {
  const auto started = machine->svcStart();
  ASSERT_EQ(started.status, 0) << started.output;
  // rfind with position 0 only matches at the start, so comparing it with 0 tests that the output
  // begins with this status line.
  EXPECT_EQ(started.output.rfind("RUNNING type=0x30 accepted=0x5 exit=0", 0), 0u) << started.output;
  const auto history = machine->serviceHistory();
  ASSERT_FALSE(history.empty());
  // The first state the controller recorded must be RUNNING, with no other state before it.
  EXPECT_EQ(history.front().rfind("RUNNING", 0), 0u);
  ASSERT_TRUE(e2e::waitUntil([&] { return std::filesystem::exists(machine->logFile()); }));

  // The control with code 4 asks for the current state; its output starts with the state the agent
  // last reported.
  const auto interrogated = machine->svcControl(4);
  EXPECT_EQ(interrogated.status, 0);
  EXPECT_EQ(interrogated.output.rfind("RUNNING", 0), 0u) << interrogated.output;

  const auto stopped = machine->svcStop();
  EXPECT_EQ(stopped.status, 0) << stopped.output;
  EXPECT_NE(stopped.output.find("STOPPED type=0x30"), std::string::npos) << stopped.output;
  EXPECT_NE(stopped.output.find("EXITED 0"), std::string::npos) << stopped.output;
  // Exactly one shutdown warning is expected in the file log, so a stop that is handled twice
  // would fail here.
  EXPECT_EQ(linesWith(machine->log(), "  WARN Service is shutting down").size(), 1u) << machine->log();
  // The start lines came before the file log existed: console only.
  EXPECT_EQ(linesWith(machine->serviceOutput(), "(Tolvex Windows Backup Agent) 2.27.0 build 11233").size(), 1u);
  // The banner goes only to the console; the file log must not contain it at all.
  EXPECT_TRUE(linesWith(machine->log(), "Tolvex").empty());
}

// A service has no terminal: a hang-up signal leaves it running, and the
// stop still ends it cleanly.
TEST_F(ServiceE2eTest, AHangUpSignalDoesNotEndTheService) {
  startAndWaitForStartUp();
  // The controller keeps the service process id in this file; it is read as text and parsed with
  // stoi below.
  const std::string pid = e2e::readFile(machine->root() / "services" / "kestrad" / "pid");
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(0, ::kill(std::stoi(pid), SIGHUP));
  // The fixed pause gives the signal time to arrive and be acted on before the process is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(machine->serviceProcessRunning()) << machine->serviceOutput();
  const auto stopped = machine->svcStop();
  EXPECT_NE(stopped.output.find("EXITED 0"), std::string::npos) << stopped.output;
}

TEST_F(ServiceE2eTest, FailedStatusReportIsLoggedWithItsErrorNumber) {
  // Sets the controller up so that a status report fails with error 6, the number the checks below
  // look for in the reply and the log.
  ASSERT_EQ(machine->svc({"fail-report", "kestrad", "2", "6"}).status, 0);
  startAndWaitForStartUp();
  const auto interrogated = machine->svcControl(4);
  EXPECT_NE(interrogated.status, 0);
  EXPECT_NE(interrogated.output.find("REPORT-FAILED 6"), std::string::npos) << interrogated.output;
  EXPECT_TRUE(machine->waitForLog("ERROR SetServiceStatus failed 6\n")) << machine->log();
  // Later reports go through again.
  EXPECT_EQ(machine->svcControl(4).status, 0);
}

TEST_F(ServiceE2eTest, StartUpFailureLeavesTheServiceRunningUntilStop) {
  const struct {
    std::string config, error;
  } cases[] = {
      {"NoSuchKey = 1\n", " ERROR Error parsing config file: "},
      // Only the last level of the log directory is created.
      {"LogDir = missing/log\n", " ERROR filesystem error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    // Each case rewrites the configuration and is stopped at the end of its loop pass, so the next
    // start begins from a stopped service.
    machine->writeConfig(c.config);
    ASSERT_EQ(machine->svcStart().status, 0);
    // The error is looked for in the console output, since a start-up that fails may never create
    // the file log.
    ASSERT_TRUE(e2e::waitUntil([&] { return machine->serviceOutput().find(c.error) != std::string::npos; }))
        << machine->serviceOutput();
    EXPECT_TRUE(machine->serviceProcessRunning());
    // Despite the failed start-up the service still reports RUNNING until it is stopped.
    EXPECT_EQ(machine->svcControl(4).output.rfind("RUNNING", 0), 0u);

    const auto stopped = machine->svcStop();
    EXPECT_EQ(stopped.status, 0);
    EXPECT_NE(stopped.output.find("STOPPED"), std::string::npos);
    EXPECT_NE(stopped.output.find("EXITED 0"), std::string::npos);
  }
}

TEST_F(ServiceE2eTest, OptionsComeFromTheStartParametersNotTheProgramPath) {
  // A help option in the stored program path would end the process with 1.
  const std::string key = "SYSTEM\\CurrentControlSet\\Services\\kestrad";
  // Appends -h to the stored program path; if options were taken from there, the process would end
  // with 1 at once.
  ASSERT_EQ(machine->kmachine({"reg", "set", key, "ImagePath",
                               "expand_sz:\"" + machine->programDir().string() + "\\kestrad.exe\" -h"})
                .status,
            0);
  startAndWaitForStartUp();
  // Stopping and starting again with -r shows that the start parameters are the ones the agent
  // reads.
  ASSERT_EQ(machine->svcStop().status, 0);
  ASSERT_EQ(machine->svcStart({"-r"}).status, 0);
  // Logged during option handling, before the file log exists.
  EXPECT_TRUE(e2e::waitUntil([&] {
    return machine->serviceOutput().find(" WARN Agent is running in disaster recovery mode") != std::string::npos;
  })) << machine->serviceOutput();
  EXPECT_TRUE(machine->serviceProcessRunning());
  EXPECT_EQ(machine->svcStop().status, 0);
}

TEST_F(ServiceE2eTest, StartParametersThatEndTheProcessEndItWithTheirStatus) {
  const struct {
    std::vector<std::string> args;
    const char* exited;
    const char* output;
  } cases[] = {
      {{"-h"}, "EXITED 1", "Generic options:"},
      {{"-i"}, "EXITED 1", "Failed to install service."},  // installed already
      {{"-d"}, "EXITED 0", "Deleted service successfully."},
  };
  // The order matters: -i must run while the service is still installed, and -d must be last
  // because it removes the service the other cases start.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ASSERT_EQ(machine->svcStart(c.args).status, 0);
    ASSERT_TRUE(e2e::waitUntil([&] { return !machine->serviceProcessRunning(); }));
    const auto history = machine->serviceHistory();
    ASSERT_FALSE(history.empty());
    // The last history entry is the exit record of the process, written once it has ended.
    EXPECT_EQ(history.back(), c.exited) << machine->serviceOutput();
    EXPECT_NE(machine->serviceOutput().find(c.output), std::string::npos) << machine->serviceOutput();
  }
}

// A service whose process ends at once, without reporting STOPPED, is shown
// stopped from then on (as a process that terminated unexpectedly), then
// with the process's exit status.
TEST_F(ServiceE2eTest, AServiceWhoseProcessEndsAtOnceIsShownStoppedWithItsExitStatus) {
  // The exact record the controller writes for a process that ended without reporting STOPPED; it
  // must come right before the EXITED record.
  const std::string stopped = "STOPPED type=0x30 accepted=0x0 exit=1067 service-exit=0 checkpoint=0 wait-hint=0";
  // The ASSERTs inside the lambda return only from the lambda, so a failed case does not skip the
  // rest of the test.
  const auto endsAtOnce = [&](const std::string& error) {
    ASSERT_EQ(machine->svcStart().status, 0);
    ASSERT_TRUE(e2e::waitUntil([&] { return !machine->serviceProcessRunning(); }));
    const auto status = machine->svc({"status", "kestrad"}).output;
    const auto history = machine->serviceHistory();
    ASSERT_GE(history.size(), 2u) << status;
    EXPECT_EQ(history[history.size() - 2], stopped) << status;
    EXPECT_EQ(history.back(), "EXITED 1") << status;
    EXPECT_NE(status.find("process: not running"), std::string::npos) << status;
    EXPECT_NE(machine->serviceOutput().find(error), std::string::npos) << machine->serviceOutput();
  };
  {
    SCOPED_TRACE("another agent holds the change-tracking device");
    auto other = machine->startConsole();
    // Waits until the console agent listens, or has ended, so the service start below meets a
    // device already held.
    ASSERT_TRUE(e2e::waitUntil([&] { return e2e::listening(machine->localPort()) || !other.running(); }));
    ASSERT_TRUE(other.running()) << other.output();
    endsAtOnce("Another agent holds the change-tracking device");
    EXPECT_EQ(other.terminate(std::chrono::seconds(30)), 0);
  }
  {
    SCOPED_TRACE("the control device is missing");
    // The device is moved away for this case and renamed back after it, so the final part can
    // start normally.
    std::filesystem::rename(machine->root() / "devices" / "KvControlDevice", machine->root() / "devices" / "moved");
    endsAtOnce("ERROR Failed to open control device.");
  }
  // A stop reported by the service itself is shown as it was reported.
  std::filesystem::rename(machine->root() / "devices" / "moved", machine->root() / "devices" / "KvControlDevice");
  startAndWaitForStartUp();
  ASSERT_EQ(machine->svcStop().status, 0);
  const auto history = machine->serviceHistory();
  ASSERT_GE(history.size(), 2u);
  const std::string reported = history[history.size() - 2];
  EXPECT_EQ(reported.rfind("STOPPED type=0x30 ", 0), 0u) << reported;
  // A stop the service reported itself carries its own exit value, not the one used for a process
  // that ended unreported.
  EXPECT_EQ(reported.find("exit=1067"), std::string::npos) << reported;
}

TEST_F(ServiceE2eTest, DeletingARunningServiceRemovesItsEntryOnceItStops) {
  const std::string key = "SYSTEM\\CurrentControlSet\\Services\\kestrad";
  startAndWaitForStartUp();
  // Deleting while running only marks the service: the registry entry stays until the stop, and a
  // second delete fails with 1.
  const auto deleted = machine->kestrad({"-d"});
  EXPECT_EQ(deleted.status, 0);
  EXPECT_NE(deleted.output.find("Deleted service successfully."), std::string::npos);
  EXPECT_EQ(machine->kmachine({"reg", "get", key, "ImagePath"}).status, 0);
  EXPECT_EQ(machine->kestrad({"-d"}).status, 1);  // already marked for deletion

  EXPECT_EQ(machine->svcStop().status, 0);
  EXPECT_NE(machine->kmachine({"reg", "get", key, "ImagePath"}).status, 0);
  // Installing again succeeds only because the entry was removed at the stop.
  EXPECT_EQ(machine->kestrad({"-i"}).status, 0);
}

TEST_F(ServiceE2eTest, BusyServerPortStopsTheAgentButNotTheService) {
  // The port is taken before the start, so the agent's bind fails while the service itself keeps
  // reporting RUNNING.
  PortHolder busy(machine->localPort());
  ASSERT_TRUE(busy.bound);
  startAndWaitForStartUp();
  const std::string failure = " ERROR Failed to bind to port (" + std::to_string(machine->localPort()) +
                              "). Is the service already running?";
  EXPECT_TRUE(machine->waitForLog(failure)) << machine->log();
  EXPECT_EQ(machine->svcControl(4).output.rfind("RUNNING", 0), 0u);
  EXPECT_EQ(machine->svcStop().status, 0);
}

TEST_F(ServiceE2eTest, RecoveryModeRetriesTheBusyPortUntilStopped) {
  PortHolder busy(machine->localPort());
  ASSERT_TRUE(busy.bound);
  ASSERT_EQ(machine->svcStart({"-r"}).status, 0);
  const std::string retry = " WARN Failed to start listening socket.  Retrying..";
  // Waiting for two retry lines proves the agent is looping, not just failing once.
  ASSERT_TRUE(e2e::waitUntil([&] { return linesWith(machine->log(), retry).size() >= 2; })) << machine->log();
  const auto stopped = machine->svcStop();
  EXPECT_EQ(stopped.status, 0);
  EXPECT_NE(stopped.output.find("STOPPED"), std::string::npos);
  const std::string log = machine->log();
  // The stop ends the retries with the last bind error of the server port.
  const std::string failure = " ERROR Failed to bind to port (" + std::to_string(machine->localPort()) + ")";
  EXPECT_NE(log.find(failure), std::string::npos) << log;
  // The last retry line must come before the final bind error, so the error is what ends the
  // retries.
  EXPECT_LT(log.rfind(retry), log.find(failure));
}

TEST(ServiceInstallE2eTest, ProgramPathIsTheWorkingDirectoryQuoted) {
  if (e2e::binDir().empty()) GTEST_SKIP() << "KESTRAD_BIN is not set";
  Machine machine;
  const auto elsewhere = machine.dir() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  ASSERT_EQ(machine.kestrad({"-i"}, elsewhere).status, 0);
  const auto value =
      machine.kmachine({"reg", "get", "SYSTEM\\CurrentControlSet\\Services\\kestrad", "ImagePath"});
  // The registry output escapes quotes and backslashes, so the expected text has an escaped quote
  // around the path and a doubled backslash before the file name.
  EXPECT_NE(value.output.find("\\\"" + elsewhere.string() + "\\\\kestrad.exe\\\""), std::string::npos)
      << value.output;
  const auto type = machine.kmachine({"reg", "get", "SYSTEM\\CurrentControlSet\\Services\\kestrad"}).output;
  EXPECT_NE(type.find("\"Start\"=dword:00000002"), std::string::npos) << type;
  EXPECT_NE(type.find("\"Type\"=dword:00000010"), std::string::npos) << type;
  EXPECT_NE(type.find("\"DisplayName\"=sz:\"Ambrel Backup Agent\""), std::string::npos) << type;
}

// Parameterised by the signal number sent to the foreground agent.
class ConsoleStopE2eTest : public ::testing::TestWithParam<int> {};

TEST_P(ConsoleStopE2eTest, SignalStopsTheForegroundAgentWithStatusZero) {
  if (e2e::binDir().empty()) GTEST_SKIP() << "KESTRAD_BIN is not set";
  Machine machine;
  auto agent = machine.startConsole();
  // Sending the signal only after the log file exists means it arrives after start-up, not during
  // it.
  ASSERT_TRUE(e2e::waitUntil([&] { return std::filesystem::exists(machine.logFile()); })) << agent.output();
  agent.signal(GetParam());
  EXPECT_EQ(agent.wait(), 0) << agent.output();
  // In the foreground the banner is printed exactly once to the console.
  EXPECT_EQ(linesWith(agent.output(), "(Tolvex Windows Backup Agent)").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Signals, ConsoleStopE2eTest, ::testing::Values(SIGINT, SIGTERM));

// In the foreground a start that fails tells the shell with its exit status.
TEST(ConsoleStartE2eTest, AFailedStartExitsWithOne) {
  if (e2e::binDir().empty()) GTEST_SKIP() << "KESTRAD_BIN is not set";
  Machine machine;
  // The port stays held for every case; each case must end with status 1 and its own error text.
  PortHolder busy(machine.localPort());
  ASSERT_TRUE(busy.bound);
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string config, error;
  } cases[] = {
      {"a busy port", {}, "", " ERROR Failed to bind to port (" + std::to_string(machine.localPort()) + ")"},
      {"an unknown option", {"--bogus"}, "", " ERROR Error parsing command line arguments: "},
      {"an unknown key", {}, "NoSuchKey = 1\n", " ERROR Error parsing config file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.config.empty()) machine.writeConfig(c.config);
    // Runs the agent in the foreground and waits for it to exit, returning its status and output.
    const auto o = machine.kestrad(c.args);
    EXPECT_EQ(o.status, 1) << o.output;
    EXPECT_NE(o.output.find(c.error), std::string::npos) << o.output;
  }
}

}  // namespace
