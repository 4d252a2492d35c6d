// The scripted storage fake answers as the Linux storage does.
#include <gtest/gtest.h>

#include "platform/fake/fake_storage.h"

namespace {

using namespace platform;
using fake::FakeStorage;
using fake::FakeVolume;

const std::string kVol = "\\\\?\\Volume{11111111-2222-3333-4444-555555555555}";

// Builds a volume of the given cluster count under kVol: one extent of clusters * 4096 bytes, a
// bitmap of (clusters + 7) / 8 bytes with every bit set, and 64 KiB of 0x11.
FakeVolume volume(std::uint64_t clusters) {
  FakeVolume v;
  v.guidPath = kVol + "\\";
  v.extents = {{0, 1 << 20, clusters * 4096}};
  v.ntfs = NtfsGeometry{clusters, 512, 4096};
  v.bitmap.assign((clusters + 7) / 8, 0xFF);
  v.bytes.assign(64 * 1024, 0x11);
  return v;
}

// With 0x40001 clusters, the first request for 0x40000 bits returns 0x8000 bytes and sets more,
// because one bit is left. bitsToEnd counts from the start cluster to the end, so it is 0x40001
// here and 1 at start 0x40000.
TEST(FakeStorage, BitmapChunksFollowTheMoreDataRule) {
  FakeStorage s;
  s.addVolume(volume(0x40001));
  auto v = s.openVolume(kVol, Access::Read, Share::ReadWrite, {});
  auto first = (*v)->allocation(0, 0x40000);
  EXPECT_TRUE(first->more);
  EXPECT_EQ(first->bitsToEnd, 0x40001u);
  EXPECT_EQ(first->bits.size(), 0x8000u);
  auto last = (*v)->allocation(0x40000, 0x40000);
  EXPECT_FALSE(last->more);
  EXPECT_EQ(last->bitsToEnd, 1u);
  EXPECT_EQ(last->bits.size(), 1u);
}

TEST(FakeStorage, RunsReportMoreWhenTheyDoNotFit) {
  FakeStorage s;
  FakeVolume v = volume(1000);
  fake::FakeFile file;
  // Run i is {i * 2, i * 3}, so the first run is {2, 3}. The 300 runs overflow a limit of 255 but
  // fit in 511.
  for (std::uint64_t i = 1; i <= 300; ++i) file.runs.push_back({i * 2, static_cast<std::int64_t>(i * 3)});
  v.files["\\pagefile.sys"] = file;
  v.files["\\hiberfil.sys"] = fake::FakeFile{false, true, 0, {}};
  s.addVolume(v);
  // The upper-case name still finds "\\pagefile.sys", so lookups ignore case.
  auto f = s.openOnVolume(kVol + "\\PAGEFILE.SYS", Access::ReadAttributes, Share::Read);
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE((*f)->runs(0, 255)->more);
  auto all = (*f)->runs(0, 511);
  EXPECT_FALSE(all->more);
  EXPECT_EQ(all->runs.size(), 300u);
  auto h = s.openOnVolume(kVol + "\\hiberfil.sys", Access::ReadAttributes, Share::Read);
  EXPECT_EQ((*h)->runs(0, 255).error(), err::HandleEof);
  EXPECT_EQ(s.openOnVolume(kVol + "\\none", Access::ReadAttributes, Share::Read).error(),
            err::FileNotFound);
}

TEST(FakeStorage, ScriptedReadErrorsAndSharing) {
  FakeStorage s;
  s.addVolume(volume(16));
  // Two scripted failures at offset 4096. The first two reads there fail with Crc, and the third
  // returns all 4096 bytes.
  s.failReadAt(kVol, 4096, {err::Crc, err::Crc});
  auto v = s.openVolume(kVol, Access::Read, Share::ReadWrite, {});
  std::vector<std::uint8_t> b(4096);
  (*v)->seek(4096);
  EXPECT_EQ((*v)->read(b.data(), b.size()).error(), err::Crc);
  EXPECT_EQ(lastError(), err::Crc);
  EXPECT_EQ((*v)->read(b.data(), b.size()).error(), err::Crc);
  EXPECT_EQ(*(*v)->read(b.data(), b.size()), 4096u);

  // The shared reader v is still open, so an exclusive writer is refused. After v->reset() drops
  // it, the exclusive writer in turn blocks a shared reader.
  EXPECT_EQ(s.openVolume(kVol, Access::Write, Share::None, {}).error(), err::SharingViolation);
  v->reset();
  auto w = s.openVolume(kVol, Access::Write, Share::None, {});
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(s.openVolume(kVol, Access::Read, Share::ReadWrite, {}).error(), err::SharingViolation);
}

// A zero-length transfer touches nothing, even with no buffer and a
// device that holds no bytes yet.
TEST(FakeStorage, ZeroLengthTransfersAreNoOps) {
  FakeStorage s;
  FakeVolume empty = volume(16);
  // No backing bytes at all, so even a one-byte read at 0 returns 0.
  empty.bytes.clear();
  s.addVolume(empty);
  auto v = s.openVolume(kVol, Access::ReadWrite, Share::ReadWrite, {});
  ASSERT_TRUE(v.ok());
  ASSERT_TRUE((*v)->seek(8192));
  EXPECT_EQ(*(*v)->write(nullptr, 0), 0u);
  EXPECT_EQ(*(*v)->read(nullptr, 0), 0u);
  std::vector<std::uint8_t> b(1);
  ASSERT_TRUE((*v)->seek(0));
  EXPECT_EQ(*(*v)->read(b.data(), b.size()), 0u);
}

}  // namespace
