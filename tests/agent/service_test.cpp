// The service's control handler and status reports, and the installation
// and removal of its entry.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/service.h"
#include "platform/fake/fake_process.h"
#include "platform/fake/fake_registry.h"
#include "platform/fake/fake_service.h"
#include "platform/platform.h"
#include "winutil/service_state.h"

namespace {

using platform::ServiceState;

class AgentServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = std::make_unique<platform::Platform>();
    p->process = process;
    p->registry = registry;
    p->serviceHost = host;
    p->serviceManager = manager;
    platform::install(std::move(p));
    agentStopped = 0;
    serviceRunning = 1;
  }
  void TearDown() override {
    platform::install(nullptr);
    agentStopped = 0;
    serviceRunning = 1;
  }

  std::shared_ptr<platform::FakeProcess> process = std::make_shared<platform::FakeProcess>();
  std::shared_ptr<platform::FakeRegistry> registry = std::make_shared<platform::FakeRegistry>();
  std::shared_ptr<platform::FakeServiceHost> host = std::make_shared<platform::FakeServiceHost>();
  // The manager is built over the same fake registry, so what installService and deleteService do
  // shows up as keys and values that the install test reads back.
  std::shared_ptr<platform::FakeServiceManager> manager = std::make_shared<platform::FakeServiceManager>(registry);
};

TEST_F(AgentServiceTest, StopWaitsForTheAgentBeforeReportingStopped) {
  std::atomic<int> polls{0};
  // The handler waits for agentStopped by sleeping 500 ms per round. This hook sets it on the
  // third sleep, and checks at every sleep that serviceRunning is already 0 and that no status has
  // been reported yet, so the single Stopped report can only follow the agent's stop.
  process->onSleep = [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, std::chrono::milliseconds(500));
    EXPECT_EQ(serviceRunning, 0);
    EXPECT_TRUE(host->reports().empty());  // nothing before the agent has stopped
    if (++polls == 3) agentStopped = 1;
  };
  testing::internal::CaptureStdout();
  // Stdout is captured because the handler writes its shutdown warning there.
  serviceControlHandler(platform::control::Stop);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(polls, 3);
  ASSERT_EQ(host->reports().size(), 1u);
  EXPECT_EQ(host->reports()[0].state, ServiceState::Stopped);
  EXPECT_NE(out.find("  WARN Service is shutting down\n"), std::string::npos) << out;
}

TEST_F(AgentServiceTest, OtherControlsReportTheStatusAsItStands) {
  testing::internal::CaptureStdout();
  // Neither control value is a stop: each one still produces exactly one status report, while
  // serviceRunning stays 1 and no shutdown line is logged.
  for (std::uint32_t control : {4u, 0x80u}) serviceControlHandler(control);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("shutting down"), std::string::npos);
  ASSERT_EQ(host->reports().size(), 2u);
  EXPECT_EQ(serviceRunning, 1);
  // Once agentStopped is set, both a shutdown and a later interrogate report Stopped, so the
  // reported state comes from agentStopped rather than from the control that was received.
  agentStopped = 1;
  serviceControlHandler(platform::control::Shutdown);
  EXPECT_EQ(host->reports().back().state, ServiceState::Stopped);
  serviceControlHandler(platform::control::Interrogate);
  EXPECT_EQ(host->reports().back().state, ServiceState::Stopped);
}

TEST_F(AgentServiceTest, FailedReportIsLoggedWithTheErrorNumber) {
  // The fake host is told to fail a report with 6. The handler has no caller to return that
  // failure to, so it can only log the number after the call's name.
  host->failReport(1, 6);
  testing::internal::CaptureStdout();
  serviceControlHandler(platform::control::Interrogate);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" ERROR SetServiceStatus failed 6\n"), std::string::npos) << out;
}

TEST_F(AgentServiceTest, EntryReturnsAtOnceWhenTheHandlerCannotBeRegistered) {
  // Cleared first so that the checks below show the entry point never set it again once
  // registration had failed.
  serviceRunning = 0;
  ServiceMain({"kestrad"});  // the host runs no service: registration fails
  EXPECT_TRUE(host->reports().empty());
  EXPECT_EQ(serviceRunning, 0);
  EXPECT_EQ(agentStopped, 0);
}

TEST_F(AgentServiceTest, InstallWritesTheQuotedWorkingDirectoryAndDeleteRemovesIt) {
  process->cwd = "D:\\Tools";
  // Install returns 1 when it creates the entry. The working directory is joined with the
  // executable name and the whole path is put in quotes.
  EXPECT_EQ(installService(), 1);
  const std::string key = platform::serviceKeyPath("kestrad");
  EXPECT_EQ(registry->value(key, "ImagePath")->text(), "\"D:\\Tools\\kestrad.exe\"");
  EXPECT_EQ(registry->value(key, "DisplayName")->text(), "Ambrel Backup Agent");
  EXPECT_EQ(registry->value(key, "Start")->number(), 2u);
  EXPECT_EQ(registry->value(key, "Type")->number(), 0x10u);
  // A second install finds the entry and returns 0 without changing it.
  EXPECT_EQ(installService(), 0);  // exists

  // Delete removes the whole service key, so the second delete finds nothing and returns 0.
  EXPECT_EQ(deleteService(), 1);
  EXPECT_FALSE(registry->hasKey(key));
  EXPECT_EQ(deleteService(), 0);  // gone

  // With connecting to the manager failing with access denied, install and delete both return 0.
  manager->failConnect(platform::err::AccessDenied);
  EXPECT_EQ(installService(), 0);
  EXPECT_EQ(deleteService(), 0);
}

}  // namespace
