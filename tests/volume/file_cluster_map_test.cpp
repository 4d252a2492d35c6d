/*
 * Checks that FileClusterMap turns a file's runs on a snapshot volume into extents, each keyed by
 * first cluster with a cluster count. SetUp fills the fake snapshot with four entries: a file with
 * a sparse run, a file of 300 runs, a resident file and a directory. Each test maps one entry by
 * path and reads getExtents.
 */
#include "volume/file_cluster_map.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/volume/fake_machine.h"

namespace {

using Extents = std::map<std::int64_t, std::int64_t>;
const char* const snapshot = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy7";

class FileClusterMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::fake::FakeVolume v;
    v.guidPath = snapshot;
    v.ntfs = platform::NtfsGeometry{100000, 512, 4096};
    platform::fake::FakeFile page;
    // Each run's first value ends it in the file and its second is where it starts on disk, as the
    // expected extents show. Clusters 0-9 sit at 500, 10-14 are sparse and 15-19 sit at 900, which
    // gives {500,10} and {900,5}.
    page.runs = {{10, 500}, {15, -1}, {20, 900}};  // a sparse run in the middle
    v.files["\\pagefile.sys"] = page;
    platform::fake::FakeFile many;
    // Run k ends at file cluster 2(k+1) and starts at 1000+10k. Every run is therefore 2 clusters
    // long, no two runs touch, and the last one starts at 3990.
    for (int k = 0; k < 300; ++k) many.runs.push_back({std::uint64_t(k + 1) * 2, 1000 + k * 10});
    v.files["\\fragmented.bin"] = many;
    platform::fake::FakeFile small;
    small.resident = true;
    v.files["\\small.txt"] = small;
    platform::fake::FakeFile dir;
    dir.directory = true;
    v.files["\\Windows"] = dir;
    machine.storage().addSnapshot(snapshot, v);
  }
  // Declared before map, so the fake platform is installed before map is built. SetUp adds the
  // snapshot only after both exist.
  testutil::FakeMachine machine;
  FileClusterMap map{L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy7"};
};

TEST_F(FileClusterMapTest, RunsWithoutSparseOnes) {
  EXPECT_TRUE(map.mapFile(L"pagefile.sys"));
  EXPECT_EQ(map.getExtents(), (Extents{{500, 10}, {900, 5}}));
  // Case and the leading backslash differ from the first call, yet the same two extents come back.
  EXPECT_TRUE(map.mapFile(L"\\PAGEFILE.SYS"));  // the same file again
  EXPECT_EQ(map.getExtents(), (Extents{{500, 10}, {900, 5}}));
}

TEST_F(FileClusterMapTest, ManyRunsNeedALargerAnswer) {
  EXPECT_TRUE(map.mapFile(L"\\fragmented.bin"));
  ASSERT_EQ(map.getExtents().size(), 300u);
  for (const auto& [lcn, count] : map.getExtents()) EXPECT_EQ(count, 2) << lcn;
  EXPECT_EQ(map.getExtents().rbegin()->first, 1000 + 299 * 10);
}

TEST_F(FileClusterMapTest, UnmappableFilesLeaveTheMapAlone) {
  ASSERT_TRUE(map.mapFile(L"\\pagefile.sys"));
  // hiberfil.sys is not on the volume, small.txt is resident and Windows is a directory.
  for (const wchar_t* name : {L"\\hiberfil.sys", L"\\small.txt", L"\\Windows"})
    EXPECT_FALSE(map.mapFile(name)) << std::string(name, name + wcslen(name));
  EXPECT_EQ(map.getExtents().size(), 2u);
  map.clear();
  EXPECT_TRUE(map.getExtents().empty());
}

}  // namespace
