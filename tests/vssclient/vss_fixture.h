// A platform of fakes for the snapshot client: process, storage with one
// volume at C:\ and one at D:\, a scripted snapshot service, and a sink
// that keeps the WARN lines of the logger.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fake/fake_files.h"
#include "platform/fake/fake_process.h"
#include "platform/fake/fake_snapshot.h"
#include "platform/fake/fake_storage.h"
#include "platform/platform.h"
#include "winutil/agent_options.h"
#include "winutil/logger.h"

namespace vsstest {

// Volume GUID paths of the two fake volumes; tests compare against them and widen them for the
// client.
inline const std::string volumeC = "\\\\?\\Volume{00000000-0000-0000-0000-00000000000c}\\";
inline const std::string volumeD = "\\\\?\\Volume{00000000-0000-0000-0000-00000000000d}\\";

// Stands in for the system logger so tests can read what was logged; the mutex guards lines
// against concurrent log calls.
class CapturingLogger : public winutil::SystemLogger {
 public:
  CapturingLogger() : SystemLogger("test") {}
  void log(unsigned level, const std::string& text) override {
    std::lock_guard<std::mutex> l(mutex);
    lines.emplace_back(level, text);
  }
  std::mutex mutex;
  std::vector<std::pair<unsigned, std::string>> lines;
};

class VssFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    process = std::make_shared<platform::FakeProcess>();
    // Lets component paths such as %SystemRoot%\\data expand onto volume C.
    process->environment["SystemRoot"] = "C:\\Windows";
    // The client needs the apartment; a test that leaves it must re-enter before TearDown.
    process->enterApartment();
    storage = std::make_shared<platform::fake::FakeStorage>();
    platform::fake::FakeVolume c;
    c.guidPath = volumeC;
    c.mountPoints = {"C:\\"};
    storage->addVolume(c);
    platform::fake::FakeVolume d;
    d.guidPath = volumeD;
    d.mountPoints = {"D:\\"};
    storage->addVolume(d);
    service = std::make_shared<platform::fake::FakeSnapshotService>();
    auto p = std::make_unique<platform::Platform>();
    p->process = process;
    p->storage = storage;
    p->snapshots = service;
    p->files = std::make_shared<platform::FakeFiles>();
    platform::install(std::move(p));
    auto sink = std::make_unique<CapturingLogger>();
    // The raw pointer is kept for warnings(); the Logger owns the sink after the move, until
    // TearDown clears it.
    logger = sink.get();
    winutil::Logger::instance()->setSystemLogger(std::move(sink));
    // Each test gets fresh options, so a changed vssTimeout doesn't carry over.
    theAgentOptions = std::make_shared<AgentOptions>("/tmp");
  }
  // Undoes SetUp: leaves the apartment, then drops the sink, the options and the platform.
  void TearDown() override {
    process->leaveApartment();
    winutil::Logger::instance()->setSystemLogger(nullptr);
    theAgentOptions.reset();
    platform::install(nullptr);
  }

  // Only the WARN-level texts, in logged order.
  std::vector<std::string> warnings() {
    std::lock_guard<std::mutex> l(logger->mutex);
    std::vector<std::string> out;
    for (const auto& [level, text] : logger->lines)
      if (level == winutil::WARN) out.push_back(text);
    return out;
  }

  std::shared_ptr<platform::FakeProcess> process;
  std::shared_ptr<platform::fake::FakeStorage> storage;
  std::shared_ptr<platform::fake::FakeSnapshotService> service;
  CapturingLogger* logger = nullptr;
};

inline platform::snap::Guid guid(std::uint32_t a) {
  platform::snap::Guid g;
  // Only field a is set; the rest keeps Guid's default.
  g.a = a;
  return g;
}

inline platform::snap::FileSpec file(const std::string& path) {
  platform::snap::FileSpec f;
  f.path = path;
  // Each file spec matches every file under its path.
  f.filespec = "*";
  return f;
}

// A component; an empty logical path stays absent.
inline platform::snap::ComponentSpec component(const std::string& logical, const std::string& name,
                                               bool selectable, std::vector<std::string> files) {
  platform::snap::ComponentSpec c;
  if (!logical.empty()) c.info.logicalPath = logical;
  c.info.name = name;
  c.info.selectable = selectable;
  for (const auto& f : files) c.files.push_back(file(f));
  return c;
}

inline platform::snap::WriterSpec writer(const std::string& name, std::uint32_t n,
                                         std::vector<platform::snap::ComponentSpec> components) {
  platform::snap::WriterSpec w;
  w.identity.name = name;
  // Both ids derive from n, so writer n has instance 0x1D570000 + n, as the client tests check.
  w.identity.writer = guid(0xC1A55000 + n);
  w.identity.instance = guid(0x1D570000 + n);
  w.components = std::move(components);
  return w;
}

}  // namespace vsstest
