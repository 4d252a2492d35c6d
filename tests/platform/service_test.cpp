// The service database in the registry, the service host over the
// controller's channel, and the dispatcher's rules.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/fake/fake_service.h"
#include "platform/linux/linux_service.h"
#include "platform/linux/service_channel.h"
#include "temp_dir.h"

namespace {

using namespace platform;
using channel::LineReader;

// Entry shared by the database tests: a quoted command line and automatic start.
ServiceEntry kestradEntry() {
  ServiceEntry e;
  e.name = "kestrad";
  e.displayName = "Ambrel Backup Agent";
  e.commandLine = "\"C:\\Agent\\kestrad.exe\"";
  e.start = StartMode::Automatic;
  return e;
}

// Creating a service writes its settings as values under serviceKeyPath of its name. These are the
// command line as an ExpandString ImagePath, numeric Type, Start and ErrorControl, the display
// name, and LocalSystem as ObjectName. A handle closes once; closing it again gives InvalidHandle.
TEST(ServiceDatabaseTest, CreateWritesTheEntryAndRefusesASecond) {
  auto registry = std::make_shared<FakeRegistry>();
  FakeServiceManager manager(registry);
  ASSERT_TRUE(manager.connect());
  auto ref = manager.create(kestradEntry());
  ASSERT_TRUE(ref);
  EXPECT_TRUE((*ref)->close());
  EXPECT_EQ((*ref)->close().code, err::InvalidHandle);

  const std::string key = serviceKeyPath("kestrad");
  EXPECT_EQ(registry->value(key, "ImagePath")->text(), "\"C:\\Agent\\kestrad.exe\"");
  EXPECT_EQ(registry->value(key, "ImagePath")->type, ValueType::ExpandString);
  EXPECT_EQ(registry->value(key, "Type")->number(), 0x10u);
  EXPECT_EQ(registry->value(key, "Start")->number(), 2u);
  EXPECT_EQ(registry->value(key, "ErrorControl")->number(), 1u);
  EXPECT_EQ(registry->value(key, "DisplayName")->text(), "Ambrel Backup Agent");
  EXPECT_EQ(registry->value(key, "ObjectName")->text(), "LocalSystem");
  // A second create under the same name fails with ServiceExists. Opening a name never created
  // fails with ServiceDoesNotExist.
  EXPECT_EQ(manager.create(kestradEntry()).error(), err::ServiceExists);
  EXPECT_EQ(manager.open("other", false).error(), err::ServiceDoesNotExist);
}

// Removing a service marked running only marks it for deletion. The key stays, and further removes
// and creates fail with ServiceMarkedForDelete until the service stops, when the key goes. The
// upper-case setRunning shows names match regardless of case.
TEST(ServiceDatabaseTest, RemovingARunningServiceWaitsForItsStop) {
  auto registry = std::make_shared<FakeRegistry>();
  FakeServiceManager manager(registry);
  manager.create(kestradEntry());
  manager.setRunning("KESTRAD", true);
  EXPECT_TRUE((*manager.open("kestrad", false))->remove());
  EXPECT_TRUE(registry->hasKey(serviceKeyPath("kestrad")));
  EXPECT_EQ((*manager.open("kestrad", false))->remove().code, err::ServiceMarkedForDelete);
  EXPECT_EQ(manager.create(kestradEntry()).error(), err::ServiceMarkedForDelete);
  manager.setRunning("kestrad", false);
  EXPECT_FALSE(registry->hasKey(serviceKeyPath("kestrad")));

  manager.create(kestradEntry());
  EXPECT_TRUE((*manager.open("kestrad", false))->remove());  // not running: at once
  EXPECT_FALSE(registry->hasKey(serviceKeyPath("kestrad")));

  // failConnect makes connect fail with the code given.
  manager.failConnect(err::AccessDenied);
  EXPECT_EQ(manager.connect().code, err::AccessDenied);
}

// The controller's end of a channel to a LinuxServiceHost on this process.
class ServiceChannelTest : public ::testing::Test {
 protected:
  // The controller keeps one end of a socket pair, and the other end's descriptor number goes into
  // the environment variable, which is how a host in this process finds its channel. The service's
  // directory under services holds per-service files such as fail-report.
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    controller = fds[0];
    ::setenv(channel::kEnvironmentVariable, std::to_string(fds[1]).c_str(), 1);
    std::filesystem::create_directories(dir.path / "services" / "kestrad");
  }
  void TearDown() override {
    ::unsetenv(channel::kEnvironmentVariable);
    if (controller >= 0) ::close(controller);
  }

  void send(const std::string& line) { ASSERT_TRUE(channel::writeAll(controller, line)); }
  std::string next() {
    std::string line;
    return reader.next(line, 30000) == LineReader::Outcome::Line ? line : "<none>";
  }

  TempDir dir;
  int controller = -1;
  // Built on descriptor -1; each test rebinds it to controller before reading.
  LineReader reader{-1};
};

// The start line carries arguments with a space and a percent sign, which must reach the entry
// unchanged. Each status comes back as STATUS followed by its seven fields in decimal, so 0x30
// reads as 48 and Running as 4.
TEST_F(ServiceChannelTest, StartControlsAndStatusesTravelTheChannel) {
  reader = LineReader(controller);
  LinuxServiceHost host(dir.path);
  std::vector<std::string> entryArgs;
  std::vector<std::uint32_t> controls;
  std::atomic<bool> stop{false};
  ServiceStatus running{0x30, ServiceState::Running, 5, 0, 0, 0, 0};

  std::thread dispatcher([&] {
    EXPECT_TRUE(host.runDispatcher("kestrad", [&](std::vector<std::string> args) {
      entryArgs = args;
      host.registerHandler("kestrad", [&](std::uint32_t c) {
        controls.push_back(c);
        ServiceStatus s = running;
        if (c == control::Stop) s.state = ServiceState::Stopped;
        host.report(s);
      });
      host.report(running);
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }));
  });
  send(channel::startLine({"kestrad", "-r", "a b%c"}));
  EXPECT_EQ(next(), "STATUS 48 4 5 0 0 0 0");
  // The handler answers every control with a report. Only the second control here makes it report
  // Stopped, which the status shows as state 1.
  send(channel::controlLine(4));
  EXPECT_EQ(next(), "STATUS 48 4 5 0 0 0 0");
  send(channel::controlLine(1));
  EXPECT_EQ(next(), "STATUS 48 1 5 0 0 0 0");
  // The entry loops until this flag is set, so setting it lets the entry return.
  stop = true;
  dispatcher.join();  // returns once STOPPED was reported
  EXPECT_EQ(entryArgs, (std::vector<std::string>{"kestrad", "-r", "a b%c"}));
  EXPECT_EQ(controls, (std::vector<std::uint32_t>{4, 1}));
}

TEST_F(ServiceChannelTest, InjectedReportFaultFailsThatReportOnly) {
  reader = LineReader(controller);
  // The file's "2 6" makes the second report fail with code 6. The controller sees REPORT-FAILED 6
  // in its place, and the reports before and after go through.
  std::ofstream(dir.path / "services" / "kestrad" / "fail-report") << "2 6\n";
  LinuxServiceHost host(dir.path);
  std::vector<Code> results;
  std::thread dispatcher([&] {
    host.runDispatcher("kestrad", [&](std::vector<std::string>) {
      host.registerHandler("kestrad", [](std::uint32_t) {});
      for (auto state : {ServiceState::Running, ServiceState::Running, ServiceState::Stopped})
        results.push_back(host.report({0x30, state, 5, 0, 0, 0, 0}).code);
    });
  });
  send(channel::startLine({"kestrad"}));
  EXPECT_EQ(next(), "STATUS 48 4 5 0 0 0 0");
  EXPECT_EQ(next(), "REPORT-FAILED 6");
  EXPECT_EQ(next(), "STATUS 48 1 5 0 0 0 0");
  dispatcher.join();
  // results is filled on the dispatcher thread and read only after the join.
  EXPECT_EQ(results, (std::vector<Code>{0, 6, 0}));
}

// Without the environment variable there is no channel. runDispatcher fails at once with
// NotUnderServiceController as the last error and never runs the entry, and registerHandler fails
// too.
TEST(ServiceHostTest, WithoutAChannelTheDispatcherFailsAtOnce) {
  TempDir dir;
  ::unsetenv(channel::kEnvironmentVariable);
  LinuxServiceHost host(dir.path);
  bool ran = false;
  EXPECT_FALSE(host.runDispatcher("kestrad", [&](std::vector<std::string>) { ran = true; }));
  EXPECT_EQ(lastError(), err::NotUnderServiceController);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(host.registerHandler("kestrad", [](std::uint32_t) {}));
}

// The entry returns right after its first report, yet the registered handler keeps the dispatcher
// answering controls. It returns only after the handler reports Stopped.
TEST(ServiceHostTest, EntryThatEndsEarlyStillAnswersTheNextStop) {
  FakeServiceHost host;
  std::atomic<bool> entryDone{false};
  std::thread dispatcher([&] {
    EXPECT_TRUE(host.runDispatcher("kestrad", [&](std::vector<std::string>) {
      host.registerHandler("kestrad", [&](std::uint32_t c) {
        host.report({0x30, c == control::Stop ? ServiceState::Stopped : ServiceState::Running, 5, 0, 0, 0, 0});
      });
      host.report({0x30, ServiceState::Running, 5, 0, 0, 0, 0});
      entryDone = true;
    }));
  });
  ASSERT_TRUE(host.waitForReports(1, std::chrono::seconds(30)));
  while (!entryDone) std::this_thread::yield();
  host.control(control::Interrogate);
  ASSERT_TRUE(host.waitForReports(2, std::chrono::seconds(30)));
  host.control(control::Stop);
  dispatcher.join();
  ASSERT_EQ(host.reports().size(), 3u);
  EXPECT_EQ(host.reports()[1].state, ServiceState::Running);
  EXPECT_EQ(host.reports()[2].state, ServiceState::Stopped);
}

}  // namespace

namespace {

TEST(ServiceHostTest, EntryThatThrowsEndsOnlyItself) {
  // Without a handler the dispatcher returns once the entry has ended; with
  // one it still answers the next STOP.
  for (const bool withHandler : {false, true}) {
    FakeServiceHost host;
    std::thread dispatcher([&] {
      // The entry's exception does not leave runDispatcher, which still returns true.
      EXPECT_TRUE(host.runDispatcher("kestrad", [&](std::vector<std::string>) {
        if (withHandler)
          host.registerHandler("kestrad", [&](std::uint32_t) {
            host.report({0x30, ServiceState::Stopped, 5, 0, 0, 0, 0});
          });
        throw std::runtime_error("entry failed");
      }));
    });
    if (withHandler) host.control(control::Stop);
    dispatcher.join();
    // The only report possible is the handler's one Stopped report, made only when a handler was
    // registered.
    EXPECT_EQ(host.reports().size(), withHandler ? 1u : 0u) << withHandler;
  }
}

}  // namespace
