// Volume restores and file restores through the real kestrad on a machine
// root's disk image, driven by the test backup server.
#include "session_fixture.h"

#include "peer/file_restore_exchange.h"
#include "peer/reply.h"
#include "peer/requests.h"
#include "peer/restore_exchange.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using e2e::describe;
using peer::Bytes;

// Geometry of the disk image: 512-byte sectors, with both partitions 16384 sectors long.
constexpr std::uint64_t kSector = 512;
constexpr std::uint64_t kFirstLba = 2048;
// The first partition ends at sector 2048 + 16384 = 18432, so the second, starting at 20480, does
// not overlap it.
constexpr std::uint64_t kSecondLba = 20480;
constexpr std::uint64_t kPartitionSectors = 16384;
// 16384 × 512 = 8388608 bytes, which is 2048 blocks of 4096; block 2047 is the last one.
constexpr std::uint64_t kPartitionBytes = kPartitionSectors * kSector;
// Also used as the NTFS cluster size in SetUp, so one restored block spans one cluster.
constexpr std::uint32_t kBlockSize = 4096;
// 2021-06-01 12:00:00 UTC as FILETIME.
constexpr std::uint64_t kFileTime = 132669072000000000ULL;

// What a command prints on its standard output.
std::string shell(const std::string& command) {
    std::string out;
    // A failed popen yields an empty string, and the command's exit status is never looked at,
    // only its output.
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
        pclose(p);
    }
    return out;
}

// Seconds and nanoseconds of a FILETIME.
std::pair<std::int64_t, long> unixTime(std::uint64_t fileTime) {
    // A FILETIME counts 100 ns ticks since 1601: dividing by 10^7 gives seconds, and 11644473600
    // is the number of seconds from 1601 to 1970. The remainder times 100 gives nanoseconds.
    return {static_cast<std::int64_t>(fileTime / 10000000 - 11644473600ULL), static_cast<long>(fileTime % 10000000 * 100)};
}

// Every file and directory below `dir`, links not followed.
std::vector<fs::path> everything(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ignored;
    // Errors are swallowed, so a missing directory gives an empty list.
    for (auto it = fs::recursive_directory_iterator(dir, ignored); it != fs::recursive_directory_iterator(); ++it)
        out.push_back(it->path());
    return out;
}

std::size_t temporaryFiles(const fs::path& dir) {
    std::size_t n = 0;
    // The comparison adds one for each entry, at any depth, whose name begins with ".kestrad-".
    for (const fs::path& p : everything(dir)) n += p.filename().string().rfind(".kestrad-", 0) == 0;
    return n;
}

class RestoreE2e : public e2e::SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        // A skipped base setup leaves nothing to build on, so the disk steps are not run.
        if (IsSkipped()) return;
        e2e::serverKeys().writeAllowFile(serverAllowDir().string(), "server");
        // Two partitions of the same size; an NTFS volume with a file on the first.
        kmachine({"disk", "add", "0", "--size", "64M"});
        // Two MBR entries of type 7, each given as type:start:sectors at the LBAs above.
        kmachine({"disk", "mbr", "0", "7:" + std::to_string(kFirstLba) + ":" + std::to_string(kPartitionSectors),
                  "7:" + std::to_string(kSecondLba) + ":" + std::to_string(kPartitionSectors)});
        // Only the first partition gets a file system; the second stays as the disk was made until
        // a restore writes it.
        kmachine({"vol", "format", "0:0", "ntfs", "--cluster", std::to_string(kBlockSize)});
        const fs::path hello = machine->dir() / "hello.txt";
        std::ofstream(hello) << "hello from the first partition\n";
        kmachine({"vol", "put", "0:0", hello.string(), "\\hello.txt"});
    }

    fs::path image() const { return machine->root() / "disks" / "0.img"; }
    Bytes partitionBytes(std::uint64_t lba) const {
        std::ifstream in(image(), std::ios::binary);
        // The offset is sector times 512; for kSecondLba that is 10485760 bytes.
        in.seekg(static_cast<std::streamoff>(lba * kSector));
        // Pre-filled with zeros, so a short read leaves the rest as zeros.
        Bytes out(kPartitionBytes, '\0');
        in.read(&out[0], static_cast<std::streamsize>(out.size()));
        return out;
    }

    // A restore onto the second partition of blocks enciphered with a key.
    static peer::RestoreOptions toSecondPartition() {
        peer::RestoreOptions o;
        // Names the second partition (index 1); the key fields are left for each test to set.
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
    // The same random key goes into the request and enciphers the blocks, so the agent holds the
    // key it needs.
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
    // The second partition must be a byte-for-byte copy of the first, compared as whole 8 MiB
    // strings.
    ASSERT_TRUE(restored == partitionBytes(kFirstLba));
    const fs::path copy = machine->dir() / "restored.img";
    std::ofstream(copy, std::ios::binary) << restored;
    // ntfscat reads the file from a copy of the restored bytes, showing the copy mounts as NTFS;
    // stderr is folded in, so any error message fails the comparison.
    EXPECT_EQ(shell("ntfscat '" + copy.string() + "' hello.txt 2>&1"), "hello from the first partition\n");
    // The acceptance line must appear exactly once for the single restore.
    EXPECT_EQ(e2e::linesWith(machine->log(), "Restore request accepted for device (Disk 0 Partition 1).  Starting restore.")
                  .size(),
              1u);
}

TEST_F(RestoreE2e, BlocksEncipheredWithTheBackupKeyAreDeciphered) {
    start();
    auto c = session();
    // The request carries no key here; the block key is the backup key, unwrapped with the agent's
    // private key.
    const peer::AgentKeys keys = peer::getKeys(c->session());
    peer::RestoreOptions o = toSecondPartition();
    o.blockKey = peer::unwrapBackupKey(keys.privateKeyPem, keys.backupKeyFile);
    const auto all = sourceBlocks();
    // A sparse set: the first four blocks, one in the middle and the last one.
    for (std::uint64_t n : {0, 1, 2, 3, 100, 2047}) o.blocks.push_back(all[n]);
    const auto r = peer::restore(c->session(), o);
    EXPECT_EQ(r.complete, peer::PROT_RESTORE_COMPLETE) << describe(c->connection());
    c->session().finish();
    c->connection().expectClosed();
    const Bytes restored = partitionBytes(kSecondLba);
    for (const auto& b : o.blocks) EXPECT_EQ(restored.substr(b.number * kBlockSize, kBlockSize), b.raw) << b.number;
    // Block 4 was not sent, so it must still read as zeros: only the received blocks were written.
    EXPECT_EQ(restored.substr(4 * kBlockSize, kBlockSize), Bytes(kBlockSize, '\0'));
}

TEST_F(RestoreE2e, WrongKeyFailsCleanlyWithoutCompletion) {
    start();
    auto c = session();
    // Enciphered with the backup key, which the server does not hold here.
    peer::RestoreOptions o = toSecondPartition();
    // A fresh random key, unrelated to anything in the request, so deciphering fails.
    o.blockKey = peer::SessionKey::random(128);
    o.blocks = sourceBlocks();
    o.blocks.resize(16);
    const auto r = peer::restore(c->session(), o);
    EXPECT_EQ(r.ready, peer::PROT_RESTORE_READY);
    EXPECT_EQ(r.reply, peer::PROT_ERROR) << describe(c->connection());
    // No completion code was received, which shows as 0.
    EXPECT_EQ(r.complete, 0u);
    bool decryptError = false;
    for (const auto& rec : c->connection().records())
        decryptError |= rec.text.find("Error while decrypting blocks: error in decrypt final") == 0;
    EXPECT_TRUE(decryptError) << describe(c->connection());
    // The agent's own log must record the failed restore before the next session is opened.
    ASSERT_TRUE(machine->waitForLog("Caught exception while receiving blocks: Restore Failed"));
    // The agent goes on serving other connections.
    auto again = session();
    // A second session that finishes cleanly shows the agent still serves after the failure.
    again->session().finish();
    again->connection().expectClosed();
}

TEST_F(RestoreE2e, FilesLandUnderTheDriveWithTheirTimesAndTraversalIsRefused) {
    // The first partition is mounted as X: before the agent starts, and the file restore names it
    // by volume id.
    kmachine({"vol", "mount", "0:0", "X:\\"});
    start();
    auto c = session();
    peer::FileRestoreFields f;
    f.useVolumeId = 1;
    f.volumeId = "Disk 0 Partition 0";
    // Three FILETIMEs one second apart, at 10^7 ticks per second.
    const peer::FileTimes times{kFileTime, kFileTime + 10000000, kFileTime + 20000000};
    // The size is the sum of the chunk lengths, so the record matches the bytes sent; the counter
    // comes back in the outcome.
    auto item = [&](const Bytes& path, const std::vector<Bytes>& chunks, std::uint64_t counter, bool directory = false) {
        std::uint64_t size = 0;
        for (const auto& ch : chunks) size += ch.size();
        peer::FileItem i;
        i.record = peer::fileAttributes(path, size, directory, times).bytes();
        i.counter = counter;
        i.chunks = chunks;
        return i;
    };
    // The traversal item sits between two good ones, so a refusal must not stop the items after
    // it.
    const auto r = peer::fileRestore(c->session(), f,
                                     {item("restored", {}, 1, true), item("restored\\notes.txt", {"first ", "second"}, 2),
                                      item("..\\..\\..\\escape.txt", {"nope"}, 3), item("restored\\last.txt", {"x"}, 4)});
    EXPECT_EQ(r.accepted, peer::PROT_REQUEST_ACCEPTED) << describe(c->connection());
    ASSERT_EQ(r.outcomes.size(), 4u);
    EXPECT_TRUE(r.outcomes[0].restored);
    EXPECT_TRUE(r.outcomes[1].restored) << r.outcomes[1].reason;
    EXPECT_FALSE(r.outcomes[2].restored);
    EXPECT_EQ(r.outcomes[2].counter, 3u);
    // The reason shows the path with forward slashes; the prefix check leaves the rest of the
    // message free.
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
    // Both the file and its directory must carry the sent access and modify times, compared to the
    // second.
    for (const fs::path& p : {drive / "restored" / "notes.txt", drive / "restored"}) {
        struct stat st {};
        ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
        const auto access = unixTime(times.access);
        const auto modify = unixTime(times.modify);
        EXPECT_EQ(st.st_atim.tv_sec, access.first) << p;
        EXPECT_EQ(st.st_mtim.tv_sec, modify.first) << p;
        unsigned char created[8] = {};
        // The creation time is checked only when the extended attribute holds exactly 8 bytes,
        // which are read little-endian with byte 7 shifted in first.
        if (getxattr(p.c_str(), "user.kestrad.creationtime", created, sizeof created) == 8) {
            std::uint64_t value = 0;
            for (int i = 7; i >= 0; --i) value = value << 8 | created[i];
            EXPECT_EQ(value, times.create) << p;
        }
    }
    // Read after the times were looked at: reading moves the access time.
    EXPECT_EQ(e2e::readFile(drive / "restored" / "notes.txt"), "first second");
    EXPECT_EQ(e2e::readFile(drive / "restored" / "last.txt"), "x");
    // The escaped file must exist at none of these four places outside the drive or at its top.
    for (const fs::path& outside : {machine->root() / "escape.txt", machine->root() / "drives" / "escape.txt",
                                    machine->dir() / "escape.txt", drive / "escape.txt"})
        EXPECT_FALSE(fs::exists(outside)) << outside;
}

// The reason of an item refused for a link on its way.
std::string linkReason(const std::string& path) {
    // The path appears twice: once as the item and once as the place where it was refused.
    return "Could not restore file (" + path + "): Refused a path that leaves the restore root: " + path;
}

peer::FileItem smallFile(const Bytes& path, const Bytes& data) {
    peer::FileItem i;
    // All three times are equal; the caller sets the counter.
    i.record = peer::fileAttributes(path, data.size(), false, {kFileTime, kFileTime, kFileTime}).bytes();
    i.chunks = {data};
    return i;
}

// One item sent whole, then its answer read.
peer::FileOutcome restoreOne(peer::Connection& c, const peer::FileItem& item, std::uint64_t counter) {
    peer::sendFileEntry(c, item.record, counter);
    for (const Bytes& chunk : item.chunks) peer::sendFileChunk(c, counter, chunk);
    // The outcome is read before the end marker is sent.
    const peer::FileOutcome o = peer::readFileOutcome(c);
    peer::sendFileEnd(c);
    return o;
}

// Each test starts with a file restore already accepted into X:\restore and its list opened, so
// the test sends items one at a time by hand.
class LinkSwapE2e : public RestoreE2e {
protected:
    void SetUp() override {
        RestoreE2e::SetUp();
        if (IsSkipped()) return;
        kmachine({"vol", "mount", "0:0", "X:\\"});
        drive = machine->root() / "drives" / "X";
        outside = machine->dir() / "outside";
        // restore/sub exists before the agent starts; outside is where a followed link would lead.
        fs::create_directories(drive / "restore" / "sub");
        fs::create_directories(outside);
        start();
        client = session();
        peer::FileRestoreFields f;
        f.destPath = "X:\\restore";
        // No volume id here; the destination is given as a path on X:.
        client->session().send(peer::fileRestorePayload(f));
        ASSERT_EQ(peer::readReplyCode(client->session()), peer::PROT_REQUEST_ACCEPTED) << describe(connection());
        connection().sendCode(peer::PROT_FILE_LIST_BEGIN);
    }

    peer::Connection& connection() { return client->connection(); }

    // Ends the list; the agent answers that the restore is done.
    void endList() {
        connection().sendCode(peer::PROT_FILE_LIST_END);
        EXPECT_EQ(connection().readCode(), peer::PROT_FILE_RESTORE_DONE) << describe(connection());
        client->session().finish();
        connection().expectClosed();
    }

    fs::path drive, outside;
    std::unique_ptr<peer::Client> client;
};

TEST_F(LinkSwapE2e, DestinationSwappedForALinkRightAfterTheAcceptTakesNothingOutside) {
    // After the accept, the real directory is moved aside and a link to outside takes its name.
    fs::rename(drive / "restore", drive / "restore.real");
    fs::create_directory_symlink(outside, drive / "restore");
    peer::FileItem directory;
    directory.record = peer::fileAttributes("d", 0, true, {kFileTime, kFileTime, kFileTime}).bytes();
    const std::vector<std::pair<std::string, peer::FileItem>> refused = {
        {"d", directory}, {"a.txt", smallFile("a.txt", "bad")}, {"sub/b.txt", smallFile("sub\\b.txt", "bad")}};
    std::uint64_t counter = 0;
    for (const auto& [path, item] : refused) {
        const auto o = restoreOne(connection(), item, ++counter);
        EXPECT_FALSE(o.restored) << path;
        EXPECT_EQ(o.reason, linkReason(path));
    }
    // The link gone and the directory back, the next item lands in it.
    fs::remove(drive / "restore");
    // With the real directory back, the next item restores, showing the refusals did not end the
    // list.
    fs::rename(drive / "restore.real", drive / "restore");
    EXPECT_TRUE(restoreOne(connection(), smallFile("c.txt", "fine"), ++counter).restored);
    endList();

    // Nothing landed through the link, and no temporary ".kestrad-" file was left anywhere under
    // the machine root.
    EXPECT_EQ(everything(outside), std::vector<fs::path>{});
    EXPECT_EQ(e2e::readFile(drive / "restore" / "c.txt"), "fine");
    EXPECT_EQ(temporaryFiles(machine->root()), 0u);
}

TEST_F(LinkSwapE2e, DirectorySwappedBackAndForthWhileItemsRestoreTakesNothingOutside) {
    constexpr int kItems = 1500;
    const fs::path sub = drive / "restore" / "sub";
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    // Renames the directory away and puts a link in its place, then the
    // other way round, until the list ends (or 120 s or 100000 swaps).
    std::thread swapper([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // Each turn uses a new name, sub.i, so a directory left aside when the move back fails
        // never blocks a later rename.
        for (int i = 0; !stop && i < 100000 && std::chrono::steady_clock::now() < until; ++i) {
            const fs::path away = sub.string() + "." + std::to_string(i);
            // A failed rename, such as when sub is missing, skips the turn without a pause.
            if (::rename(sub.c_str(), away.c_str()) != 0) continue;
            if (::symlink(outside.c_str(), sub.c_str()) == 0) {
                swaps++;
                std::this_thread::sleep_for(std::chrono::microseconds(300));
                ::unlink(sub.c_str());
            }
            // Never over a directory the agent made meanwhile: that would
            // take it away from under the agent, which is no link.
            ::renameat2(AT_FDCWD, away.c_str(), AT_FDCWD, sub.c_str(), RENAME_NOREPLACE);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    // Answers read on a thread of their own: past the cap of 50 reports a
    // failed item gets none.
    std::vector<peer::FileOutcome> outcomes;
    // outcomes and done are written only by the reader thread and read only after it is joined.
    std::uint32_t done = 0;
    std::thread reader([&] {
        for (;;) {
            const std::uint32_t code = connection().readCode();
            // Any other code ends the answers and is kept as the final code.
            if (code != peer::PROT_FILE_RESTORED && code != peer::PROT_FILE_FAILED) {
                done = code;
                return;
            }
            outcomes.push_back(peer::readFileOutcome(connection(), code));
        }
    });
    // Items are sent without waiting for answers; counter i names each item, so a refusal can be
    // traced back to its path.
    for (int i = 1; i <= kItems; ++i) {
        const peer::FileItem item = smallFile("sub/f" + std::to_string(i) + ".txt", "data");
        peer::sendFileEntry(connection(), item.record, i);
        peer::sendFileChunk(connection(), i, item.chunks[0]);
        peer::sendFileEnd(connection());
    }
    connection().sendCode(peer::PROT_FILE_LIST_END);
    reader.join();
    // stop is set only after the reader is done, so swapping runs through the whole list.
    stop = true;
    swapper.join();
    EXPECT_EQ(done, peer::PROT_FILE_RESTORE_DONE) << describe(connection());
    client->session().finish();
    connection().expectClosed();

    // Every item restored inside the drive or refused for the link; one
    // that met the link does not stop the ones after it.
    std::size_t restored = 0, failed = 0;
    bool restoredAfterAFailure = false;
    // Outcomes are taken in the order reported; a restored item after any failure sets
    // restoredAfterAFailure.
    for (const auto& o : outcomes) {
        if (o.restored) {
            restored++;
            restoredAfterAFailure |= failed > 0;
        } else {
            failed++;
            // The counter rebuilds the item's path so its reason can be checked.
            const std::string path = "sub/f" + std::to_string(o.counter) + ".txt";
            EXPECT_EQ(o.reason, linkReason(path));
        }
    }
    // The race must really have happened: at least one swap and at least one refusal.
    EXPECT_GT(swaps.load(), 0);
    EXPECT_GT(failed, 0u);
    EXPECT_TRUE(restoredAfterAFailure);
    EXPECT_EQ(everything(outside), std::vector<fs::path>{});
    EXPECT_EQ(temporaryFiles(machine->root()), 0u);
    std::size_t inside = 0;
    // symlink_status keeps a link from being counted or followed; files in directories left aside
    // as sub.N also lie under restore and count.
    for (const fs::path& p : everything(drive / "restore")) inside += fs::is_regular_file(fs::symlink_status(p));
    // Each restored outcome must match exactly one regular file under restore.
    EXPECT_EQ(inside, restored);
}

}  // namespace
