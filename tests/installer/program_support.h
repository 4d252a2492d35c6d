// A working directory with the fixture INFs and a machine root, for runs of
// the pellmark program and calls into libpellmark64.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "installer_fixture.h"
#include "platform/linux/linux_registry.h"
#include "platform/registry_tree.h"

namespace installer_test {

// The working directory receives a copy of every fixture, and the machine root gets an empty
// registry folder for the program to write into.
struct InstallerWorkDir {
  InstallerWorkDir() {
    fs::copy(kFixtures, dir.path / "work", fs::copy_options::recursive);
    fs::create_directories(root() / "registry");
  }
  fs::path work() const { return dir.path / "work"; }
  fs::path root() const { return dir.path / "machine"; }
  fs::path driverFile(const std::string& name) const { return root() / "drives/C/Windows/system32/drivers" / name; }
  std::vector<std::string> installLines() const { return logMessages(work() / "tolvex-driver-install.log"); }
  std::vector<std::string> detailLines() const { return logMessages(work() / "tolvex-driver-install_details.log"); }
  std::vector<std::string> transcript() const {
    std::vector<std::string> out;
    std::ifstream in(dir.path / "transcript");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The machine's registry as the program left it.
  platform::TreeRegistry registry() const {
    // Each call builds a fresh registry over the files in the machine root, so it shows whatever
    // the last child process wrote.
    return platform::TreeRegistry(std::make_shared<platform::FileRegistryStore>(root()));
  }
  // Returns nullopt both when the key does not exist and when the value is missing.
  std::optional<platform::RegValue> value(const std::string& key, const std::string& name) const {
    auto k = registry().open(key, platform::KeyAccess::Query);
    if (!k) return std::nullopt;
    auto v = (*k)->get(name);
    return v ? std::optional<platform::RegValue>(*v) : std::nullopt;
  }
  bool hasKey(const std::string& key) const { return registry().open(key, platform::KeyAccess::Query).ok(); }

  // Runs pellmark in the working directory; its exit status.
  int runPellmark(const std::vector<std::string>& args) const {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Exit codes 126 and 127 mark a failed chdir or execv in the child, apart from the program's
      // own exit status.
      if (::chdir(work().c_str()) != 0) ::_exit(126);
      ::setenv("KESTRAD_MACHINE", root().c_str(), 1);
      ::setenv("PELLMARK_UI_TRANSCRIPT", (dir.path / "transcript").c_str(), 1);
      // Standard input comes from /dev/null so the program cannot block on input, and standard
      // output is appended to a shared output file.
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open((dir.path / "output").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(in, 0);
      ::dup2(out, 1);
      // argv[0] is the program path itself, and the list ends with the null pointer execv
      // requires.
      std::vector<char*> argv{const_cast<char*>(PELLMARK_PROGRAM)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(PELLMARK_PROGRAM, argv.data());
      ::_exit(127);
    }
    int status = 0;
    // waitpid is retried until it reports the child.
    while (::waitpid(pid, &status, 0) < 0) {
    }
    // A child ended by a signal returns -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  TempDir dir;
};

}  // namespace installer_test
