// The agent's start on the change-tracking control device: it does not start
// when the device is missing or already open elsewhere.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace fs = boost::filesystem;

namespace {

// Each test gets a fresh temporary directory holding a machine root made by `kmachine init`. The
// whole test is skipped when KESTRAD_BIN names no build directory.
class ControlDeviceE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("KESTRAD_BIN");
    // Skipping here leaves dir_ empty, so TearDown has nothing to remove.
    if (!bin || !*bin) GTEST_SKIP() << "KESTRAD_BIN is not set";
    bin_ = bin;
    // unique_path fills each % with a random hex digit, so parallel runs do not share a directory.
    dir_ = fs::temp_directory_path() / fs::unique_path("kestrad-kv-e2e-%%%%%%%%");
    fs::create_directories(dir_);
    // A failed ASSERT in SetUp keeps the test body from running on a machine that was never
    // initialized.
    ASSERT_EQ(shell(bin_ + "/tools/kmachine init '" + machine() + "'"), 0);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string machine() const { return (dir_ / "machine").string(); }
  std::string device() const { return machine() + "/devices/KvControlDevice"; }
  // Runs `command` through the shell with KESTRAD_MACHINE set to `root`, or to this test's machine
  // when `root` is empty, and kills it after 60 s. Its output replaces out.txt on every call.
  int shell(const std::string& command, const std::string& root = "") const {
    const int status = std::system(("KESTRAD_MACHINE='" + (root.empty() ? machine() : root) +
                                    "' timeout -s KILL 60 " + command + " >'" +
                                    (dir_ / "out.txt").string() + "' 2>&1")
                                       .c_str());
    // A command ended by a signal gives -1 rather than a status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string output() const {
    std::ifstream in((dir_ / "out.txt").string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Runs the agent until it ends by itself.
  int agent(const std::string& root = "") const { return shell("'" + bin_ + "/agent/kestrad'", root); }
  // The line of the output just before the control device's failure.
  std::string lineBeforeFailure() const;

  std::string bin_;
  fs::path dir_;
};

// The agent's error number follows this prefix, so the tests append the expected number and the
// newline.
const std::string failure =
    "ERROR Failed to open control device.  Have you rebooted since the agent was installed? "
    "Error: ";

// Keeps the last line seen before the first line containing `failure`. If there is no such line it
// gives the output's last line, and if the failure is the first line it gives "".
std::string ControlDeviceE2eTest::lineBeforeFailure() const {
  std::istringstream lines(output());
  std::string previous, line;
  while (std::getline(lines, line) && line.find(failure) == std::string::npos) previous = line;
  return previous;
}

// The stand-in says what it found ahead of the failure line.
TEST_F(ControlDeviceE2eTest, WithoutTheDriverTheAgentExitsWithOne) {
  // A path that is never created, so the agent is started on a machine root that does not exist.
  const std::string nowhere = (dir_ / "nowhere").string();
  const struct {
    const char* what;
    std::string root;
    std::string cause;
  } cases[] = {
      {"no device", machine(),
       "ERROR Machine root " + machine() + " has no change-tracking device: " + device() + " does not exist."},
      {"no machine root", nowhere,
       "ERROR Machine root " + nowhere + " does not exist (named by KESTRAD_MACHINE)."},
  };
  // Removing the device gives the first case. The second case never reaches it.
  fs::remove_all(device());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(agent(c.root), 1);
    EXPECT_NE(output().find(failure + "2\n"), std::string::npos) << output();
    EXPECT_NE(lineBeforeFailure().find(c.cause), std::string::npos) << output();
  }
}

TEST_F(ControlDeviceE2eTest, DeviceOpenElsewhereKeepsTheAgentFromStarting) {
  // O_CLOEXEC keeps this descriptor, and so its lock, out of the agent started by std::system. The
  // lock stays with this process alone.
  const int held = ::open((device() + "/open.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(agent(), 1);
  ::close(held);
  EXPECT_NE(output().find(failure + "32\n"), std::string::npos) << output();
  EXPECT_NE(lineBeforeFailure().find("ERROR Another agent holds the change-tracking device of the machine root " +
                                     machine() + "."),
            std::string::npos)
      << output();
}

}  // namespace
