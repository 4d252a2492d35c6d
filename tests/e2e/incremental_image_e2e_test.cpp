// kpeer's incremental images through the real agent: whatever NTFS did to
// the volume since the base (clusters allocated without a write, clusters
// freed), an incremental image is the image a full backup of the same
// moment makes, byte for byte; and a base of another volume is refused.
#include "session_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using e2e::randomBytes;
using e2e::readFile;
using e2e::writeFile;

constexpr std::uint64_t kCluster = 4096;
constexpr std::uint64_t kPartitionOffset = 2048 * 512;
constexpr std::uint64_t kPartitionSectors = 100000;
const std::string kVolume = "Disk 0 Partition 0";

class IncrementalImageE2e : public e2e::SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        if (IsSkipped()) return;
        kmachine({"disk", "add", "0", "--size", "64M"});
        kmachine({"disk", "mbr", "0", "7:2048:" + std::to_string(kPartitionSectors)});
        kmachine({"vol", "format", "0:0", "ntfs"});
        kmachine({"vol", "mount", "0:0", "C:\\"});
        put("data.bin", randomBytes(1 << 20, 1));
        fs::create_directories(serverAllowDir());
        const auto key = kpeer({"pubkey"});
        ASSERT_EQ(key.status, 0) << key.output;
        writeFile(serverAllowDir() / "kpeer", key.output);
        start();
    }

    e2e::Outcome kpeer(std::vector<std::string> args) const {
        args.insert(args.begin(), {(fs::path(e2e::binDir()) / "tests" / "peer" / "kpeer").string(), "--port",
                                   std::to_string(machine->localPort()), "--key",
                                   (machine->dir() / "server.pem").string()});
        return machine->run(args, machine->dir());
    }
    // A backup into `image` that must succeed; its output.
    std::string backup(const std::string& image, std::vector<std::string> more = {}) const {
        std::vector<std::string> args{"backup", kVolume, "-o", file(image).string()};
        args.insert(args.end(), more.begin(), more.end());
        const auto o = kpeer(args);
        EXPECT_EQ(o.status, 0) << o.output;
        return o.output;
    }
    void verify(const std::string& image) const {
        const auto o = kpeer({"verify", file(image).string()});
        EXPECT_EQ(o.status, 0) << o.output;
    }
    fs::path file(const std::string& name) const { return machine->dir() / name; }

    // A file put on C: through the ntfs-3g tools; an empty one frees the
    // clusters of the file it replaces, their bytes left as they were.
    void put(const std::string& name, const std::string& bytes) {
        const fs::path host = machine->dir() / "put.bin";
        writeFile(host, bytes);
        kmachine({"vol", "put", "0:0", host.string(), "\\" + name});
    }

    std::string volumeBytes() const {
        const std::string disk = readFile(machine->root() / "disks" / "0.img");
        return disk.substr(kPartitionOffset, kPartitionSectors * 512);
    }
    // The clusters of a file's first data run, by ntfsinfo on a copy of C:.
    std::pair<std::uint64_t, std::uint64_t> firstRun(const std::string& name) const {
        const fs::path copy = machine->dir() / "volume.copy";
        writeFile(copy, volumeBytes());
        const auto o = machine->run({"/bin/sh", "-c", "ntfsinfo -v -F /" + name + " '" + copy.string() + "' 2>/dev/null"});
        std::istringstream out(o.output);
        const std::regex run(R"(^\s*0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s*$)");
        std::string line;
        for (std::smatch m; std::getline(out, line);)
            if (std::regex_match(line, m, run)) return {std::stoull(m[2], nullptr, 16), std::stoull(m[3], nullptr, 16)};
        ADD_FAILURE() << "no runs for " << name << "\n" << o.output;
        return {0, 0};
    }

    // Two images are the same when their blocks, maps and digests are.
    void expectSameImage(const std::string& image, const std::string& full) const {
        for (const std::string side : {"", ".map", ".sums"})
            EXPECT_TRUE(readFile(file(image).string() + side) == readFile(file(full).string() + side))
                << image << side << " differs from " << full << side;
    }
    // Every in-use block of the image is the volume's.
    void expectVolumeImage(const std::string& image) const {
        const std::string bytes = readFile(file(image)), map = readFile(file(image).string() + ".map");
        const std::string volume = volumeBytes();
        std::uint64_t inUse = 0;
        for (std::uint64_t n = 0; n * kCluster < volume.size(); ++n)
            if (static_cast<unsigned char>(map[n / 8]) >> (n % 8) & 1) {
                ++inUse;
                ASSERT_TRUE(bytes.compare(n * kCluster, kCluster, volume, n * kCluster, kCluster) == 0)
                    << image << ": block " << n;
            }
        EXPECT_GT(inUse, 256u);
    }
};

TEST_F(IncrementalImageE2e, ClustersAllocatedWithoutAWriteAreFetchedInTheSameRun) {
    // Clusters freed with their bytes left behind, then allocated again to a
    // file without being written: in use, unchanged, and not in the base.
    put("old.bin", randomBytes(4 << 20, 2));
    put("old.bin", "");
    backup("full.img");
    kmachine({"vol", "alloc", "0:0", "\\new.bin", "4M"});
    const auto [first, length] = firstRun("new.bin");
    ASSERT_GE(length, 512u);

    const std::string out = backup("day.img", {"--base", file("full.img").string()});
    EXPECT_EQ(e2e::linesWith(out, "fetching them by comparing digests").size(), 1u) << out;
    verify("day.img");
    expectVolumeImage("day.img");
    backup("same.img");
    expectSameImage("day.img", "same.img");
    // A tracked incremental builds on it.
    put("data.bin", randomBytes(1 << 20, 3));
    backup("next.img", {"--base", file("day.img").string()});
    verify("next.img");
    expectVolumeImage("next.img");

    // When the blocks cannot be had, the backup fails and the image it was
    // to replace is as it was.
    kmachine({"vol", "alloc", "0:0", "\\more.bin", "4M"});
    const auto run = firstRun("more.bin");
    const std::uint64_t unreadable = (run.first + run.second - 1) * kCluster;  // in the volume
    const std::string before = readFile(file("day.img"));
    kmachine({"fault", "add", "*ShadowCopy*", "read@" + std::to_string(unreadable), "5"});
    const auto failed = kpeer({"backup", kVolume, "-o", file("day.img").string(), "--base", file("next.img").string()});
    EXPECT_EQ(failed.status, 1) << failed.output;
    EXPECT_TRUE(readFile(file("day.img")) == before);
    verify("day.img");
}

TEST_F(IncrementalImageE2e, AnIncrementalLeavesOutTheClustersFreedSinceItsBase) {
    put("big.bin", randomBytes(6 << 20, 4));
    backup("full.img");
    put("big.bin", "");  // its clusters are free, their bytes still there
    put("data.bin", randomBytes(1 << 20, 5));

    backup("tracked.img", {"--base", file("full.img").string()});
    backup("checksum.img", {"--base", file("full.img").string(), "--checksum"});
    backup("same.img");
    for (const std::string image : {"tracked.img", "checksum.img"}) {
        SCOPED_TRACE(image);
        expectSameImage(image, "same.img");
        verify(image);
    }
}

TEST_F(IncrementalImageE2e, ABaseOfAnotherVolumeIsRefusedUnlessForced) {
    backup("old.img");
    const std::string serial = readFile(file("old.img")).substr(0x48, 8);
    // A new volume in the old one's place.
    kmachine({"vol", "format", "0:0", "ntfs"});
    put("other.bin", randomBytes(1 << 20, 6));
    ASSERT_NE(volumeBytes().substr(0x48, 8), serial);
    const std::string old = readFile(file("old.img"));

    for (const std::string mode : {"", "--checksum"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> args{"backup", kVolume, "-o", file("new.img").string(), "--base", file("old.img").string()};
        if (!mode.empty()) args.push_back(mode);
        const auto o = kpeer(args);
        EXPECT_EQ(o.status, 1) << o.output;
        EXPECT_EQ(e2e::linesWith(o.output, "kpeer: backup: the base image " + file("old.img").string() +
                                               " is of another volume (NTFS, serial number ")
                      .size(),
                  1u)
            << o.output;
        EXPECT_EQ(e2e::linesWith(o.output, "; " + kVolume + ": NTFS, serial number ").size(), 1u) << o.output;
        EXPECT_FALSE(fs::exists(file("new.img")));
        EXPECT_TRUE(readFile(file("old.img")) == old);
    }
    backup("new.img", {"--base", file("old.img").string(), "--force"});
    verify("new.img");
    backup("same.img");
    expectSameImage("new.img", "same.img");
}

TEST_F(IncrementalImageE2e, ABaseOfAnotherVolumeIsRefusedWhenItsBlockZeroComesInTheFetch) {
    backup("old.img");
    const std::string old = readFile(file("old.img"));
    // A volume made on disk 1 put in place of C:'s bytes without a write the
    // device sees: the tracked pass sends nothing, and its data where the
    // base was free is fetched by digests, block 0 with it.
    kmachine({"disk", "add", "1", "--size", "64M"});
    kmachine({"disk", "mbr", "1", "7:2048:" + std::to_string(kPartitionSectors)});
    kmachine({"vol", "format", "1:0", "ntfs"});
    const fs::path host = machine->dir() / "put.bin";
    writeFile(host, randomBytes(4 << 20, 7));
    kmachine({"vol", "put", "1:0", host.string(), "\\other.bin"});
    const std::string other =
        readFile(machine->root() / "disks" / "1.img").substr(kPartitionOffset, kPartitionSectors * 512);
    {
        std::fstream disk(machine->root() / "disks" / "0.img", std::ios::in | std::ios::out | std::ios::binary);
        disk.seekp(static_cast<std::streamoff>(kPartitionOffset));
        disk.write(other.data(), static_cast<std::streamsize>(other.size()));
        ASSERT_TRUE(disk.flush());
    }
    ASSERT_NE(volumeBytes().substr(0x48, 8), old.substr(0x48, 8));

    const auto o = kpeer({"backup", kVolume, "-o", file("new.img").string(), "--base", file("old.img").string()});
    EXPECT_EQ(o.status, 1) << o.output;
    EXPECT_EQ(e2e::linesWith(o.output, "fetching them by comparing digests").size(), 1u) << o.output;
    EXPECT_EQ(e2e::linesWith(o.output, " is of another volume (NTFS, serial number ").size(), 1u) << o.output;
    EXPECT_FALSE(fs::exists(file("new.img")));
    EXPECT_TRUE(readFile(file("old.img")) == old);
    backup("new.img", {"--base", file("old.img").string(), "--force"});
    expectVolumeImage("new.img");
    verify("new.img");
}

}  // namespace
