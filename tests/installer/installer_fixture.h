// A fake machine for the installer's tests: registry, service manager,
// setup, desktop and a drives folder in a temporary directory, and the
// details log redirected into it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "installer/install_log.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_files.h"
#include "platform/fake/fake_registry.h"
#include "platform/fake/fake_service.h"
#include "platform/fake/fake_setup.h"
#include "platform/platform.h"

namespace installer_test {

namespace fs = std::filesystem;

inline const char kVolumeClassKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{71A27CDD-812A-11D0-BEC7-08002BE2092F}";
inline const char kSnapshotClassKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{533c5b84-ec70-11d2-9505-00c04f79deaf}";
// INSTALLER_FIXTURES must be defined by the build as the path of the fixture directory.
inline const char kFixtures[] = INSTALLER_FIXTURES;

inline std::string serviceKey(const std::string& name) { return "SYSTEM\\CurrentControlSet\\Services\\" + name; }

// mkdtemp fills in the XXXXXX in place, which is why it gets the string's writable buffer; failure
// throws, so a TempDir always names a created directory.
struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "pellmark-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  // Errors are swallowed so that a failed cleanup cannot throw out of a destructor.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // Copying is forbidden because each copy's destructor would remove the same directory.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  fs::path path;
};

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A missing or unreadable file yields an empty string rather than an error.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const fs::path& p, const std::string& text) {
  // Parent folders are created first, so tests can write into drive paths that do not exist yet.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The messages of a log, without the "WARNING : <time>: " prefix.
inline std::vector<std::string> logMessages(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) {
    const std::string prefix = "WARNING : ";
    // A line without the prefix is reported as a non-fatal failure but still collected.
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    // "MM/DD/YYYY HH:MM:SS: " is 21 characters.
    out.push_back(line.size() >= prefix.size() + 21 ? line.substr(prefix.size() + 21) : line);
  }
  return out;
}

class FakeMachine : public ::testing::Test {
 protected:
  FakeMachine()
      : registry(std::make_shared<platform::FakeRegistry>()),
        services(std::make_shared<platform::FakeServiceManager>(registry)),
        setup(std::make_shared<platform::FakeSetup>()),
        desktop(std::make_shared<platform::FakeDesktop>()),
        details((dir.path / "details.log").c_str()),
        savedDetails(pellmark::detailsLog) {
    auto p = std::make_unique<platform::Platform>();
    p->registry = registry;
    p->serviceManager = services;
    p->setup = setup;
    p->desktop = desktop;
    // The installed platform gets its own FakeFiles over the drives folder, separate from any that
    // a derived fixture builds.
    p->files = std::make_shared<platform::FakeFiles>(dir.path / "drives");
    platform::install(std::move(p));
    pellmark::detailsLog = &details;
  }
  // The log pointer is restored and the platform removed, so no later test writes into this test's
  // deleted directory.
  ~FakeMachine() override {
    pellmark::detailsLog = savedDetails;
    platform::install(nullptr);
  }

  std::vector<std::string> detailLines() const { return logMessages(dir.path / "details.log"); }
  // A driver service as its INF leaves it.
  void addService(const std::string& name, std::uint32_t start = 3) {
    registry->set(serviceKey(name), "Type", platform::RegValue::dword(1));
    registry->set(serviceKey(name), "Start", platform::RegValue::dword(start));
  }
  void setFilters(const char* classKey, const std::vector<std::string>& names) {
    registry->set(classKey, "UpperFilters", platform::RegValue::multiString(names));
  }
  std::vector<std::string> filters(const char* classKey) const {
    auto v = registry->value(classKey, "UpperFilters");
    return v ? v->texts() : std::vector<std::string>{"<none>"};
  }

  TempDir dir;
  std::shared_ptr<platform::FakeRegistry> registry;
  std::shared_ptr<platform::FakeServiceManager> services;
  std::shared_ptr<platform::FakeSetup> setup;
  std::shared_ptr<platform::FakeDesktop> desktop;
  pellmark::InstallLog details;
  pellmark::InstallLog* savedDetails;
};

}  // namespace installer_test
