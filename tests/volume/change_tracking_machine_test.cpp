// Change tracking over the stand-in driver of a machine root built by
// kmachine: bytes written through `kmachine kv write` come back as exactly
// their clusters in the taken map.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/platform.h"
#include "volume/filter_interface.h"

namespace {

namespace fs = std::filesystem;

class ChangeTrackingMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("KESTRAD_BIN");
    if (!bin || !*bin || !fs::exists(fs::path(bin) / "tools" / "kmachine"))
      GTEST_SKIP() << "kmachine is not built";
    kmachine_ = (fs::path(bin) / "tools" / "kmachine").string();
    char tmpl[] = "/tmp/kv-machine-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("KESTRAD_MACHINE", root_.c_str(), 1);
    ASSERT_EQ(run("init '" + root_.string() + "'"), 0);
    ASSERT_EQ(run("disk add 0 --size 64M"), 0);
    ASSERT_EQ(run("disk mbr 0 7:2048:100000"), 0);
    ASSERT_EQ(run("vol format 0:0 ntfs --cluster 2048"), 0);  // 4 sectors per cluster
    guidPath_ = firstVolume();
    ASSERT_EQ(guidPath_.rfind("\\\\?\\Volume{", 0), 0u) << guidPath_;
    platform::install(platform::makeLinuxPlatform());
  }
  void TearDown() override {
    platform::install(std::make_unique<platform::Platform>());
    ::unsetenv("KESTRAD_MACHINE");
    if (!root_.empty()) fs::remove_all(root_);
  }

  int run(const std::string& args) const {
    return std::system(("timeout -s KILL 120 '" + kmachine_ + "' " + args + " >/dev/null 2>&1").c_str());
  }
  std::string firstVolume() const {
    FILE* out = ::popen(("'" + kmachine_ + "' vol list").c_str(), "r");
    char line[512] = {};
    const bool got = out && std::fgets(line, sizeof line, out);
    if (out) ::pclose(out);
    std::string text = got ? line : "";
    return text.substr(0, text.find(' '));
  }
  void write(std::uint64_t offset, std::size_t bytes) const {
    const std::string file = (root_ / "data.bin").string();
    std::ofstream(file, std::ios::binary) << std::string(bytes, 'k');
    ASSERT_EQ(run("kv write '" + guidPath_ + "' " + std::to_string(offset) + " '" + file + "'"), 0);
  }

  std::string kmachine_;
  fs::path root_;
  std::string guidPath_;
};

TEST_F(ChangeTrackingMachineTest, TakenMapHoldsExactlyTheWrittenClusters) {
  const std::wstring name(guidPath_.begin(), guidPath_.end());
  FilterInterface f;
  ASSERT_TRUE(f.Open());
  f.StartMonitor();
  f.WaitForDrain();  // the first pass finds the driver not tracking and enables it
  f.StartChangeTracking(name);
  f.ResumeMonitor();

  write(8192, 5000);      // sectors 16-25: clusters 4-6
  write(40960, 3000);     // sectors 80-85: clusters 20-21
  write(49152 - 1, 2);    // sectors 95-96: clusters 23-24

  f.WaitForDrain();
  JournalKey::Bytes key{};
  ASSERT_TRUE(f.GetChangesKey(name, key));
  auto taken = f.TakeChanges(name, key);
  f.ResumeMonitor();
  f.StopMonitor();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->ranges(), (std::map<std::uint64_t, std::uint64_t>{{4, 3}, {20, 2}, {23, 2}}));
}

TEST_F(ChangeTrackingMachineTest, ChangesCountedInAClusterSizeTheVolumeNoLongerHasAreNotHandedOut) {
  const std::wstring name(guidPath_.begin(), guidPath_.end());
  FilterInterface f;
  ASSERT_TRUE(f.Open());
  f.StartMonitor();
  f.WaitForDrain();
  f.StartChangeTracking(name);
  f.ResumeMonitor();
  write(8192, 512);
  // The volume rewritten with 512-byte clusters, as a restore of another
  // image would: its writes are counted in the old 2048-byte clusters.
  ASSERT_EQ(run("vol format 0:0 ntfs --cluster 512"), 0);

  f.WaitForDrain();
  JournalKey::Bytes key{}, next{};
  ASSERT_TRUE(f.GetChangesKey(name, key));
  EXPECT_FALSE(f.TakeChanges(name, key));
  ASSERT_TRUE(f.GetChangesKey(name, next));
  f.ResumeMonitor();

  // The next generation counts in the volume's new clusters.
  write(40960, 3000);  // sectors 80-85
  f.WaitForDrain();
  auto taken = f.TakeChanges(name, next);
  f.ResumeMonitor();
  f.StopMonitor();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->ranges(), (std::map<std::uint64_t, std::uint64_t>{{80, 6}}));
}

}  // namespace
