/*
 * Tests how the agent reads and applies its command line and configuration file. Each test gets a
 * fresh temporary base directory with a config subdirectory. A fake platform is installed for each
 * test. Its files map drive paths under base/drives, and its process fakes the program path and
 * its failure. The handle helper prepends a program name and runs readOptions then applyOptions.
 * It returns the captured stdout, where the options log, even when they throw. The cases cover
 * defaults, flags, configuration keys, bool spellings, where the configuration file is found, a
 * pipe in its place, directory setters, error reporting and the help text.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include "agent/options.h"
#include "platform/fake/fake_files.h"
#include "platform/fake/fake_process.h"
#include "platform/platform.h"
#include "winutil/agent_options.h"
#include "winutil/exceptions.h"

namespace po = boost::program_options;

namespace {

class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps concurrent or leftover runs from sharing a directory.
    base_ = boost::filesystem::temp_directory_path() /
            boost::filesystem::unique_path("kestrad-options-%%%%%%%%");
    boost::filesystem::create_directories(base_ / "config");
    options_ = std::make_unique<AgentOptions>(base_.string());
    auto p = std::make_unique<platform::Platform>();
    // Drive paths resolve under base/drives: C:\Program Files\kestrad becomes
    // base/drives/C/Program Files/kestrad, as the first test relies on.
    p->files = std::make_shared<platform::FakeFiles>((base_ / "drives").string());
    p->process = process_;
    platform::install(std::move(p));
  }
  void TearDown() override {
    // handleOptions stores its result in this global, so it must be cleared or the next test would
    // see it.
    theAgentOptions.reset();
    platform::install(nullptr);
    boost::filesystem::remove_all(base_);
  }

  void writeConfig(const std::string& text, const std::string& name = "config/kestrad.conf") {
    std::ofstream(base_ / name) << text;
  }

  // Parses and applies; the options' own log lines are returned in `out`.
  po::variables_map handle(std::vector<std::string> args, std::string* out = nullptr) {
    // The parser expects argv[0] to be the program name, so every argument list gets one.
    args.insert(args.begin(), "kestrad");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    // The options write their log lines to stdout, and the tests search this text for WARN and
    // ERROR lines.
    testing::internal::CaptureStdout();
    po::variables_map vm;
    try {
      vm = readOptions(static_cast<int>(argv.size()), argv.data(), *options_);
      applyOptions(vm, *options_);
    } catch (...) {
      const std::string lines = testing::internal::GetCapturedStdout();
      if (out) *out = lines;
      throw;
    }
    const std::string lines = testing::internal::GetCapturedStdout();
    if (out) *out = lines;
    return vm;
  }

  std::string base() const { return base_.string(); }

  boost::filesystem::path base_;
  std::unique_ptr<AgentOptions> options_;
  std::shared_ptr<platform::FakeProcess> process_ = std::make_shared<platform::FakeProcess>();
};

// The base directory comes from the fake program path: its folder, with backslashes turned to
// slashes. The configuration file is read from that folder on the fake drive, and -t still sets
// the VSS timeout.
TEST_F(OptionsTest, HandleOptionsStartsFromTheProgramsDirectory) {
  process_->program = "C:\\Program Files\\kestrad\\kestrad.exe";
  boost::filesystem::create_directories(base_ / "drives/C/Program Files/kestrad/config");
  writeConfig("LocalPort=1200\nLogDir=logs\n", "drives/C/Program Files/kestrad/config/kestrad.conf");
  const char* argv[] = {"kestrad", "-t", "60"};
  handleOptions(3, argv);
  ASSERT_TRUE(theAgentOptions);
  EXPECT_EQ(theAgentOptions->getBaseDir(), "C:/Program Files/kestrad");
  EXPECT_EQ(theAgentOptions->getLogFile(), "C:/Program Files/kestrad/logs/kestrad.log");
  EXPECT_EQ(theAgentOptions->localPort, 1200);
  EXPECT_EQ(theAgentOptions->vssTimeout, 60);
}

TEST_F(OptionsTest, HandleOptionsNeedsTheProgramPath) {
  // Any nonzero error makes the program-path lookup fail. The message must start with the fixed
  // text and the function signature and end with ')', and no global options are left behind.
  process_->programPathError = 6;
  const char* argv[] = {"kestrad"};
  try {
    handleOptions(1, argv);
    FAIL() << "no exception";
  } catch (const winutil::AgentException& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("Failed to find module name of current exe (void handleOptions(int, const char* const*):", 0), 0u)
        << text;
    EXPECT_EQ(text.back(), ')');
  }
  EXPECT_FALSE(theAgentOptions);
}

// Every path is derived from the base given to the constructor, and the scalar settings start at
// their defaults.
TEST_F(OptionsTest, ConstructedFromTheBaseDirectory) {
  const std::string b = base();
  const AgentOptions& o = *options_;
  EXPECT_EQ(o.getBaseDir(), b);
  EXPECT_EQ(o.getConfDir(), b + "/config");
  EXPECT_EQ(o.getConfigFile(), b + "/config/kestrad.conf");
  EXPECT_EQ(o.getServerAllowDir(), b + "/config/server.allow");
  EXPECT_EQ(o.getTempDir(), b + "/temp");
  EXPECT_EQ(o.getRsaKeyFile(), b + "/config/rsa.key");
  EXPECT_EQ(o.getRsaPublicKeyFile(), b + "/config/rsa_public.key");
  EXPECT_EQ(o.getBackupKeyFile(), b + "/config/backup.key");
  EXPECT_EQ(o.getDbDir(), b + "/db");
  EXPECT_EQ(o.getBackupAllowDir(), b + "/db/backup.allow");
  EXPECT_EQ(o.getLogDir(), b + "/log");
  EXPECT_EQ(o.getLogFile(), b + "/log/kestrad.log");
  EXPECT_FALSE(o.recovery);
  EXPECT_FALSE(o.ipAuthentication);
  EXPECT_EQ(o.backupKeyBits, 128u);
  EXPECT_EQ(o.localPort, 1167);
  EXPECT_EQ(o.timeout, 160);
}

TEST_F(OptionsTest, NothingGivenKeepsTheDefaults) {
  std::string out;
  // Setting 7 first shows that applying an empty command line still resets vssTimeout to 1200. The
  // empty output shows that nothing is logged.
  options_->vssTimeout = 7;
  handle({}, &out);
  EXPECT_EQ(out, "");
  EXPECT_EQ(options_->vssTimeout, 1200);
  EXPECT_EQ(options_->localPort, 1167);
  EXPECT_EQ(options_->getLogFile(), base() + "/log/kestrad.log");
  EXPECT_FALSE(options_->recovery);
}

TEST_F(OptionsTest, CommandLineOptions) {
  struct Case {
    std::vector<std::string> args;
    std::int32_t vssTimeout;
    std::vector<const char*> present;
  } cases[] = {
      {{"-t", "0"}, 0, {"vsstimeout"}},
      {{"-t30"}, 30, {"vsstimeout"}},
      {{"--vsstimeout=-1"}, -1, {"vsstimeout"}},
      {{"--vsstimeout", "45", "-v"}, 45, {"vsstimeout", "vsstrace"}},
      {{"-h", "-r"}, 1200, {"help", "recovery"}},
      {{"--install"}, 1200, {"install"}},
      {{"-d"}, 1200, {"delete"}},
  };
  // Each case starts from fresh options. The variables map holds only what was given, so "-h -r"
  // gives two entries, and defaults never add one. "-t30" shows a value attached to the short
  // flag.
  for (const auto& c : cases) {
    options_ = std::make_unique<AgentOptions>(base());
    const po::variables_map vm = handle(c.args);
    EXPECT_EQ(options_->vssTimeout, c.vssTimeout) << c.args[0];
    EXPECT_EQ(vm.size(), c.present.size()) << c.args[0];
    for (const char* name : c.present) EXPECT_EQ(vm.count(name), 1u) << name;
  }
}

TEST_F(OptionsTest, RecoveryIsLoggedLast) {
  // The configuration file is still read in recovery mode, and the recovery warning appears in the
  // log.
  writeConfig("LocalPort = 2001\n");
  std::string out;
  handle({"--recovery"}, &out);
  EXPECT_TRUE(options_->recovery);
  EXPECT_EQ(options_->localPort, 2001);
  EXPECT_NE(out.find("  WARN Agent is running in disaster recovery mode\n"), std::string::npos) << out;
}

TEST_F(OptionsTest, ConfigFileKeys) {
  // A "#" starts a comment, on its own line or after a value, and spaces around '=' are ignored. A
  // relative ConfDir moves the key and allow files under base/keys, but the configuration file
  // stays where it was found. A drive LogDir keeps its drive with slashes.
  writeConfig(
      "# agent settings\n"
      "\n"
      "ConfDir = keys\n"
      "LogDir=D:\\logs\\agent\n"
      "LocalPort=2000   # the server port\n"
      "Timeout = -1\n"
      "IPAuthentication = Yes\n");
  handle({});
  const std::string b = base();
  EXPECT_EQ(options_->getConfDir(), b + "/keys");
  EXPECT_EQ(options_->getRsaKeyFile(), b + "/keys/rsa.key");
  EXPECT_EQ(options_->getRsaPublicKeyFile(), b + "/keys/rsa_public.key");
  EXPECT_EQ(options_->getBackupKeyFile(), b + "/keys/backup.key");
  EXPECT_EQ(options_->getServerAllowDir(), b + "/keys/server.allow");
  EXPECT_EQ(options_->getConfigFile(), b + "/config/kestrad.conf");
  EXPECT_EQ(options_->getLogDir(), "D:/logs/agent");
  EXPECT_EQ(options_->getLogFile(), "D:/logs/agent/kestrad.log");
  EXPECT_EQ(options_->localPort, 2000);
  EXPECT_EQ(options_->timeout, -1);
  EXPECT_TRUE(options_->ipAuthentication);
}

TEST_F(OptionsTest, BoolValuesInAnyCase) {
  struct Case {
    const char* text;
    bool value;
  } cases[] = {{"true", true}, {"YES", true}, {"On", true},  {"1", true},
               {"False", false}, {"no", false}, {"OFF", false}, {"0", false}};
  for (const auto& c : cases) {
    options_ = std::make_unique<AgentOptions>(base());
    // Each case starts from the opposite value, so a pass proves the file changed it.
    options_->ipAuthentication = !c.value;
    writeConfig(std::string("IPAuthentication=") + c.text + "\n");
    handle({});
    EXPECT_EQ(options_->ipAuthentication, c.value) << c.text;
  }
}

TEST_F(OptionsTest, ConfigOptionSelectsTheFile) {
  writeConfig("LocalPort=3000\n", "other.conf");
  struct Case {
    std::string given;
    std::string stored;
  } cases[] = {
      {"other.conf", base() + "/other.conf"},
      {base() + "/other.conf", base() + "/other.conf"},
      {"sub\\x.conf", base() + "/sub/x.conf"},
      {"\\sub\\x.conf", base() + "/sub/x.conf"},
      {"C:\\Program Files\\kestrad\\x.conf", "C:/Program Files/kestrad/x.conf"},
      {"c:/x.conf", "c:/x.conf"},
  };
  for (const auto& c : cases) {
    options_ = std::make_unique<AgentOptions>(base());
    handle({"-c", c.given});
    EXPECT_EQ(options_->getConfigFile(), c.stored) << c.given;
  }
  // The relative name is read from the program's directory, a drive path
  // from that drive.
  options_ = std::make_unique<AgentOptions>(base());
  handle({"--config=other.conf"});
  EXPECT_EQ(options_->localPort, 3000);

  boost::filesystem::create_directories(base_ / "drives/C/etc");
  writeConfig("Timeout=9\n", "drives/C/etc/k.conf");
  options_ = std::make_unique<AgentOptions>(base());
  // A drive path in --config is read through the fake drive tree, so the Timeout=9 file under
  // drives/C/etc takes effect.
  handle({"--config", "c:\\etc\\k.conf"});
  EXPECT_EQ(options_->timeout, 9);
}

// A pipe in the configuration file's place is no file to read: the options
// keep their defaults at once, never waiting for a writer.
TEST_F(OptionsTest, AConfigFileThatIsAPipeIsNotWaitedOn) {
  // A FIFO in place of the configuration file; reading is run asynchronously so a blocking open
  // shows as a timeout rather than a hung test.
  const auto pipe = base_ / "config/kestrad.conf";
  ASSERT_EQ(0, ::mkfifo(pipe.c_str(), 0600));
  auto read = std::async(std::launch::async, [&] { handle({}); });
  if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "reading the options waits on the pipe";
    // Lets the waiting open go on, so that the test can end.
    const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  // get rethrows anything handle threw, so a failure inside the async read still fails the test.
  read.get();
  EXPECT_EQ(options_->localPort, 1167);
}

// Relative names are completed under the base, absolute or drive names are kept, and the dependent
// log file and backup key follow each setter.
TEST_F(OptionsTest, DirectorySettersCompleteUnderTheBase) {
  struct Case {
    std::string given;
    std::string stored;
  } cases[] = {
      {"logs", base() + "/logs"},
      {"a\\b", base() + "/a/b"},
      {"/var/log/kestrad", "/var/log/kestrad"},
      {"E:\\logs", "E:/logs"},
  };
  for (const auto& c : cases) {
    options_->setLogDir(c.given);
    EXPECT_EQ(options_->getLogDir(), c.stored);
    EXPECT_EQ(options_->getLogFile(), c.stored + "/kestrad.log");
    options_->setConfDir(c.given);
    EXPECT_EQ(options_->getConfDir(), c.stored);
    EXPECT_EQ(options_->getBackupKeyFile(), c.stored + "/backup.key");
  }
}

TEST_F(OptionsTest, CommandLineErrorsAreLoggedAndRaised) {
  // Each case gives one command-line fault. They are an unknown long option, an unknown short
  // option, a key only valid in the file, a missing value, a non-number, a value past 32 bits, a
  // repeated flag, a stray positional and a value given to a flag.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"}, {"-x"},          {"--ConfDir=x"}, {"-t"},      {"-t", "abc"},
      {"-t", "99999999999"}, {"-h", "-h"}, {"stray"},  {"--help=1"},
  };
  for (const auto& args : cases) {
    std::string out;
    EXPECT_THROW(handle(args, &out), po::error) << args[0];
    EXPECT_NE(out.find(" ERROR Error parsing command line arguments: "), std::string::npos) << out;
  }
}

TEST_F(OptionsTest, ConfigFileErrorsAreLoggedAndRaised) {
  struct Case {
    const char* text;
    const char* ending;
  } cases[] = {
      {"Bogus=1\n", "'Bogus'"},
      {"help=1\n", "'help'"},
      {"[agent]\nLocalPort=1\n", "'agent.LocalPort'"},
      {"IPAuthentication=maybe\n", "'maybe' doesn't look like a bool value."},
      {"IPAuthentication=\n", "'' doesn't look like a bool value."},
      {"LocalPort=1\nLocalPort=2\n", ""},
      {"LocalPort=70000\n", ""},
      {"LocalPort=-1\n", ""},
      {"LocalPort=12ab\n", ""},
      {"Timeout=2147483648\n", ""},
      {"just words\n", ""},
  };
  for (const auto& c : cases) {
    writeConfig(c.text);
    options_ = std::make_unique<AgentOptions>(base());
    std::string out;
    try {
      handle({}, &out);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const po::error& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.substr(what.size() - std::strlen(c.ending)), c.ending) << what;
      EXPECT_NE(out.find(" ERROR Error parsing config file: " + what + "\n"), std::string::npos) << out;
    }
    // A rejected file applies nothing, so the port keeps its default.
    EXPECT_EQ(options_->localPort, 1167) << c.text;
  }
}

TEST_F(OptionsTest, HelpListsTheGenericOptionsOnly) {
  std::ostringstream out;
  // Only the generic command-line options appear; configuration-file keys are not listed.
  printHelp(out);
  EXPECT_EQ(out.str(),
            "Generic options:\n"
            "  -h [ --help ]           produce help message\n"
            "  -c [ --config ] arg     use specified config file\n"
            "  -i [ --install ]        install as a new NT service\n"
            "  -d [ --delete ]         delete NT service\n"
            "  -r [ --recovery ]       run in recovery mode\n"
            "  -v [ --vsstrace ]       enhanced VSS tracing\n"
            "  -t [ --vsstimeout ] arg VSS snapshot timeout in seconds (default 20 min, \n"
            "                          0=infinite)\n"
            "\n");
}

}  // namespace
