// Change-tracked incremental backups through the real kestrad: the image a
// server merges from a full backup and the incrementals after it holds the
// volume's bytes in every in-use cluster, whatever the cluster size and
// whatever wrote the volume.
#include "session_fixture.h"

#include "peer/backup_exchange.h"
#include "peer/bytes.h"
#include "peer/restore_exchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using e2e::describe;
using peer::Bytes;

constexpr std::uint64_t kSector = 512;
constexpr std::uint64_t kPartitionOffset = 2048 * kSector;
constexpr std::uint64_t kPartitionSectors = 100000;
const std::string kDevice = "Disk 0 Partition 0";

using e2e::randomBytes;
using e2e::writeFile;

// A part of the volume under test on a disk of the machine.
struct Piece {
    int disk;
    std::uint64_t offset, length;
};

class TrackedBackupE2e : public e2e::SessionTest, public ::testing::WithParamInterface<std::uint32_t> {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        if (IsSkipped()) return;
        e2e::serverKeys().writeAllowFile(serverAllowDir().string(), "server");
        makeVolume();
        kmachine({"vol", "format", volume, "ntfs", "--cluster", std::to_string(cluster())});
        kmachine({"vol", "mount", volume, "C:\\"});
        put("data.bin", randomBytes(300000, 1));
        start();
        client = session();
    }
    // The disks and the volume under test (`volume`, `device`, `pieces`).
    virtual void makeVolume() {
        kmachine({"disk", "add", "0", "--size", "64M"});
        kmachine({"disk", "mbr", "0", "7:2048:" + std::to_string(kPartitionSectors)});
    }

    std::uint32_t cluster() const { return cluster_; }

    void put(const std::string& name, const Bytes& bytes) {
        const fs::path host = machine->dir() / name;
        writeFile(host, bytes);
        kmachine({"vol", "put", volume, host.string(), "\\" + name});
    }
    // Bytes written into the volume at `offset`, as a write the driver records.
    void write(std::uint64_t offset, const Bytes& bytes) {
        const fs::path patch = machine->dir() / "patch.bin";
        writeFile(patch, bytes);
        kmachine({"kv", "write", "C:\\", std::to_string(offset), patch.string()});
    }

    Bytes volumeBytes(std::uint64_t offset, std::size_t count) const {
        Bytes out;
        std::uint64_t start = 0;  // of the piece in the volume
        for (const Piece& p : pieces) {
            const std::uint64_t from = std::max(offset, start), to = std::min(offset + count, start + p.length);
            if (from < to) {
                std::ifstream in(machine->root() / "disks" / (std::to_string(p.disk) + ".img"), std::ios::binary);
                in.seekg(static_cast<std::streamoff>(p.offset + (from - start)));
                Bytes part(to - from, '\0');
                in.read(&part[0], static_cast<std::streamsize>(part.size()));
                out += part;
            }
            start += p.length;
        }
        return out;
    }
    std::uint64_t volumeLength() const {
        std::uint64_t sum = 0;
        for (const Piece& p : pieces) sum += p.length;
        return sum;
    }
    // The first cluster of a file's data, by ntfsinfo on a copy of the volume.
    std::uint64_t firstCluster(const std::string& file) const {
        const fs::path part = machine->dir() / "part.img";
        writeFile(part, volumeBytes(0, volumeLength()));
        const auto o = machine->run({"/bin/sh", "-c", "ntfsinfo -v -F " + file + " '" + part.string() + "' 2>/dev/null"});
        std::istringstream out(o.output);
        const std::regex run(R"(^\s*0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s*$)");
        std::string line;
        for (std::smatch m; std::getline(out, line);)
            if (std::regex_match(line, m, run)) return std::stoull(m[2], nullptr, 16);
        ADD_FAILURE() << "no runs for " << file << "\n" << o.output;
        return 0;
    }

    peer::BackupResult backup(std::uint32_t incremental, const Bytes& key) {
        peer::BackupOptions o;
        o.fields.deviceId = device;
        o.fields.incremental = incremental;
        o.fields.journalKey = key;
        peer::BackupResult r = peer::backup(client->session(), o);
        EXPECT_EQ(r.reply, peer::PROT_REQUEST_ACCEPTED) << describe(client->connection());
        EXPECT_EQ(r.blockSize, cluster());
        return r;
    }
    // An incremental on the key of the last backup: it must use the tracked
    // changes, and the merged image must hold the volume.
    peer::BackupResult trackedIncremental(const peer::BackupResult& last) {
        peer::BackupResult r = backup(1, last.newKey);
        EXPECT_FALSE(r.sumsRequested) << machine->log();
        EXPECT_NE(r.newKey, Bytes(56, '\0'));
        merge(r);
        return r;
    }
    // An incremental on `last`'s key that the agent must answer by asking
    // for the server's block sums.
    peer::BackupResult checksumIncremental(const peer::BackupResult& last) {
        peer::BackupOptions o;
        o.fields.deviceId = device;
        o.fields.incremental = 1;
        o.fields.journalKey = last.newKey;
        o.blockSums = imageSums();
        peer::BackupResult r = peer::backup(client->session(), o);
        EXPECT_TRUE(r.sumsRequested);
        return r;
    }
    // The server's image: every block received, the latest copy of each.
    void merge(const peer::BackupResult& r) {
        for (const auto& b : r.blocks) image[b.number] = b.data;
        const Bytes bytes = volumeBytes(0, volumeLength());
        std::size_t checked = 0;
        for (std::uint64_t n : r.used.setBits()) {
            if (n >= r.blockCount) continue;
            auto held = image.find(n);
            ASSERT_NE(held, image.end()) << "cluster " << n << " in use but never sent";
            ASSERT_TRUE(held->second == bytes.substr(n * cluster(), cluster())) << "cluster " << n << " differs";
            ++checked;
        }
        EXPECT_GT(checked, 0u);
    }
    // The server's digests of its image.
    std::vector<peer::BlockSum> imageSums() const {
        std::vector<peer::BlockSum> sums;
        for (const auto& [n, data] : image) sums.push_back({static_cast<std::uint32_t>(n), peer::md5(data)});
        return sums;
    }
    static std::set<std::uint64_t> sent(const peer::BackupResult& r) {
        const auto n = r.blockNumbers();
        return {n.begin(), n.end()};
    }

    std::string volume = "0:0";  // as kmachine names it
    std::string device = kDevice;
    std::vector<Piece> pieces{{0, kPartitionOffset, kPartitionSectors * kSector}};
    std::uint32_t cluster_ = GetParam();
    std::unique_ptr<peer::Client> client;
    std::map<std::uint64_t, Bytes> image;
};

TEST_P(TrackedBackupE2e, IncrementalsAfterAFilePutAndASectorWriteHoldTheVolume) {
    const peer::BackupResult full = backup(0, Bytes(56, '\0'));
    merge(full);
    EXPECT_NE(full.newKey, Bytes(56, '\0'));  // tracked from the first backup on

    put("new.bin", randomBytes(5 * cluster() + 100, 2));  // the first write since tracking began
    const peer::BackupResult first = trackedIncremental(full);
    EXPECT_TRUE(sent(first).count(firstCluster("/new.bin")));

    // One sector in the middle of a cluster of data.bin.
    const std::uint64_t target = firstCluster("/data.bin") + 1;
    const std::uint64_t sector = target * (cluster() / kSector) + cluster() / kSector / 2;
    write(sector * kSector, randomBytes(kSector, 3));
    const peer::BackupResult second = trackedIncremental(first);
    EXPECT_EQ(sent(second), (std::set<std::uint64_t>{target}));
}

TEST_P(TrackedBackupE2e, IncrementalsAfterARestoreOntoTheVolumeHoldTheVolume) {
    const peer::BackupResult full = backup(0, Bytes(56, '\0'));
    merge(full);

    // The first write since tracking began comes from a restore, which holds
    // the volume for itself while it writes.
    const std::uint64_t target = firstCluster("/data.bin") + 2;
    peer::RestoreOptions o;
    o.fields.deviceId = device;
    o.fields.blockSize = cluster();
    o.blocks = {{target, randomBytes(cluster(), 4)}, {target + 1, randomBytes(cluster(), 5)}};
    const peer::RestoreResult restored = peer::restore(client->session(), o);
    ASSERT_EQ(restored.complete, peer::PROT_RESTORE_COMPLETE) << describe(client->connection());

    const peer::BackupResult first = trackedIncremental(full);
    EXPECT_EQ(sent(first), (std::set<std::uint64_t>{target, target + 1}));

    write((target + 3) * cluster() + cluster() / kSector / 2 * kSector, randomBytes(kSector, 6));
    const peer::BackupResult second = trackedIncremental(first);
    EXPECT_EQ(sent(second), (std::set<std::uint64_t>{target + 3}));
}

TEST_P(TrackedBackupE2e, AnIncrementalWithNoWriteSinceTheLastBackupSendsNoBlock) {
    // No write since the agent started: the driver has reported nothing on
    // the volume, before the full backup or after it.
    const peer::BackupResult full = backup(0, Bytes(56, '\0'));
    merge(full);
    const peer::BackupResult first = trackedIncremental(full);
    EXPECT_TRUE(sent(first).empty());
    EXPECT_EQ(first.unsent.setBits(), first.used.setBits());

    const std::uint64_t target = firstCluster("/data.bin") + 1;
    write(target * cluster(), randomBytes(kSector, 14));
    const peer::BackupResult second = trackedIncremental(first);
    EXPECT_EQ(sent(second), (std::set<std::uint64_t>{target}));
    // Written before, not since.
    EXPECT_TRUE(sent(trackedIncremental(second)).empty());
    EXPECT_TRUE(e2e::linesWith(machine->log(), "could not all be collected").empty()) << machine->log();
}

TEST_P(TrackedBackupE2e, FetchesThatKeepFailingDuringTheKeyCheckForceChecksumVerification) {
    const peer::BackupResult full = backup(0, Bytes(56, '\0'));
    merge(full);
    kmachine({"kv", "fault", "fetch", "1117", "1000000"});
    const std::uint64_t target = firstCluster("/data.bin") + 1;
    write(target * cluster(), randomBytes(kSector, 8));  // stays with the driver

    const peer::BackupResult r = checksumIncremental(full);
    ASSERT_EQ(r.reply, peer::PROT_REQUEST_ACCEPTED) << describe(client->connection());
    EXPECT_EQ(sent(r), (std::set<std::uint64_t>{target}));
    merge(r);
    EXPECT_EQ(e2e::linesWith(machine->log(), "WARN Changes since the last backup could not all be collected.  "
                                             "Forcing checksum verification.")
                  .size(),
              1u)
        << machine->log();

    kmachine({"kv", "fault", "clear"});
    trackedIncremental(r);
}

INSTANTIATE_TEST_SUITE_P(ClusterSizes, TrackedBackupE2e, ::testing::Values(512u, 2048u, 4096u),
                         [](const auto& info) { return std::to_string(info.param); });

// A volume spanning two disks: 2 MiB of disk 0, then 14 MiB of disk 1,
// where the files go.
class SpannedVolumeE2e : public TrackedBackupE2e {
protected:
    void makeVolume() override {
        kmachine({"disk", "add", "0", "--size", "16M"});
        kmachine({"disk", "add", "1", "--size", "16M"});
        std::string path = machine->kmachine({"vol", "spanned", "span", "0:1M:2M", "1:1M:14M"}).output;
        volume = "span";
        device = path.substr(0, path.find("\\\n"));
        pieces = {{0, 1 << 20, 2 << 20}, {1, 1 << 20, 14 << 20}};
    }
};

TEST_P(SpannedVolumeE2e, AWriteThroughTheSecondDiskIntoTheSecondExtentIsInTheTrackedIncremental) {
    const peer::BackupResult full = backup(0, Bytes(56, '\0'));
    merge(full);

    const std::uint64_t target = firstCluster("/data.bin") + 1;
    const std::uint64_t offset = target * cluster() + cluster() / 2;
    ASSERT_GE(offset, pieces[0].length);
    const fs::path patch = machine->dir() / "patch.bin";
    writeFile(patch, randomBytes(kSector, 10));
    kmachine({"kv", "write", "\\\\.\\PHYSICALDRIVE1", std::to_string(pieces[1].offset + offset - pieces[0].length),
              patch.string()});
    const peer::BackupResult r = trackedIncremental(full);
    EXPECT_EQ(sent(r), (std::set<std::uint64_t>{target}));
}

INSTANTIATE_TEST_SUITE_P(Cluster4k, SpannedVolumeE2e, ::testing::Values(4096u),
                         [](const auto& info) { return std::to_string(info.param); });

// C:, of 4 KiB clusters, and a smaller volume of 512-byte clusters on disk 1
// whose image is restored onto it.
class ClusterSizeChangeE2e : public TrackedBackupE2e {
protected:
    void makeVolume() override {
        TrackedBackupE2e::makeVolume();
        kmachine({"disk", "add", "1", "--size", "16M"});
        kmachine({"disk", "mbr", "1", "7:2048:20000"});  // smaller than C: and as quick to copy
        kmachine({"vol", "format", "1:0", "ntfs", "--cluster", "512"});
        const fs::path host = machine->dir() / "other.bin";
        writeFile(host, randomBytes(200000, 11));
        kmachine({"vol", "put", "1:0", host.string(), "\\other.bin"});
    }
    // Restores onto C: the image of a full backup of disk 1's volume.
    void restoreTheOtherImage() {
        peer::BackupOptions b;
        b.fields.deviceId = "Disk 1 Partition 0";
        const peer::BackupResult other = peer::backup(client->session(), b);
        ASSERT_EQ(other.blockSize, 512u) << describe(client->connection());
        peer::RestoreOptions o;
        o.fields.deviceId = device;
        o.fields.blockSize = 512;
        for (const auto& block : other.blocks) o.blocks.push_back({block.number, block.data});
        const peer::RestoreResult restored = peer::restore(client->session(), o);
        ASSERT_EQ(restored.complete, peer::PROT_RESTORE_COMPLETE) << describe(client->connection());
        cluster_ = 512;
        image.clear();
    }
};

TEST_P(ClusterSizeChangeE2e, AfterARestoreOfAnImageOfSmallerClustersTheTrackedIncrementalHoldsTheVolume) {
    // A change set counted in 4 KiB clusters, from a write between the boot
    // sector and the MFT; the drain of the next backup builds it.
    backup(0, Bytes(56, '\0'));
    write(cluster(), randomBytes(kSector, 13));
    ASSERT_NO_FATAL_FAILURE(restoreTheOtherImage());

    const peer::BackupResult full = backup(0, Bytes(56, '\0'));
    merge(full);
    const std::uint64_t target = firstCluster("/other.bin") + 1;
    write(target * cluster(), randomBytes(kSector, 12));
    const peer::BackupResult r = trackedIncremental(full);
    EXPECT_EQ(sent(r), (std::set<std::uint64_t>{target}));
}

INSTANTIATE_TEST_SUITE_P(Cluster4k, ClusterSizeChangeE2e, ::testing::Values(4096u),
                         [](const auto& info) { return std::to_string(info.param); });

class ReplacedJournalE2e : public TrackedBackupE2e {};

TEST_P(ReplacedJournalE2e, AJournalReplacedWhileTheAgentRunsMakesTheNextBackupCheckEveryBlock) {
    const peer::BackupResult full = backup(0, Bytes(56, '\0'));
    merge(full);
    // A tool reloads the driver by putting a new journal (state 0) in place.
    const fs::path fresh = machine->dir() / "fresh";
    kmachine({"init", fresh.string()});
    const fs::path journal = fs::path("devices") / "KvControlDevice" / "journal";
    fs::rename(fresh / journal, machine->root() / journal);
    const std::uint64_t target = firstCluster("/data.bin") + 1;
    write(target * cluster(), randomBytes(kSector, 11));

    const peer::BackupResult r = checksumIncremental(full);
    ASSERT_EQ(r.reply, peer::PROT_REQUEST_ACCEPTED) << describe(client->connection());
    EXPECT_EQ(sent(r), (std::set<std::uint64_t>{target}));
    merge(r);

    // The new journal tracks from then on.
    write((target + 2) * cluster(), randomBytes(kSector, 12));
    EXPECT_EQ(sent(trackedIncremental(r)), (std::set<std::uint64_t>{target + 2}));
}

INSTANTIATE_TEST_SUITE_P(Cluster4k, ReplacedJournalE2e, ::testing::Values(4096u),
                         [](const auto& info) { return std::to_string(info.param); });

class SnapshotWindowE2e : public TrackedBackupE2e {
protected:
    // Starts a tracked incremental whose snapshot is delayed and reads up to
    // the first keep-alive: the changes are taken, the snapshot is not made.
    void startInSnapshotWindow(const Bytes& key, peer::BackupResult& r) {
        kmachine({"vss", "fault", "DoSnapshotSet", "delay", "15s"});
        peer::Session& s = client->session();
        peer::BackupFields fields;
        fields.deviceId = device;
        fields.incremental = 1;
        fields.journalKey = key;
        ASSERT_EQ(peer::startBackup(s, fields), peer::PROT_REQUEST_ACCEPTED);
        peer::Reader info(s.receive());
        ASSERT_EQ(info.u32(), peer::PROT_BACKUP_VOLUME_INFO);  // no block sums asked for
        r.batchLimit = info.u32();
        r.blockSize = info.u32();
        r.blockCount = info.u64();
        ASSERT_EQ(client->connection().readCode(), peer::PROT_KEEP_ALIVE);
    }

    // The rest of the backup: in-use map, blocks, new key, map, finished.
    void finishStream(peer::BackupResult& r) {
        peer::Session& s = client->session();
        r.used = peer::readBlockMap(s);
        peer::BlockStreamReader stream(s, cluster(), std::nullopt);
        peer::Reader journal(stream.read());
        EXPECT_EQ(journal.u32(), peer::PROT_BACKUP_JOURNAL_KEY);
        peer::readBlockMap(s);
        client->connection().expectCode(peer::PROT_BACKUP_FINISHED);
        r.blocks = stream.blocks();
    }
};

TEST_P(SnapshotWindowE2e, AWriteBetweenTheTakeAndTheSnapshotIsSent) {
    const peer::BackupResult full = backup(0, Bytes(56, '\0'));
    merge(full);
    // The snapshot takes longer than the first keep-alive, which comes only
    // after the changes were taken.
    peer::BackupResult r;
    ASSERT_NO_FATAL_FAILURE(startInSnapshotWindow(full.newKey, r));

    const std::uint64_t target = firstCluster("/data.bin") + 1;
    write(target * cluster(), randomBytes(kSector, 7));

    finishStream(r);
    EXPECT_EQ(sent(r), (std::set<std::uint64_t>{target}));
    merge(r);
}

TEST_P(SnapshotWindowE2e, FetchesThatKeepFailingAfterTheTakeMakeTheBackupReadEveryBlockInUse) {
    const peer::BackupResult full = backup(0, Bytes(56, '\0'));
    merge(full);
    peer::BackupResult r;
    ASSERT_NO_FATAL_FAILURE(startInSnapshotWindow(full.newKey, r));

    kmachine({"kv", "fault", "fetch", "1117", "1000000"});
    write((firstCluster("/data.bin") + 1) * cluster(), randomBytes(kSector, 9));

    finishStream(r);
    std::set<std::uint64_t> inUse;
    for (std::uint64_t n : r.used.setBits())
        if (n < r.blockCount) inUse.insert(n);
    EXPECT_EQ(sent(r), inUse);
    merge(r);
    EXPECT_EQ(e2e::linesWith(machine->log(), "WARN Changes since the last backup could not all be collected.  "
                                             "Reading every block in use.")
                  .size(),
              1u)
        << machine->log();
    kmachine({"kv", "fault", "clear"});
}

INSTANTIATE_TEST_SUITE_P(Cluster4k, SnapshotWindowE2e, ::testing::Values(4096u),
                         [](const auto& info) { return std::to_string(info.param); });

}  // namespace
