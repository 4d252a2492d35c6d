// A temporary machine root for tests of the Linux storage, built with the
// kmachine tool, and a way to run the ntfs-3g tools as oracles.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/linux/linux_storage.h"
#include "platform/linux/machine_volumes.h"
#include "platform/linux/ntfs_reader.h"
#include "platform/linux/vss_machine.h"

namespace testing_machine {

namespace fs = std::filesystem;

// Runs a program; returns its exit status and, when asked, its output.
inline int runProgram(const std::vector<std::string>& argv, std::string* out = nullptr) {
  // The child's standard output goes to a temporary file named after this process id, so two test
  // processes on one host do not share it; the file is removed before returning.
  std::string outFile = (fs::temp_directory_path() / ("kmachine-out-" + std::to_string(::getpid()))).string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 is opened on that file in the child only; standard error stays as inherited.
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp looks argv[0] up in the PATH of environ, which is why the MachineRoot constructor
  // extends PATH; a nonzero rc means the child never started.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot run " + argv[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (out) {
    std::FILE* f = std::fopen(outFile.c_str(), "rb");
    out->clear();
    char buf[4096];
    std::size_t n;
    while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
    if (f) std::fclose(f);
  }
  fs::remove(outFile);
  // A child ended by a signal gives -1, which callers that test for zero treat as failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// When KESTRAD_BIN is set and not empty it names the build root; otherwise the root is three
// parent_path steps above the running binary, so /b/x/y/test gives /b/tools/kmachine.
inline std::string kmachinePath() {
  if (const char* bin = std::getenv("KESTRAD_BIN"); bin && *bin)
    return (fs::path(bin) / "tools" / "kmachine").string();
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path() / "tools" /
          "kmachine")
      .string();
}

class MachineRoot {
 public:
  // Each root is a fresh mkdtemp directory, and KESTRAD_MACHINE is set process-wide to it, so
  // anything reading that variable sees the most recently built root; kmachine init prepares it
  // before any other call.
  MachineRoot() {
    std::string tmpl = (fs::temp_directory_path() / "kestrad-machine-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
    ::setenv("KESTRAD_MACHINE", path.c_str(), 1);
    std::string p = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The sbin directories are added only when /usr/sbin is missing, so posix_spawnp can find
    // programs installed there.
    if (p.find("/usr/sbin") == std::string::npos) ::setenv("PATH", (p + ":/usr/sbin:/sbin").c_str(), 1);
    km({"init", path.string()});
  }
  ~MachineRoot() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(path, ec);
  }

  // Runs kmachine on this root; throws when it fails.
  std::string km(std::vector<std::string> args) const {
    // Prepends the tool path and --machine <root>, so args[3] is the caller's first argument,
    // which the error text names.
    args.insert(args.begin(), {kmachinePath(), "--machine", path.string()});
    std::string out;
    if (runProgram(args, &out) != 0) throw std::runtime_error("kmachine failed: " + args[3]);
    return out;
  }

  // Each call builds a new storage over this root with its own NTFS reader.
  std::unique_ptr<platform::host::LinuxStorage> storage() const {
    return std::make_unique<platform::host::LinuxStorage>(
        std::make_shared<platform::host::NtfsReader>(), path);
  }

  // The GUID path of volume "<disk>:<index>" as kmachine lists it.
  std::string volumePath(std::size_t line) const {
    std::string list = km({"vol", "list"});
    std::size_t at = 0;
    for (std::size_t i = 0; i < line; ++i) at = list.find('\n', at) + 1;
    return list.substr(at, list.find(' ', at) - at);
  }

  // Set once by the constructor and removed recursively by the destructor.
  fs::path path;
};

// A snapshot of one volume ("\\?\Volume{g}\") taken through the machine's
// snapshot store, released with the object.
class Snapshot {
 public:
  // Asks the store for a fresh object name, then records one entry for that volume with a count of
  // 1; the device path is the snapshot prefix followed by the object name.
  Snapshot(const fs::path& root, const std::string& volume) : store_(root) {
    auto made = store_.nextObject();
    if (!made) throw std::runtime_error("no snapshot name");
    object = *made;
    platform::host::SnapshotEntry e;
    e.object = object;
    e.volume = volume;
    e.count = 1;
    if (!store_.create({e})) throw std::runtime_error("cannot take a snapshot of " + volume);
    device = platform::host::snapshotPrefix() + object;
  }
  // Copies are deleted so each object name belongs to one Snapshot, whose destructor removes it
  // from the store.
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  ~Snapshot() { release(); }
  void release() { store_.remove({object}); }

  std::string object, device;

 private:
  platform::host::SnapshotStore store_;
};

}  // namespace testing_machine
