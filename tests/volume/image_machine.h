// A machine root in a temporary directory, built with kmachine from real
// disk images and NTFS volumes, and installed as the platform.
#pragma once

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/platform.h"

namespace testutil {

class ImageMachine {
 public:
  ImageMachine() {
    static int serial = 0;
    root_ = std::filesystem::temp_directory_path() /
            ("kestrad-images." + std::to_string(::getpid()) + "." + std::to_string(serial++));
    std::filesystem::remove_all(root_);
    kmachine("init " + root_.string());
  }
  ~ImageMachine() {
    // Back to the state before: the default platform, built on next use.
    platform::install(nullptr);
    if (activated_) ::unsetenv("KESTRAD_MACHINE");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path diskImage(int n) const { return root_ / "disks" / (std::to_string(n) + ".img"); }

  // Runs a kmachine command on this root and returns its standard output.
  std::string kmachine(const std::string& args) const {
    return shell(tool().string() + " --machine " + root_.string() + " " + args);
  }

  // Installs the Linux platform over this root.
  void activate() {
    activated_ = true;
    ::setenv("KESTRAD_MACHINE", root_.c_str(), 1);
    platform::install(platform::makeLinuxPlatform());
  }

  // Runs a shell command; its standard output, or an exception on failure.
  static std::string shell(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command + " 2>/dev/null").c_str(), "r"), ::pclose);
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::string out;
    std::array<char, 4096> buf;
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), pipe.get())) > 0;) out.append(buf.data(), n);
    if (::pclose(pipe.release()) != 0) throw std::runtime_error("failed: " + command);
    return out;
  }

  // The kmachine program of the build.
  static std::filesystem::path tool() {
    if (const char* bin = std::getenv("KESTRAD_BIN")) return std::filesystem::path(bin) / "tools/kmachine";
    // The build tree's tool, found from the running program upwards.
    for (auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
         dir != dir.root_path(); dir = dir.parent_path())
      if (std::filesystem::is_regular_file(dir / "tools/kmachine")) return dir / "tools/kmachine";
    throw std::runtime_error("kmachine not found; set KESTRAD_BIN");
  }

 private:
  std::filesystem::path root_;
  bool activated_ = false;
};

}  // namespace testutil
