// Volume restores and file restores through the real kestrad on a machine
// root's disk image, driven by the test backup server.
#include "session_fixture.h"

#include "peer/file_restore_exchange.h"
#include "peer/requests.h"
#include "peer/restore_exchange.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdio>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using e2e::describe;
using peer::Bytes;

constexpr std::uint64_t kSector = 512;
constexpr std::uint64_t kFirstLba = 2048;
constexpr std::uint64_t kSecondLba = 20480;
constexpr std::uint64_t kPartitionSectors = 16384;
constexpr std::uint64_t kPartitionBytes = kPartitionSectors * kSector;
constexpr std::uint32_t kBlockSize = 4096;
// 2021-06-01 12:00:00 UTC as FILETIME.
constexpr std::uint64_t kFileTime = 132669072000000000ULL;

// What a command prints on its standard output.
std::string shell(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
        pclose(p);
    }
    return out;
}

// Seconds and nanoseconds of a FILETIME.
std::pair<std::int64_t, long> unixTime(std::uint64_t fileTime) {
    return {static_cast<std::int64_t>(fileTime / 10000000 - 11644473600ULL), static_cast<long>(fileTime % 10000000 * 100)};
}

class RestoreE2e : public e2e::SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        if (IsSkipped()) return;
        e2e::serverKeys().writeAllowFile(serverAllowDir().string(), "server");
        // Two partitions of the same size; an NTFS volume with a file on the first.
        kmachine({"disk", "add", "0", "--size", "64M"});
        kmachine({"disk", "mbr", "0", "7:" + std::to_string(kFirstLba) + ":" + std::to_string(kPartitionSectors),
                  "7:" + std::to_string(kSecondLba) + ":" + std::to_string(kPartitionSectors)});
        kmachine({"vol", "format", "0:0", "ntfs", "--cluster", std::to_string(kBlockSize)});
        const fs::path hello = machine->dir() / "hello.txt";
        std::ofstream(hello) << "hello from the first partition\n";
        kmachine({"vol", "put", "0:0", hello.string(), "\\hello.txt"});
    }

    fs::path image() const { return machine->root() / "disks" / "0.img"; }
    Bytes partitionBytes(std::uint64_t lba) const {
        std::ifstream in(image(), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(lba * kSector));
        Bytes out(kPartitionBytes, '\0');
        in.read(&out[0], static_cast<std::streamsize>(out.size()));
        return out;
    }

    // A restore onto the second partition of blocks enciphered with a key.
    static peer::RestoreOptions toSecondPartition() {
        peer::RestoreOptions o;
        o.fields.deviceId = "Disk 0 Partition 1";
        o.fields.blockSize = kBlockSize;
        o.fields.encryptionType = 1;
        return o;
    }

    // The first partition's blocks, every second one compressed.
    std::vector<peer::RestoreBlock> sourceBlocks() const {
        const Bytes source = partitionBytes(kFirstLba);
        std::vector<peer::RestoreBlock> blocks;
        for (std::uint64_t n = 0; n < kPartitionBytes / kBlockSize; ++n)
            blocks.push_back({n, source.substr(n * kBlockSize, kBlockSize), n % 2 == 0});
        return blocks;
    }
};

TEST_F(RestoreE2e, RestoredPartitionHoldsTheSameBytesAndMountsAsNtfs) {
    start();
    auto c = session();
    peer::RestoreOptions o = toSecondPartition();
    o.fields.key = peer::SessionKey::random(128);
    o.blockKey = o.fields.key;
    o.blocks = sourceBlocks();
    const auto r = peer::restore(c->session(), o);
    EXPECT_EQ(r.accepted, peer::PROT_REQUEST_ACCEPTED) << describe(c->connection());
    EXPECT_EQ(r.ready, peer::PROT_RESTORE_READY);
    EXPECT_EQ(r.reply, peer::PROT_REQUEST_ACCEPTED) << describe(c->connection());
    EXPECT_EQ(r.complete, peer::PROT_RESTORE_COMPLETE);
    c->session().finish();
    c->connection().expectClosed();

    const Bytes restored = partitionBytes(kSecondLba);
    ASSERT_TRUE(restored == partitionBytes(kFirstLba));
    const fs::path copy = machine->dir() / "restored.img";
    std::ofstream(copy, std::ios::binary) << restored;
    EXPECT_EQ(shell("ntfscat '" + copy.string() + "' hello.txt 2>&1"), "hello from the first partition\n");
    EXPECT_EQ(e2e::linesWith(machine->log(), "Restore request accepted for device (Disk 0 Partition 1).  Starting restore.")
                  .size(),
              1u);
}

TEST_F(RestoreE2e, BlocksEncipheredWithTheBackupKeyAreDeciphered) {
    start();
    auto c = session();
    const peer::AgentKeys keys = peer::getKeys(c->session());
    peer::RestoreOptions o = toSecondPartition();
    o.blockKey = peer::unwrapBackupKey(keys.privateKeyPem, keys.backupKeyFile);
    const auto all = sourceBlocks();
    for (std::uint64_t n : {0, 1, 2, 3, 100, 2047}) o.blocks.push_back(all[n]);
    const auto r = peer::restore(c->session(), o);
    EXPECT_EQ(r.complete, peer::PROT_RESTORE_COMPLETE) << describe(c->connection());
    c->session().finish();
    c->connection().expectClosed();
    const Bytes restored = partitionBytes(kSecondLba);
    for (const auto& b : o.blocks) EXPECT_EQ(restored.substr(b.number * kBlockSize, kBlockSize), b.raw) << b.number;
    EXPECT_EQ(restored.substr(4 * kBlockSize, kBlockSize), Bytes(kBlockSize, '\0'));
}

TEST_F(RestoreE2e, WrongKeyFailsCleanlyWithoutCompletion) {
    start();
    auto c = session();
    // Enciphered with the backup key, which the server does not hold here.
    peer::RestoreOptions o = toSecondPartition();
    o.blockKey = peer::SessionKey::random(128);
    o.blocks = sourceBlocks();
    o.blocks.resize(16);
    const auto r = peer::restore(c->session(), o);
    EXPECT_EQ(r.ready, peer::PROT_RESTORE_READY);
    EXPECT_EQ(r.reply, peer::PROT_ERROR) << describe(c->connection());
    EXPECT_EQ(r.complete, 0u);
    bool decryptError = false;
    for (const auto& rec : c->connection().records())
        decryptError |= rec.text.find("Error while decrypting blocks: error in decrypt final") == 0;
    EXPECT_TRUE(decryptError) << describe(c->connection());
    ASSERT_TRUE(machine->waitForLog("Caught exception while receiving blocks: Restore Failed"));
    // The agent goes on serving other connections.
    auto again = session();
    again->session().finish();
    again->connection().expectClosed();
}

TEST_F(RestoreE2e, FilesLandUnderTheDriveWithTheirTimesAndTraversalIsRefused) {
    kmachine({"vol", "mount", "0:0", "X:\\"});
    start();
    auto c = session();
    peer::FileRestoreFields f;
    f.useVolumeId = 1;
    f.volumeId = "Disk 0 Partition 0";
    const peer::FileTimes times{kFileTime, kFileTime + 10000000, kFileTime + 20000000};
    auto item = [&](const Bytes& path, const std::vector<Bytes>& chunks, std::uint64_t counter, bool directory = false) {
        std::uint64_t size = 0;
        for (const auto& ch : chunks) size += ch.size();
        peer::FileItem i;
        i.record = peer::fileAttributes(path, size, directory, times).bytes();
        i.counter = counter;
        i.chunks = chunks;
        return i;
    };
    const auto r = peer::fileRestore(c->session(), f,
                                     {item("restored", {}, 1, true), item("restored\\notes.txt", {"first ", "second"}, 2),
                                      item("..\\..\\..\\escape.txt", {"nope"}, 3), item("restored\\last.txt", {"x"}, 4)});
    EXPECT_EQ(r.accepted, peer::PROT_REQUEST_ACCEPTED) << describe(c->connection());
    ASSERT_EQ(r.outcomes.size(), 4u);
    EXPECT_TRUE(r.outcomes[0].restored);
    EXPECT_TRUE(r.outcomes[1].restored) << r.outcomes[1].reason;
    EXPECT_FALSE(r.outcomes[2].restored);
    EXPECT_EQ(r.outcomes[2].counter, 3u);
    EXPECT_EQ(r.outcomes[2].reason.rfind("Could not restore file (../../../escape.txt): Refused a path that leaves "
                                         "the restore root",
                                         0),
              0u)
        << r.outcomes[2].reason;
    EXPECT_TRUE(r.outcomes[3].restored);
    EXPECT_EQ(r.done, peer::PROT_FILE_RESTORE_DONE);
    c->session().finish();
    c->connection().expectClosed();

    const fs::path drive = machine->root() / "drives" / "X";
    for (const fs::path& p : {drive / "restored" / "notes.txt", drive / "restored"}) {
        struct stat st {};
        ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
        const auto access = unixTime(times.access);
        const auto modify = unixTime(times.modify);
        EXPECT_EQ(st.st_atim.tv_sec, access.first) << p;
        EXPECT_EQ(st.st_mtim.tv_sec, modify.first) << p;
        unsigned char created[8] = {};
        if (getxattr(p.c_str(), "user.kestrad.creationtime", created, sizeof created) == 8) {
            std::uint64_t value = 0;
            for (int i = 7; i >= 0; --i) value = value << 8 | created[i];
            EXPECT_EQ(value, times.create) << p;
        }
    }
    // Read after the times were looked at: reading moves the access time.
    EXPECT_EQ(e2e::readFile(drive / "restored" / "notes.txt"), "first second");
    EXPECT_EQ(e2e::readFile(drive / "restored" / "last.txt"), "x");
    for (const fs::path& outside : {machine->root() / "escape.txt", machine->root() / "drives" / "escape.txt",
                                    machine->dir() / "escape.txt", drive / "escape.txt"})
        EXPECT_FALSE(fs::exists(outside)) << outside;
}

}  // namespace
