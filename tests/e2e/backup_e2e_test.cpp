// Volume backups through the real kestrad on an NTFS volume of a machine
// root, driven by the test backup server; the blocks it receives are checked
// against the ntfs-3g tools' view of the volume and the image's bytes.
#include "session_fixture.h"

#include "peer/backup_exchange.h"
#include "peer/errors.h"
#include "peer/requests.h"
#include "peer/status_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using e2e::describe;
using e2e::expectClosingError;
using peer::Bytes;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The partition starts at sector 2048 of 512 bytes, 1048576 bytes into the image, which matches
// the MBR entry made in SetUp. Cluster numbers count from there.
constexpr std::uint64_t kPartitionOffset = 2048 * 512;
// 100000 sectors are 51200000 bytes. extractPartition copies exactly this many.
constexpr std::uint64_t kPartitionSectors = 100000;
// The cluster size given to the format command. Each block number is a cluster number, and cluster
// n lies at kPartitionOffset + n * 4096 in the image.
constexpr std::uint64_t kCluster = 4096;
const std::string kDevice = "Disk 0 Partition 0";

using e2e::randomBytes;
using e2e::writeFile;

// The exchange must end with the agent's error code.
template <class Exchange>
void expectAgentError(Exchange&& exchange) {
    // The exchange must throw. If it returns, the backup went through and the test fails. An
    // UnexpectedCode must carry PROT_ERROR, and any other exception propagates out of the test.
    try {
        exchange();
        ADD_FAILURE() << "the backup went through";
    } catch (const peer::UnexpectedCode& e) {
        EXPECT_EQ(e.received(), peer::PROT_ERROR);
    }
}

class BackupE2e : public e2e::SessionTest {
protected:
    // The volume is built through kmachine: a 64 MiB disk, one partition, NTFS with 4096-byte
    // clusters mounted at C:\, then the files.
    void SetUp() override {
        SessionTest::SetUp();
        // The base SetUp may skip the test, and then none of the machine set-up below may run.
        if (IsSkipped()) return;
        // The shared server keys get their allow file before the agent starts, so the sessions
        // opened by the tests can authenticate.
        e2e::serverKeys().writeAllowFile(serverAllowDir().string(), "server");

        kmachine({"disk", "add", "0", "--size", "64M"});
        kmachine({"disk", "mbr", "0", "7:2048:" + std::to_string(kPartitionSectors)});
        kmachine({"vol", "format", "0:0", "ntfs", "--cluster", std::to_string(kCluster)});
        kmachine({"vol", "mount", "0:0", "C:\\"});
        put("data.bin", randomBytes(300000, 1));
        put("pagefile.sys", randomBytes(100000, 2));
        // bigFile_ is set by BigVolumeE2e's constructor, which runs before SetUp, so the big file
        // goes in only for that fixture.
        if (bigFile_ > 0) put("big.bin", randomBytes(bigFile_, 4));
        put("hiberfil.sys", randomBytes(60000, 3));  // last: it locks the volume
    }

    void put(const std::string& name, const Bytes& bytes) {
        // The bytes are written on the host first and then copied into the volume's root under the
        // same name.
        const fs::path host = machine->dir() / name;
        writeFile(host, bytes);
        kmachine({"vol", "put", "0:0", host.string(), "\\" + name});
    }

    std::string sh(const std::string& command) const {
        // A status other than 0 fails the test, but the output is returned anyway.
        const auto o = machine->run({"/bin/sh", "-c", command});
        EXPECT_EQ(o.status, 0) << command << "\n" << o.output;
        return o.output;
    }

    fs::path image() const { return machine->root() / "disks" / "0.img"; }
    // Reads the disk image directly. A short read leaves the rest of the buffer as zeros.
    Bytes imageBytes(std::uint64_t offset, std::size_t count) const {
        std::ifstream in(image(), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset));
        Bytes out(count, '\0');
        in.read(&out[0], static_cast<std::streamsize>(count));
        return out;
    }
    // For example, cluster 3 is the 4096 bytes at 1048576 + 3 * 4096 = 1060864 in the image.
    Bytes cluster(std::uint64_t n) const { return imageBytes(kPartitionOffset + n * kCluster, kCluster); }

    // The partition as a file of its own, for the ntfs-3g tools.
    fs::path extractPartition() const {
        const fs::path part = machine->dir() / "part.img";
        writeFile(part, imageBytes(kPartitionOffset, kPartitionSectors * 512));
        return part;
    }
    // Clusters of a file: LCN -> length, from ntfsinfo.
    std::map<std::uint64_t, std::uint64_t> runs(const fs::path& part, const std::string& file) const {
        // Stderr is dropped, so only the verbose listing's lines are matched.
        std::istringstream out(sh("ntfsinfo -v -F " + file + " '" + part.string() + "' 2>/dev/null"));
        std::map<std::uint64_t, std::uint64_t> found;
        // A matching row has three hex numbers. The second is taken as the starting LCN and the
        // third as the length; the first is ignored.
        const std::regex run(R"(^\s*0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s*$)");
        std::string line;
        // Rows are keyed by their start, so a start seen twice keeps the last length.
        for (std::smatch m; std::getline(out, line);)
            if (std::regex_match(line, m, run)) found[std::stoull(m[2], nullptr, 16)] = std::stoull(m[3], nullptr, 16);
        return found;
    }
    std::uint64_t clusterCount(const fs::path& part) const {
        // Reads the volume's size in clusters from the ntfsinfo -m summary.
        const std::string info = sh("ntfsinfo -m '" + part.string() + "' 2>/dev/null");
        std::smatch m;
        const std::regex field(R"(Volume Size in Clusters:\s*(\d+))");
        EXPECT_TRUE(std::regex_search(info, m, field)) << info;
        return std::stoull(m[1]);
    }
    // The in-use clusters by the volume's $Bitmap, less the page file and
    // the hibernation file.
    std::set<std::uint64_t> expectedInUse() const {
        const fs::path part = extractPartition();
        const fs::path bitmapFile = machine->dir() / "bitmap.bin";
        // ntfscat dumps the $Bitmap file to disk, where readFile picks it up.
        sh("ntfscat '" + part.string() + "' '$Bitmap' > '" + bitmapFile.string() + "' 2>/dev/null");
        const Bytes bitmap = e2e::readFile(bitmapFile);
        const std::uint64_t clusters = clusterCount(part);
        std::set<std::uint64_t> used;
        // Cluster n is bit n % 8 of byte n / 8, low bit first: cluster 10 is bit 2 of byte 1. The
        // loop stops at the cluster count, so padding bits past the last cluster are never
        // included.
        for (std::uint64_t n = 0; n < clusters && n / 8 < bitmap.size(); ++n)
            if (static_cast<unsigned char>(bitmap[n / 8]) >> (n % 8) & 1) used.insert(n);
        // Both files must have runs, because an empty result would silently leave their clusters
        // in the set. Their clusters are then removed, since the agent skips both files.
        for (const char* skipped : {"/pagefile.sys", "/hiberfil.sys"}) {
            const auto fileRuns = runs(part, skipped);
            EXPECT_FALSE(fileRuns.empty()) << skipped;
            for (const auto& r : fileRuns)
                for (std::uint64_t c = r.first; c < r.first + r.second; ++c) used.erase(c);
        }
        return used;
    }

    peer::SessionKey backupKey(peer::Session& s) const {
        // getKeys returns the private key and the wrapped backup key. Unwrapping them gives the
        // key that the encrypted variants need.
        const auto keys = peer::getKeys(s);
        return peer::unwrapBackupKey(keys.privateKeyPem, keys.backupKeyFile);
    }

    static std::set<std::uint64_t> numbers(const peer::BackupResult& r) {
        const auto n = r.blockNumbers();
        return {n.begin(), n.end()};
    }
    // The bits of a map that stand for blocks of the volume: those past
    // the block count in the last byte carry no meaning.
    static std::set<std::uint64_t> bits(const peer::BlockMapBits& m, std::uint64_t blockCount) {
        std::set<std::uint64_t> out;
        // Bits at or past blockCount are dropped, so padding in the last byte of a map never
        // reaches a comparison.
        for (std::uint64_t b : m.setBits())
            if (b < blockCount) out.insert(b);
        return out;
    }
    void expectBlocksHoldImageBytes(const peer::BackupResult& r) const {
        // An ASSERT inside this helper returns only from the helper, at the first block that
        // differs; the calling test goes on.
        for (const auto& b : r.blocks) ASSERT_EQ(b.data, cluster(b.number)) << "block " << b.number;
    }

    // Zero means no big file is written.
    std::size_t bigFile_ = 0;
};

TEST_F(BackupE2e, FullBackupSendsInUseClustersLessPageAndHibernationFiles) {
    // Computed before the agent starts, from the image as SetUp left it, so the backups must send
    // exactly these clusters.
    const std::set<std::uint64_t> expected = expectedInUse();
    ASSERT_GT(expected.size(), 256u);  // more than one batch
    start();
    auto c = session();
    // The key is fetched once and reused by all four variants on the same session.
    const peer::SessionKey key = backupKey(c->session());

    struct Variant {
        std::uint32_t compression, encryption;
    };
    // Four full backups run on one session, one per combination of compression and encryption.
    // This is why every count of log lines below is 4.
    for (const Variant v : {Variant{0, 0}, Variant{1, 0}, Variant{1, 1}, Variant{0, 1}}) {
        SCOPED_TRACE("compression " + std::to_string(v.compression) + " encryption " + std::to_string(v.encryption));
        peer::BackupOptions o;
        o.fields.deviceId = kDevice;
        o.fields.compressionType = v.compression;
        o.fields.compressionLevel = 6;
        o.fields.encryptionType = v.encryption;
        o.backupKey = key;
        const auto r = peer::backup(c->session(), o);
        ASSERT_EQ(r.reply, peer::PROT_REQUEST_ACCEPTED) << describe(c->connection());
        EXPECT_FALSE(r.sumsRequested);
        EXPECT_EQ(r.batchLimit, 256u);
        EXPECT_EQ(r.blockSize, kCluster);
        // The block count is measured again from a fresh copy of the partition, not taken from the
        // announced map.
        EXPECT_EQ(r.blockCount, clusterCount(extractPartition()));
        EXPECT_EQ(r.driveLetterPath, "C:\\");
        EXPECT_EQ(bits(r.used, r.blockCount), expected);
        // The bitmap's padding past the last cluster is not announced.
        const auto announced = r.used.setBits();
        // The streamed back() is evaluated only when the check fails, and the list is then never
        // empty.
        EXPECT_TRUE(announced.empty() || announced.back() < r.blockCount) << announced.back();
        EXPECT_EQ(numbers(r), expected);
        expectBlocksHoldImageBytes(r);
        // An empty unsent map means a full backup left none of its clusters out.
        EXPECT_EQ(r.unsent.bits, "");
        bool anyCompressed = false;
        for (const auto& b : r.blocks) anyCompressed |= b.compressed;
        // Compressed blocks must appear exactly when compression 1 was asked for, and never
        // without it.
        EXPECT_EQ(anyCompressed, v.compression == 1);
    }
    // The pipeline threads' lines travel to the server too.
    int sentLines = 0;
    // The comparison adds 1 for each matching line, so each of the four backups must send one info
    // line with the exact count.
    for (const auto& r : c->connection().records())
        sentLines += r.code == peer::PROT_LOG_INFO && r.text == "Blocks sent: " + std::to_string(expected.size());
    EXPECT_EQ(sentLines, 4);
    c->session().finish();
    c->connection().expectClosed();

    const std::string log = machine->log();
    // The agent's own log must hold each line four times, once per backup, including the two
    // notices that the page and hibernation files are skipped.
    EXPECT_EQ(e2e::linesWith(log, "Accepting new backup request for (" + kDevice + ")").size(), 4u);
    EXPECT_EQ(e2e::linesWith(log, "Data from the Window's page file (pagefile.sys) is being skipped").size(), 4u);
    EXPECT_EQ(e2e::linesWith(log, "Data from the Window's hibernation (hiberfil.sys) is being skipped").size(), 4u);
    EXPECT_EQ(e2e::linesWith(log, "Blocks sent: " + std::to_string(expected.size())).size(), 4u);
    EXPECT_EQ(e2e::linesWith(log, "Created volume shadow copy snapshot in ").size(), 4u);
}

TEST_F(BackupE2e, IncrementalBackupSendsExactlyTheChangedInUseBlocks) {
    const std::set<std::uint64_t> inUse = expectedInUse();
    const auto dataRuns = runs(extractPartition(), "/data.bin");
    ASSERT_FALSE(dataRuns.empty());
    // The third cluster of data.bin's first run. If that run starts at LCN 500, first is 502, and
    // the 5000-byte write below at 502 * 4096 + 100 ends at byte 5100 of cluster 502, which lies
    // inside cluster 503.
    const std::uint64_t first = dataRuns.begin()->first + 2;
    ASSERT_TRUE(inUse.count(first) && inUse.count(first + 1));
    std::uint64_t freeCluster = 0;
    // Looks in clusters 100 to 11999 for one that is not in use and does not start a run of
    // data.bin. freeCluster stays 0 if none is found.
    for (std::uint64_t n = 100; n < 12000; ++n)
        if (!inUse.count(n) && dataRuns.count(n) == 0) {
            freeCluster = n;
            break;
        }
    start();
    auto c = session();

    // The first backup starts tracking; the first write makes the volume's
    // change set, whose key the second backup hands over.
    peer::BackupOptions o;
    o.fields.deviceId = kDevice;
    // The first backup is not incremental.
    ASSERT_EQ(peer::backup(c->session(), o).reply, peer::PROT_REQUEST_ACCEPTED) << describe(c->connection());
    const fs::path patch = machine->dir() / "patch.bin";
    writeFile(patch, randomBytes(kCluster, 8));
    // kv write takes a byte offset on the volume: here, the first cluster of data.bin's first run
    // times 4096.
    kmachine({"kv", "write", "C:\\", std::to_string(dataRuns.begin()->first * kCluster), patch.string()});
    o.fields.incremental = 1;
    // The first incremental request carries no journal key, and its newKey is kept for the next
    // one.
    const auto r1 = peer::backup(c->session(), o);
    ASSERT_EQ(r1.reply, peer::PROT_REQUEST_ACCEPTED) << describe(c->connection());

    // Two clusters of data.bin (across their boundary) and a free cluster.
    writeFile(patch, randomBytes(5000, 9));
    kmachine({"kv", "write", "C:\\", std::to_string(first * kCluster + 100), patch.string()});
    writeFile(patch, randomBytes(kCluster, 10));
    // A whole cluster that is not in use changes too. The check below expects it not to be sent.
    kmachine({"kv", "write", "C:\\", std::to_string(freeCluster * kCluster), patch.string()});

    o.fields.journalKey = r1.newKey;
    const auto r2 = peer::backup(c->session(), o);
    ASSERT_EQ(r2.reply, peer::PROT_REQUEST_ACCEPTED) << describe(c->connection());
    EXPECT_FALSE(r2.sumsRequested);
    // Only the two changed in-use clusters are sent. The whole-cluster write made before r1 is not
    // sent again, and neither is the write to the free cluster.
    EXPECT_EQ(numbers(r2), (std::set<std::uint64_t>{first, first + 1}));
    expectBlocksHoldImageBytes(r2);
    std::set<std::uint64_t> unsent = inUse;
    unsent.erase(first);
    unsent.erase(first + 1);
    // Every other in-use cluster must be announced as unsent.
    EXPECT_EQ(bits(r2.unsent, r2.blockCount), unsent);
    // Each accepted incremental backup hands out a new key.
    EXPECT_NE(r2.newKey, r1.newKey);

    // The same key again is stale now: checksum verification instead.
    EXPECT_TRUE(peer::backup(c->session(), o).sumsRequested);
    c->session().finish();
    c->connection().expectClosed();
    // Over the session's four requests, the mismatch notice is logged twice.
    EXPECT_EQ(e2e::linesWith(machine->log(), "Journal key mismatch.  Forcing checksum verification.").size(), 2u);
}

TEST_F(BackupE2e, ChecksumVerifiedBackupSendsOnlyBlocksWhoseDigestDiffers) {
    const std::set<std::uint64_t> inUse = expectedInUse();
    std::vector<std::uint64_t> ordered(inUse.begin(), inUse.end());
    // The eleventh and the three hundred and first in-use clusters.
    const std::uint64_t changed = ordered[10], unknown = ordered[300];
    peer::BackupOptions o;
    o.fields.deviceId = kDevice;
    o.fields.incremental = 1;
    o.chunkLimit = 100;
    for (std::uint64_t n : ordered) {
        if (n == unknown) continue;
        // Every in-use cluster gets the digest of its real bytes, except changed, which gets the
        // digest of "old", and unknown, which gets none. Only these two differ from what the agent
        // reads.
        o.blockSums.push_back({static_cast<std::uint32_t>(n), n == changed ? peer::md5("old") : peer::md5(cluster(n))});
    }
    start();
    auto c = session();
    const auto r = peer::backup(c->session(), o);
    ASSERT_EQ(r.reply, peer::PROT_REQUEST_ACCEPTED) << describe(c->connection());
    // Without tracked changes, the agent falls back to comparing the sums it was sent.
    EXPECT_TRUE(r.sumsRequested);
    EXPECT_EQ(numbers(r), (std::set<std::uint64_t>{changed, unknown}));
    expectBlocksHoldImageBytes(r);
    std::set<std::uint64_t> unsent = inUse;
    unsent.erase(changed);
    unsent.erase(unknown);
    EXPECT_EQ(bits(r.unsent, r.blockCount), unsent);
    c->session().finish();
    c->connection().expectClosed();
    EXPECT_EQ(e2e::linesWith(machine->log(),
                             "Changes have not been tracked for this device.  Forcing checksum verification.")
                  .size(),
              1u);
    // The digest file is gone with the request.
    EXPECT_TRUE(fs::is_empty(machine->programDir() / "temp"));
}

TEST_F(BackupE2e, SecondBackupIsRefusedWhileTheFirstHoldsTheVolumeAndTheStatusPortReportsIt) {
    // Delaying DoSnapshotSet by 3 s keeps the first backup in progress long enough for the second
    // request to meet it.
    kmachine({"vss", "fault", "DoSnapshotSet", "delay", "3s"});
    start();
    auto first = session();
    auto second = session();  // authenticated before, so it asks at once
    ASSERT_TRUE(e2e::waitUntil([] { return e2e::listening(peer::kStatusPort); }));
    peer::StatusClient status;

    peer::BackupFields fields;
    fields.deviceId = kDevice;
    // startBackup returns only the reply code, so the messages after it are read here one by one.
    EXPECT_EQ(peer::startBackup(first->session(), fields), peer::PROT_REQUEST_ACCEPTED);
    // The volume information comes while the lock is held, before the snapshot.
    peer::Reader info(first->session().receive());
    EXPECT_EQ(info.u32(), peer::PROT_BACKUP_VOLUME_INFO);

    // The second session gets PROT_BACKUP_BUSY and then an error that closes its connection.
    EXPECT_EQ(peer::startBackup(second->session(), fields), peer::PROT_BACKUP_BUSY);
    expectClosingError(second->connection(), "Backup cannot be started while another backup is in progress. (");
    // The status port's flag is polled for up to 10 s until it shows the running backup as 1.
    EXPECT_TRUE(e2e::waitUntil([&] { return status.readFlag() == 1u; }, std::chrono::seconds(10)));

    // The first goes on to the end.
    peer::BlockMapBits used = peer::readBlockMap(first->session());
    // The first backup's block map must mark some clusters.
    EXPECT_FALSE(used.bits.empty());
    peer::BlockStreamReader stream(first->session(), kCluster, std::nullopt);
    // The stream's read returns the message that ends the blocks, and it must be the journal key.
    peer::Reader journal(stream.read());
    EXPECT_EQ(journal.u32(), peer::PROT_BACKUP_JOURNAL_KEY);
    peer::readBlockMap(first->session());
    first->connection().expectCode(peer::PROT_BACKUP_FINISHED);
    // Once the first backup has finished, the flag goes back to 0.
    EXPECT_TRUE(e2e::waitUntil([&] { return status.readFlag() == 0u; }, std::chrono::seconds(10)));
    first->session().finish();
    first->connection().expectClosed();
}

TEST_F(BackupE2e, SnapshotFailureCopiesTheSnapshotServiceEvents) {
    // DoSnapshotSet is made to fail with this code, so snapshot creation fails before any block is
    // sent.
    kmachine({"vss", "fault", "DoSnapshotSet", "fail", "0x80042313"});
    start();
    auto c = session();
    peer::BackupOptions o;
    o.fields.deviceId = kDevice;
    expectAgentError([&] { peer::backup(c->session(), o); });
    const auto& records = c->connection().records();
    ASSERT_FALSE(records.empty());
    EXPECT_THAT(records.back().text, StartsWith("Closing connection: Backup Failed ("));
    bool copied = false;
    // At least one error record copied from the snapshot service's events must start with "VSS: ".
    for (const auto& r : records) copied |= r.code == peer::PROT_LOG_ERROR && r.text.rfind("VSS: ", 0) == 0;
    EXPECT_TRUE(copied) << describe(c->connection());
    c->connection().expectClosed();
}

// More in use than the channels and the socket buffers hold: a transfer
// whose server stops reading stays in the middle.
class BigVolumeE2e : public BackupE2e {
protected:
    // A 36 MiB file. It is set in the constructor because SetUp, which writes it, runs after the
    // constructor.
    BigVolumeE2e() { bigFile_ = 36u << 20; }

    // Starts a backup on `s` and reads up to its block stream, which must
    // still be running.
    static void startTransfer(peer::Session& s, const peer::BackupFields& fields,
                              std::optional<peer::BlockStreamReader>& stream) {
        // Reads the reply, the volume information and the block map, then opens the stream.
        ASSERT_EQ(peer::startBackup(s, fields), peer::PROT_REQUEST_ACCEPTED);
        peer::Reader info(s.receive());
        ASSERT_EQ(info.u32(), peer::PROT_BACKUP_VOLUME_INFO);
        peer::readBlockMap(s);
        stream.emplace(s, kCluster, std::nullopt);
        // A false result from next() shows that the block stream has not ended yet. The helper's
        // ASSERTs only return from it, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_FALSE(stream->next());
    }

    // Starts a backup on `c` whose server then keeps the connection open and
    // reads nothing more, until the agent's sends stall: bytes wait to go out
    // and stop moving.
    void stallTransfer(peer::Client& c, std::optional<peer::BlockStreamReader>& stream) const {
        peer::BackupFields fields;
        fields.deviceId = kDevice;
        ASSERT_NO_FATAL_FAILURE(startTransfer(c.session(), fields, stream));
        // Counts as stalled when bytes are queued on the agent's port and the amount is the same
        // 500 ms later; for example, 2 MiB both times.
        ASSERT_TRUE(e2e::waitUntil([&] {
            const std::uint64_t queued = e2e::sendQueueBytes(machine->localPort());
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            return queued > 0 && queued == e2e::sendQueueBytes(machine->localPort());
        })) << machine->log();
    }

    void expectNoSnapshot() const {
        // An empty vss list means the agent released its snapshot.
        const auto snapshots = machine->kmachine({"vss", "list"});
        EXPECT_EQ(snapshots.status, 0);
        EXPECT_EQ(snapshots.output, "");
    }
};

TEST_F(BigVolumeE2e, AnotherBackupMayStartWhileOneTransfers) {
    start();
    auto first = session();
    auto second = session();
    peer::BackupFields fields;
    fields.deviceId = kDevice;
    std::optional<peer::BlockStreamReader> stream;
    // The first stream is left unread partway through its blocks while the second backup runs.
    ASSERT_NO_FATAL_FAILURE(startTransfer(first->session(), fields, stream));

    peer::BackupOptions o;
    o.fields = fields;
    // The second session's full backup must be accepted and run to the end while the first
    // transfer is still open.
    const auto other = peer::backup(second->session(), o);
    EXPECT_EQ(other.reply, peer::PROT_REQUEST_ACCEPTED) << describe(second->connection());

    peer::Reader journal(stream->read());
    EXPECT_EQ(journal.u32(), peer::PROT_BACKUP_JOURNAL_KEY);
    peer::readBlockMap(first->session());
    first->connection().expectCode(peer::PROT_BACKUP_FINISHED);
    // Both backups of the unchanged volume must send the same number of blocks.
    EXPECT_EQ(stream->blocks().size(), other.blocks.size());
    first->session().finish();
    second->session().finish();
}

TEST_F(BigVolumeE2e, ServiceStopDuringTheTransferEndsTheBackupWithTheShutdownText) {
    start();
    auto c = session();
    peer::BackupFields fields;
    fields.deviceId = kDevice;
    std::optional<peer::BlockStreamReader> stream;
    ASSERT_NO_FATAL_FAILURE(startTransfer(c->session(), fields, stream));
    // SIGTERM reaches the agent while blocks are flowing. Reading the rest must end in the agent's
    // error, after at least one block has arrived.
    agent->signal(SIGTERM);
    expectAgentError([&] { stream->read(); });
    EXPECT_GT(stream->blocks().size(), 0u) << machine->log();
    ASSERT_FALSE(c->connection().records().empty());
    EXPECT_EQ(c->connection().records().back().text,
              "Closing connection: Service shutdown detected, shutting down..");
    c->connection().expectClosed();
    // The agent exits with 0 after ending the backup.
    EXPECT_EQ(agent->wait(), 0) << machine->log();
    EXPECT_EQ(e2e::linesWith(machine->log(), "Caught exception while sending blocks: Service shutdown detected").size(),
              1u);
}

TEST_F(BigVolumeE2e, StopEndsABackupWhoseServerStoppedReadingAndReleasesTheSnapshot) {
    start();
    auto c = session();
    std::optional<peer::BlockStreamReader> stream;
    ASSERT_NO_FATAL_FAILURE(stallTransfer(*c, stream));
    // The agent is stopped while its sends are stalled. It must still exit with 0 within 30 s and
    // leave no snapshot behind.
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(std::chrono::seconds(30)), 0) << machine->log();
    expectNoSnapshot();
}

// The same server sends a keep-alive every half second after it stopped
// reading: the agent's close after the failed send takes those until the
// stop, not until the server ends.
TEST_F(BigVolumeE2e, StopEndsABackupWhoseServerStoppedReadingButKeepsSending) {
    start();
    auto c = session();
    std::optional<peer::BlockStreamReader> stream;
    ASSERT_NO_FATAL_FAILURE(stallTransfer(*c, stream));
    int status = -1;
    {
        // The keep-alive sender lives in this scope and is destroyed only after terminate returns,
        // so keep-alives go on for the whole stop.
        e2e::Repeating keepAlive(std::chrono::milliseconds(500),
                                 [&] { c->connection().sendCode(peer::PROT_KEEP_ALIVE); });
        std::this_thread::sleep_for(std::chrono::seconds(1));
        status = agent->terminate(std::chrono::seconds(15));
    }
    EXPECT_EQ(status, 0) << machine->log();
    expectNoSnapshot();
}

// 64 KiB clusters on 512-byte sectors: more than a block holds.
class LargeClusterE2e : public e2e::SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        if (IsSkipped()) return;
        e2e::serverKeys().writeAllowFile(serverAllowDir().string(), "server");
        kmachine({"disk", "add", "0", "--size", "64M"});
        kmachine({"disk", "mbr", "0", "7:2048:" + std::to_string(kPartitionSectors)});
        // 64 KiB clusters instead of 4096 bytes; otherwise the same disk and partition as
        // BackupE2e.
        kmachine({"vol", "format", "0:0", "ntfs", "--cluster", "65536"});
        const fs::path host = machine->dir() / "data.bin";
        writeFile(host, randomBytes(3000000, 5));
        kmachine({"vol", "put", "0:0", host.string(), "\\data.bin"});
    }
};

TEST_F(LargeClusterE2e, BackupFailsWithBlockSizeTooLargeBeforeAnyBlock) {
    start();
    auto c = session();
    peer::BackupOptions o;
    o.fields.deviceId = kDevice;
    expectAgentError([&] { peer::backup(c->session(), o); });
    // An error record naming the block size must come before the closing record.
    EXPECT_TRUE(e2e::received(c->connection(), peer::PROT_LOG_ERROR, "Block size too large"))
        << describe(c->connection());
    ASSERT_FALSE(c->connection().records().empty());
    EXPECT_THAT(c->connection().records().back().text, StartsWith("Closing connection: Backup failed")) << describe(c->connection());
    c->connection().expectClosed();
}

// The live snapshot's device and its diff area's files without their extension.
struct LiveSnapshot {
    // The first word of vss list's output.
    std::string device;
    // The snapshots directory joined with the last backslash-separated part of the device. The
    // cases below add ".diff" or ".map" to it.
    fs::path area;
};

// A write while the transfer waits, into a snapshot that cannot keep the
// bytes it overwrites: the backup fails instead of sending the new bytes (or
// zeros), with the snapshot driver's event, and the snapshot is released.
TEST_F(BigVolumeE2e, AWriteIntoASnapshotThatCannotKeepItsOldBytesFailsTheBackup) {
    struct Case {
        const char* what;
        // Damages the live snapshot's storage before the write that the snapshot must save.
        std::function<void(const LiveSnapshot&)> breakArea;
        // Text that the copied VOLSNAP record must contain for this case.
        const char* event;  // how the snapshot driver's message ends
    };
    const char* const storageFailed = "were aborted because of an I/O failure on the shadow copy storage.";
    const std::vector<Case> cases = {
        {"a failing save",
         [&](const LiveSnapshot& s) { kmachine({"fault", "add", s.device, "preserve", "1117", "1"}); },
         storageFailed},
        {"the diff file removed", [](const LiveSnapshot& s) { fs::remove(s.area.string() + ".diff"); }, storageFailed},
        {"no room for the diff file",
         [](const LiveSnapshot& s) {
             const fs::path diff = s.area.string() + ".diff";
             fs::remove(diff);
             fs::create_symlink("/dev/full", diff);  // every write there finds the storage full
         },
         "were aborted: the shadow copy storage reached its limit."},
        // The agent keeps its mapping of the map; the writer finds none.
        {"the map removed", [](const LiveSnapshot& s) { fs::remove(s.area.string() + ".map"); }, storageFailed},
    };
    const fs::path sameBytes = machine->dir() / "boot-sector";
    // The partition's first 4096 bytes. Each case writes them back at offset 0, so the volume
    // keeps its content while the write still meets the damaged snapshot.
    writeFile(sameBytes, imageBytes(kPartitionOffset, 4096));
    start();
    peer::BackupFields fields;
    fields.deviceId = kDevice;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = session();
        std::optional<peer::BlockStreamReader> stream;
        ASSERT_NO_FATAL_FAILURE(startTransfer(s->session(), fields, stream));
        const auto listed = machine->kmachine({"vss", "list"});
        // The snapshot device is the text before the first space of vss list's output.
        const std::string device = listed.output.substr(0, listed.output.find(' '));
        c.breakArea({device, machine->root() / "snapshots" / device.substr(device.rfind('\\') + 1)});
        kmachine({"kv", "write", "C:\\", "0", sameBytes.string()});
        // Reading the rest of the stream must end in the agent's error, not in blocks carrying new
        // bytes or zeros.
        expectAgentError([&] { stream->read(); });
        const auto& records = s->connection().records();
        ASSERT_FALSE(records.empty());
        EXPECT_THAT(records.back().text, StartsWith("Closing connection: Backup failed ("));
        bool readFailed = false, eventCopied = false;
        for (const auto& r : records) {
            if (r.code != peer::PROT_LOG_ERROR) continue;
            // The failed block read must name the removed device.
            readFailed |= r.text.find("Failed to read block ") != std::string::npos &&
                          r.text.find(": The device has been removed.") != std::string::npos;
            // The driver's event must start with the volume path prefix and contain this case's
            // ending.
            eventCopied |= r.text.rfind("VOLSNAP: The shadow copies of volume \\\\?\\Volume{", 0) == 0 &&
                           r.text.find(c.event) != std::string::npos;
        }
        EXPECT_TRUE(readFailed) << describe(s->connection());
        EXPECT_TRUE(eventCopied) << describe(s->connection());
        s->connection().expectClosed();
        // The snapshot must be gone within 10 s before the next case starts a backup of its own.
        EXPECT_TRUE(e2e::waitUntil([&] { return machine->kmachine({"vss", "list"}).output.empty(); },
                                   std::chrono::seconds(10)));
    }
}

TEST_F(BackupE2e, UnknownDeviceEndsTheConnection) {
    start();
    auto c = session();
    peer::BackupFields fields;
    fields.deviceId = "Disk 7 Partition 0";
    // The request payload is sent directly, and only the closing error naming the unknown device
    // is checked.
    c->session().send(peer::backupPayload(fields));
    expectClosingError(c->connection(), "Unable to find mounted logical disk: Disk 7 Partition 0");
}

}  // namespace
