// The machine that tools/default-machine builds for `make run`: what a
// backup of its C: volume needs must be in place.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/linux/kv_device_dir.h"
#include "tests/volume/image_machine.h"
#include "tests/volume/image_suite.h"
#include "volume/block.h"
#include "volume/block_map.h"
#include "volume/disk_volume.h"
#include "volume/file_cluster_map.h"
#include "volume/filter_interface.h"

namespace {

using testutil::ImageMachine;

// Wraps a path in single quotes for a shell command line.
std::string q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// Widens character by character.
std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Extents map a starting cluster to a run length; the total is the sum of the lengths.
std::int64_t clusters(const std::map<std::int64_t, std::int64_t>& runs) {
  std::int64_t n = 0;
  for (const auto& [lcn, count] : runs) n += count;
  return n;
}

class DefaultMachineTest : public testutil::ImageSuite<DefaultMachineTest> {
 public:
  // Builds the machine by running the default-machine script with the kmachine tool and the
  // machine root as arguments.
  static void build(ImageMachine& m) {
    const auto script = std::filesystem::path(KESTRAD_SOURCE_DIR) / "tools" / "default-machine";
    ImageMachine::shell(q(script) + " " + q(ImageMachine::tool()) + " " + q(m.root()));
  }

 protected:
  void SetUp() override {
    ImageSuite::SetUp();
    const auto volumes = DiskVolume::getAllDiskVolumes();
    // The machine must show exactly one disk volume, which every test here uses.
    ASSERT_EQ(volumes.size(), 1u);
    volume = volumes[0];
  }

  std::shared_ptr<DiskVolume> volume;
};

TEST_F(DefaultMachineTest, OneNtfsPartitionOf256MiBMountedAsC) {
  EXPECT_EQ(volume->getID(), "Disk 0 Partition 0");
  EXPECT_EQ(volume->getDriveLetterPath(), "C:\\");
  EXPECT_EQ(volume->getFileSystemType(), 4u);
  EXPECT_EQ(volume->getCapacityBytes(), 256u << 20);
  EXPECT_EQ(volume->getBlockSize(), 4096u);
  // The last sector holds the boot sector's copy, outside every cluster.
  EXPECT_EQ(volume->getBlockCount(), (256u << 20) / 4096 - 1);
}

TEST_F(DefaultMachineTest, PageAndHibernationFilesAreMappedAndInUse) {
  // Sized to the volume's block count and filled from the volume, so every cluster of each mapped
  // file must read as in use.
  BlockMap inUse(volume->getBlockCount());
  volume->getBlockMap(inUse);
  const struct {
    const wchar_t* file;
    std::int64_t clusters;
  } cases[] = {{L"\\pagefile.sys", (16 << 20) / 4096}, {L"\\hiberfil.sys", (8 << 20) / 4096},
               {L"\\data.bin", (2 << 20) / 4096}};
  // Expected sizes in 4096-byte clusters: 16 MiB is 4096, 8 MiB is 2048, and 2 MiB is 512.
  for (const auto& c : cases) {
    FileClusterMap map(wide(volume->getDeviceName()));
    ASSERT_TRUE(map.mapFile(c.file));
    EXPECT_EQ(clusters(map.getExtents()), c.clusters);
    for (const auto& [lcn, count] : map.getExtents())
      for (std::int64_t k = lcn; k < lcn + count; ++k) ASSERT_TRUE(inUse.bit(static_cast<std::uint64_t>(k))) << k;
  }
  // The hibernation file carries its signature, as on a hibernated system.
  FileClusterMap hiberfil(wide(volume->getDeviceName()));
  ASSERT_TRUE(hiberfil.mapFile(L"\\hiberfil.sys"));
  // Extents are kept in a map, so begin() is the extent with the lowest starting cluster.
  const auto first = volume->getBlock(static_cast<std::uint64_t>(hiberfil.getExtents().begin()->first));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(first->getData().data), 4), "hibr");
}

TEST_F(DefaultMachineTest, TrackedChangesOfCReachTheAgent) {
  // Enabled already: the agent's first state check discards nothing.
  EXPECT_NE(platform::KvDeviceDir(platform::KvDeviceDir::in(machine->root())).state(), 0u);
  const std::wstring name = wide(volume->getRootPath());
  FilterInterface filter;
  ASSERT_TRUE(filter.Open());
  filter.StartMonitor();
  filter.WaitForDrain();
  filter.StartChangeTracking(name);
  filter.ResumeMonitor();

  // Cluster 60000 written back with its own bytes: tracked, the file system unchanged.
  const auto cluster = volume->getBlock(60000);
  // The cluster's own bytes go back at byte offset 60000 * 4096 = 245760000, which is exactly
  // cluster 60000.
  const auto file = machine->root() / "cluster.bin";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(cluster->getData().data), 4096);
  machine->kmachine("kv write 'C:\\' " + std::to_string(60000ull * 4096) + " " + q(file));

  // The queue is drained before the key is read and the changes taken; the monitor is resumed
  // after the take and then stopped.
  filter.WaitForDrain();
  JournalKey::Bytes key{};
  ASSERT_TRUE(filter.GetChangesKey(name, key));
  const auto taken = filter.TakeChanges(name, key);
  filter.ResumeMonitor();
  filter.StopMonitor();
  ASSERT_TRUE(taken);
  // Ranges map a starting cluster to a count: here one range of a single cluster.
  EXPECT_EQ(taken->ranges(), (std::map<std::uint64_t, std::uint64_t>{{60000, 1}}));
}

}  // namespace
