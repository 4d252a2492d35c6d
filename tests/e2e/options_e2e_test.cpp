// The agent's command line and configuration file, through the real program:
// help, service installation and removal, and parse errors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace fs = boost::filesystem;

namespace {

// Result of one child run: status is the exit code when the child exited normally, or -1 when it
// ended by a signal or could not be spawned. out holds stdout and stderr together, in the order
// they were written.
struct Outcome {
  int status;
  std::string out;
};

// An unset or empty KESTRAD_BIN gives an empty string, which SetUp treats as a reason to skip the
// test.
std::string binDir() {
  const char* bin = std::getenv("KESTRAD_BIN");
  return bin && *bin ? bin : "";
}

class OptionsE2eTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary directory holding a machine made by kmachine init. Every
  // later run points at that machine through KESTRAD_MACHINE, so nothing is shared between tests.
  // A failed init stops the test here.
  void SetUp() override {
    if (binDir().empty()) GTEST_SKIP() << "KESTRAD_BIN is not set";
    dir_ = fs::temp_directory_path() / fs::unique_path("kestrad-opt-e2e-%%%%%%%%");
    fs::create_directories(dir_);
    ASSERT_EQ(run({binDir() + "/tools/kmachine", "init", (dir_ / "machine").string()}).status, 0);
  }
  // dir_ is still empty when SetUp skipped before creating the directory, so nothing is removed
  // then.
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs a program in the test's machine with stdout and stderr captured;
  // `timeout` ends it should it not stop by itself.
  Outcome run(std::vector<std::string> argv) const {
    // Once the timeout prefix is added, args[0] is "timeout" and argv[4] is the program the caller
    // asked for; the spawn-failure message names argv[4].
    argv.insert(argv.begin(), {"timeout", "-s", "KILL", "60"});
    const std::string outFile = (dir_ / "out.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 is opened with O_TRUNC, so each run overwrites the output of the run before it
    // in the same test.
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Duplicating 1 onto 2 sends stderr into the same file, so error lines and help text land in
    // one string that has() can search.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The child's environment is only these two variables. PATH is passed on so that timeout can
    // find programs by name.
    std::vector<std::string> env = {"KESTRAD_MACHINE=" + (dir_ / "machine").string(),
                                    "PATH=" + std::string(std::getenv("PATH"))};
    std::vector<char*> args, envp;
    // data() yields writable char pointers into argv and env. Both vectors outlive the
    // posix_spawnp call that reads them.
    for (auto& a : argv) args.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    args.push_back(nullptr);
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // A non-zero rc means nothing was started, so there is no child to wait for.
    if (rc != 0) return {-1, "cannot run " + argv[4]};
    int status = 0;
    // waitpid is retried on every error return, such as an interrupted wait, until the child has
    // been reaped.
    while (::waitpid(pid, &status, 0) < 0) {
    }
    std::ifstream in(outFile, std::ios::binary);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
            std::string(std::istreambuf_iterator<char>(in), {})};
  }

  Outcome kestrad(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {binDir() + "/agent/kestrad"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }

  // Every call writes the same kestrad.conf. The temporary ofstream is closed at the end of the
  // statement, so the file is complete before its path is returned.
  std::string writeConfig(const std::string& text) const {
    const fs::path file = dir_ / "kestrad.conf";
    std::ofstream(file.string()) << text;
    return file.string();
  }

  // Matches text anywhere in the combined output, not only at the start of a line.
  static bool has(const Outcome& r, const std::string& text) { return r.out.find(text) != std::string::npos; }

  fs::path dir_;
};

TEST_F(OptionsE2eTest, HelpPrintsTheOptionsAndExitsWithOne) {
  const Outcome r = kestrad({"-r", "--help"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(has(r, "  INFO Unable to set default name check option\n")) << r.out;
  EXPECT_TRUE(has(r, "  INFO (Tolvex Windows Backup Agent) 2.27.0 build 11233 (")) << r.out;
  EXPECT_TRUE(has(r, "Generic options:\n  -h [ --help ]           produce help message\n")) << r.out;
  // The last 13 characters are "0=infinite)" plus two newlines, so the help text must end exactly
  // there.
  EXPECT_EQ(r.out.substr(r.out.size() - 13), "0=infinite)\n\n") << r.out;
  EXPECT_FALSE(has(r, "disaster recovery")) << r.out;
}

// The steps run in order against one machine. Each step sees the service state that the step
// before it left, which is why the repeated install and delete are expected to fail.
TEST_F(OptionsE2eTest, InstallAndDeleteReportTheirOutcome) {
  struct Step {
    std::vector<std::string> args;
    int status;
    const char* line;
  } steps[] = {
      {{"--install", "-v"}, 0, "Installed service successfully.\n"},
      {{"-i"}, 1, "Failed to install service.\n"},
      {{"--delete"}, 0, "Deleted service successfully.\n"},
      {{"-d"}, 1, "Failed to delete service.\n"},
  };
  for (const auto& s : steps) {
    const Outcome r = kestrad(s.args);
    EXPECT_EQ(r.status, s.status) << s.args[0] << "\n" << r.out;
    EXPECT_TRUE(has(r, s.line)) << s.args[0] << "\n" << r.out;
  }
}

TEST_F(OptionsE2eTest, VssTraceIsSwitchedOnByOptionHandlingAfterInstall) {
  const fs::path trace = dir_ / "machine" / "debug-output.log";
  kestrad({"-v", "-i"});
  EXPECT_FALSE(fs::exists(trace));  // installing ends the process first
  kestrad({"-v", "-d"});
  std::ifstream in(trace.string());
  const std::string lines(std::istreambuf_iterator<char>(in), {});
  // When no ENTER line exists, both finds return npos and compare equal. The next check is what
  // makes an empty trace fail.
  EXPECT_EQ(lines.find("]] ENTER FunctionTracer::EnableTracingMode\n"), lines.find("]] ENTER")) << lines;
  EXPECT_NE(lines.find("]] ENTER"), std::string::npos) << lines;
}

TEST_F(OptionsE2eTest, ParseErrorsStopTheAgentBeforeAnyAction) {
  struct Case {
    std::vector<std::string> args;
    const char* config;
    const char* line;
  } cases[] = {
      {{"--bogus"}, nullptr,
       " ERROR Error parsing command line arguments: unrecognised option '--bogus'\n"},
      {{"-h", "-c", ""}, "LocalPort=70000\n",
       " ERROR Error parsing config file: the argument ('70000') for option 'LocalPort' is invalid\n"},
      {{"-i", "-c", ""}, "IPAuthentication=maybe\n",
       " ERROR Error parsing config file: in option 'IPAuthentication': 'maybe' doesn't look like a bool value.\n"},
  };
  // Each case is copied by value, so the empty "" placeholder after -c can be replaced with the
  // written config path without changing the table.
  for (auto c : cases) {
    if (c.config) c.args.back() = writeConfig(c.config);
    const Outcome r = kestrad(c.args);
    EXPECT_TRUE(has(r, c.line)) << r.out;
    // A parse error must stop the agent before it prints help or reports a service action.
    EXPECT_FALSE(has(r, "Generic options:")) << r.out;
    EXPECT_FALSE(has(r, "service successfully")) << r.out;
    EXPECT_EQ(r.status, 1) << r.out;  // a failed start
  }
}

}  // namespace
