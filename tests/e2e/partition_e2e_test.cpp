// Partition-table backup and restore and the partition list through the
// real kestrad, on disk images of a machine root, driven by the test
// backup server.
#include "session_fixture.h"

#include "peer/errors.h"
#include "peer/partition_exchange.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using peer::Bytes;
using peer::PartitionSector;

// The sector size the agent is expected to report for disks added without --sector.
constexpr std::uint64_t kSector = 512;

class PartitionE2e : public e2e::SessionTest {
protected:
    // The base SetUp may skip the test; the allow file is then not written. Otherwise the server
    // key's allow file is written before any test calls start().
    void SetUp() override {
        e2e::SessionTest::SetUp();
        if (IsSkipped()) return;
        e2e::serverKeys().writeAllowFile(serverAllowDir().string(), "server");
    }

    // A non-zero kmachine exit is recorded as a non-fatal failure, and the output is still
    // returned.
    std::string kmachineOutput(const std::vector<std::string>& args) const {
        const auto o = machine->kmachine(args);
        EXPECT_EQ(o.status, 0) << o.output;
        return o.output;
    }

    fs::path image(int disk) const { return machine->root() / "disks" / (std::to_string(disk) + ".img"); }
    // The result is cut to the bytes actually read. A read past the end of the image gives a
    // shorter string, which never equals a full sector.
    Bytes imageBytes(int disk, std::uint64_t offset, std::size_t count) const {
        std::ifstream in(image(disk), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset));
        Bytes out(count, '\0');
        in.read(&out[0], static_cast<std::streamsize>(count));
        out.resize(static_cast<std::size_t>(in.gcount()));
        return out;
    }
};

// The disk mbr arguments are type:start:length in sectors. The chain's two extended records sit at
// LBA 20480 and 28671, which are byte offsets 10485760 and 14679552.
TEST_F(PartitionE2e, BackupSendsEveryTableSectorOfAnExtendedChainAtItsOffset) {
    kmachine({"disk", "add", "0", "--size", "64M"});
    // A primary at 2048, an extended container at 20480 with two logical
    // partitions: extended records at 20480 and 28671.
    kmachine({"disk", "mbr", "0", "7:2048:16384", "5:20480:40960", "--extended", "7:20481:8000", "7:28672:8000"});
    // Disk 1 is never read for sectors here: its backup must report the sector size with an empty
    // list.
    kmachine({"disk", "add", "1", "--size", "8M"});  // no boot signature
    start();
    auto c = session();

    const auto table = peer::backupPartitionTable(c->session(), "Disk 0");
    EXPECT_EQ(table.sectorSize, kSector);
    std::vector<std::uint64_t> expected;
    // Every sector from LBA 0 up to the first primary at 2048 is sent: 2048 entries at lba × 512.
    for (std::uint64_t lba = 0; lba < 2048; ++lba) expected.push_back(lba * kSector);  // MBR and the gap before 2048
    expected.push_back(20480 * kSector);
    expected.push_back(28671 * kSector);
    std::vector<std::uint64_t> offsets;
    for (const auto& s : table.sectors) offsets.push_back(s.offset);
    EXPECT_EQ(offsets, expected);
    for (const auto& s : table.sectors) ASSERT_EQ(s.data, imageBytes(0, s.offset, kSector)) << s.offset;
    // The last sector sent is the second extended record, and it must end in the boot signature at
    // bytes 510 and 511.
    EXPECT_EQ(table.sectors.back().data.substr(510), Bytes("\x55\xAA", 2));

    const auto empty = peer::backupPartitionTable(c->session(), "Disk 1");
    EXPECT_EQ(empty.sectorSize, kSector);
    EXPECT_TRUE(empty.sectors.empty());

    c->session().finish();
    c->connection().expectClosed();
    // Only the Disk 0 backup is counted, and its start line must be logged exactly once.
    EXPECT_EQ(e2e::linesWith(machine->log(), "Starting partition table backup for device (Disk 0)").size(), 1u);
}

TEST_F(PartitionE2e, RestoreWritesEachSectorAtItsByteOffsetAndTheTableIsReadAgain) {
    kmachine({"disk", "add", "0", "--size", "64M"});
    kmachine({"disk", "mbr", "0", "7:2048:16384", "5:20480:40960", "--extended", "7:20481:8000"});
    kmachine({"disk", "add", "1", "--size", "64M"});
    kmachine({"disk", "add", "2", "--size", "5G"});
    start();
    auto c = session();

    // Disk 0's table onto the empty disk 1: afterwards it has the same partitions.
    const auto table = peer::backupPartitionTable(c->session(), "Disk 0");
    // The sectors are restored at the offsets they were backed up from. The check below compares
    // disk 1 byte for byte at each offset.
    peer::restorePartitionTable(c->session(), "Disk 1", table.sectorSize, table.sectors);
    for (const auto& s : table.sectors) ASSERT_EQ(imageBytes(1, s.offset, kSector), s.data) << s.offset;
    bool sawPartition = false;
    // The restored table must show up when partitions are listed afterwards, under Disk 1.
    for (const auto& e : peer::listPartitions(c->session()))
        sawPartition |= e.name == "Disk 1 Partition 1" && e.parent == "Disk 1";
    EXPECT_TRUE(sawPartition);

    // The offset's high word counts: this sector lands at 4 GiB, not at 0.
    const PartitionSector high{0x100000000ull, Bytes(kSector, '\x5A')};
    peer::restorePartitionTable(c->session(), "Disk 2", kSector, {high});
    EXPECT_EQ(imageBytes(2, high.offset, kSector), high.data);
    EXPECT_EQ(imageBytes(2, 0, kSector), Bytes(kSector, '\0'));

    // No sectors: accepted, ready, the table read again, done.
    peer::restorePartitionTable(c->session(), "Disk 2", kSector, {});

    c->session().finish();
    c->connection().expectClosed();
    EXPECT_EQ(e2e::linesWith(machine->log(), "Starting partition table restore for device (Disk 1)").size(), 1u);
}

// Each block opens its own session. The closing brace ends that session before the next block
// starts, and each block uses a different disk so the checks do not mix.
TEST_F(PartitionE2e, RestoreFailuresStopAtTheirStep) {
    kmachine({"disk", "add", "0", "--size", "8M"});
    kmachine({"disk", "add", "1", "--size", "8M"});
    kmachine({"disk", "add", "2", "--size", "8M"});
    // Drive 1 fails with code 5 when sector 1024 is written, and drive 2 fails with code 5 when
    // the table is re-read.
    kmachine({"fault", "add", "\\\\.\\PHYSICALDRIVE1", "write@1024", "5"});
    kmachine({"fault", "add", "\\\\.\\PHYSICALDRIVE2", "reread", "5"});
    start();
    const std::vector<PartitionSector> sectors = {
        {0, Bytes(kSector, '\x11')}, {1024, Bytes(kSector, '\x22')}, {2048, Bytes(kSector, '\x33')}};
    {
        // A record that begins with another code: nothing is written.
        auto c = session();
        // Two sectors are announced but only one arrives before the PROT_ECHO code. The sector
        // that did arrive is still not on disk afterwards.
        peer::startPartitionRestore(c->session(), "Disk 0", kSector, 2);
        peer::sendPartitionSector(c->connection(), sectors[0]);
        c->connection().sendCode(peer::PROT_ECHO);
        e2e::expectClosingError(c->connection(), "Protocol error.  Expected (0xe1e7ecf1) but received (0xe1e7e63e)");
        EXPECT_EQ(imageBytes(0, 0, kSector), Bytes(kSector, '\0'));
    }
    {
        // A failed write: the sectors before it are on the disk, the rest are not.
        auto c = session();
        peer::startPartitionRestore(c->session(), "Disk 1", kSector, 3);
        for (const auto& s : sectors) peer::sendPartitionSector(c->connection(), s);
        e2e::expectClosingError(c->connection(), "Error writing partition table for Disk (sector 1024). (5): ");
        EXPECT_EQ(imageBytes(1, 0, kSector), sectors[0].data);
        // The first sector is on disk and the failing one is not, so writing stops at the failed
        // sector.
        EXPECT_EQ(imageBytes(1, 1024, kSector), Bytes(kSector, '\0'));
        EXPECT_EQ(imageBytes(1, 2048, kSector), Bytes(kSector, '\0'));
    }
    {
        // A failed re-read of the table: every sector is written, no PROT_PARTITION_RESTORE_DONE.
        auto c = session();
        peer::startPartitionRestore(c->session(), "Disk 2", kSector, 3);
        for (const auto& s : sectors) peer::sendPartitionSector(c->connection(), s);
        e2e::expectClosingError(c->connection(), "Asking Operating System to update its partition table failed (5): ");
        // Every sector is on disk even though the session ends in error, so the re-read comes
        // after all writes.
        for (const auto& s : sectors) EXPECT_EQ(imageBytes(2, s.offset, kSector), s.data) << s.offset;
    }
}

// The disk is 8 MiB, which is 8388608 bytes or 16384 sectors of 512. 16385 × 512 is 8389120, and
// 129 × 65536 is 8454144; both exceed it. The 256-byte case holds only 4194560 bytes but is
// refused on count alone, as are 4000000 zero-byte sectors. 8388352 + 512 runs 256 bytes past the
// end. ~0 − 255 plus 512 wraps to 256 and must still be refused.
TEST_F(PartitionE2e, RestoreRefusesWhatTheDiskCannotHoldBeforeKeepingIt) {
    kmachine({"disk", "add", "0", "--size", "8M"});
    start();
    const std::uint64_t size = 8u << 20;
    const PartitionSector last{size - kSector, Bytes(kSector, '\x44')};
    const struct {
        const char* what;
        std::uint32_t sectorSize;
        std::uint32_t sectorCount;
        std::vector<PartitionSector> sent;
        std::string error;
    } cases[] = {
        {"one sector more than the disk has", kSector, 16385, {},
         "Protocol error.  16385 partition sectors of 512 bytes are more than Disk 0 holds (8388608 bytes)"},
        {"fewer sectors, but larger ones, than the disk holds", 65536, 129, {},
         "Protocol error.  129 partition sectors of 65536 bytes are more than Disk 0 holds (8388608 bytes)"},
        {"more sectors, but smaller ones, than the disk has", 256, 16385, {},
         "Protocol error.  16385 partition sectors are more than Disk 0 has (16384 sectors of 512 bytes)"},
        {"millions of empty sectors", 0, 4000000, {},
         "Protocol error.  4000000 partition sectors are more than Disk 0 has (16384 sectors of 512 bytes)"},
        {"a sector across the end", kSector, 2, {last, {size - 256, Bytes(kSector, '\x55')}},
         "Protocol error.  Partition sector at offset 8388352 lies beyond the end of Disk 0 (8388608 bytes)"},
        {"an offset that wraps", kSector, 1, {{~std::uint64_t{0} - 255, Bytes(kSector, '\x55')}},
         "Protocol error.  Partition sector at offset 18446744073709551360 lies beyond the end of Disk 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = session();
        peer::startPartitionRestore(s->session(), "Disk 0", c.sectorSize, c.sectorCount);
        for (const auto& sector : c.sent) peer::sendPartitionSector(s->connection(), sector);
        e2e::expectClosingError(s->connection(), c.error);
    }
    // In the case that crosses the end, the in-range last sector was sent first, yet it never
    // reaches the disk. So the whole set is checked before anything is written, and the image
    // never grows.
    EXPECT_EQ(imageBytes(0, last.offset, kSector), Bytes(kSector, '\0'));
    EXPECT_EQ(fs::file_size(image(0)), size);
}

// The restore bound is 64 MiB, or 67108864 bytes. 131073 × 512 is 67109376 and 1025 × 65536 is
// 67174400. 4000000 zero-byte sectors fit the 4 GiB disk's sector count but are still refused by
// the restore bound.
TEST_F(PartitionE2e, RestoreRefusesMoreThanItsBoundOnALargeDiskBeforeKeepingAny) {
    kmachine({"disk", "add", "0", "--size", "4G"});
    start();
    const PartitionSector first{0, Bytes(kSector, '\x55')};
    const struct {
        const char* what;
        std::uint32_t sectorSize;
        std::uint32_t sectorCount;
        std::string error;
    } cases[] = {
        {"one 512-byte sector over 64 MiB", kSector, 131073,
         "Protocol error.  131073 partition sectors of 512 bytes are more than a partition table restore holds "
         "(67108864 bytes)"},
        {"64 KiB sectors", 65536, 1025,
         "Protocol error.  1025 partition sectors of 65536 bytes are more than a partition table restore holds "
         "(67108864 bytes)"},
        {"millions of empty sectors", 0, 4000000,
         "Protocol error.  4000000 partition sectors of 0 bytes are more than a partition table restore holds "
         "(67108864 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = session();
        peer::startPartitionRestore(s->session(), "Disk 0", c.sectorSize, c.sectorCount);
        // Only the 512-byte case sends a sector. Even that one must not be written, as the check
        // after the loop shows.
        if (c.sectorSize == kSector) peer::sendPartitionSector(s->connection(), first);
        e2e::expectClosingError(s->connection(), c.error);
    }
    EXPECT_EQ(imageBytes(0, 0, kSector), Bytes(kSector, '\0'));
    EXPECT_EQ(fs::file_size(image(0)), 4ull << 30);
}

TEST_F(PartitionE2e, UnknownDisksAndUnsupportedSectorSizesEndTheConnection) {
    kmachine({"disk", "add", "0", "--size", "8M"});
    kmachine({"disk", "add", "1", "--size", "8M", "--sector", "4096"});
    kmachine({"disk", "mbr", "1", "7:256:1024"});
    start();
    {
        auto c = session();
        // The backup request is built by hand here rather than through backupPartitionTable, so
        // the closing error can be checked.
        c->session().send(peer::Writer().u32(peer::PROT_PARTITION_BACKUP).u32(0).u32(0).str("Disk 7"));
        e2e::expectClosingError(c->connection(), "Unable to find disk: Disk 7 (");
    }
    {
        auto c = session();
        peer::startPartitionRestore(c->session(), "Disk 7", kSector, 1);
        e2e::expectClosingError(c->connection(), "Unable to find disk: Disk 7 (");
    }
    {
        auto c = session();
        // 0x7FFFFFFF is 2147483647, far above the 65536 limit named in the error.
        peer::startPartitionRestore(c->session(), "Disk 0", 0x7FFFFFFF, 1);
        e2e::expectClosingError(c->connection(), "Protocol error.  Partition sector size (2147483647) is larger than 65536");
    }
    {
        auto c = session();
        c->session().send(peer::Writer().u32(peer::PROT_PARTITION_BACKUP).u32(0).u32(0).str("Disk 1"));
        // Backup takes only 512-byte sectors, so the 4096-byte disk is refused even though it has
        // a partition table.
        e2e::expectClosingError(c->connection(), "Partition table backup needs 512-byte sectors, but Disk 1 has 4096 (");
    }
}

// Disks 0 and 1 are 65536 and 16384 KB. Each partition is 16384 sectors of 512 bytes, or 8192 KB,
// and the spanned volume is 4M + 4M = 8192 KB. The removable disk 2 and the spanned volume with
// the length fault must not appear in the list.
TEST_F(PartitionE2e, ListNamesDisksPartitionVolumesAndTheDynamicGroup) {
    kmachine({"disk", "add", "0", "--size", "64M"});
    kmachine({"disk", "mbr", "0", "7:2048:16384", "7:18432:16384"});
    kmachine({"disk", "add", "1", "--size", "16M"});
    kmachine({"disk", "add", "2", "--size", "16M", "--removable"});
    kmachine({"disk", "mbr", "2", "7:2048:8192"});
    kmachine({"vol", "format", "0:0", "ntfs"});
    kmachine({"vol", "format", "0:1", "ntfs"});
    kmachine({"vol", "mount", "0:0", "C:\\"});
    // kmachine prints the new volume's path. The check after the loop requires that output to
    // start with the listed volume name followed by a backslash.
    const std::string spanned = kmachineOutput({"vol", "spanned", "span", "0:40M:4M", "1:1M:4M", "--guid", "{5fa1a2b3-0000-4000-8000-000000000001}"});
    kmachine({"vol", "spanned", "broken", "0:50M:1M", "1:6M:1M", "--guid", "{5fa1a2b3-0000-4000-8000-000000000002}"});
    kmachine({"fault", "add", "\\\\?\\Volume{5fa1a2b3-0000-4000-8000-000000000002}", "length", "1"});
    start();
    auto c = session();

    const auto entries = peer::listPartitions(c->session());
    struct Expected {
        std::string name;
        int isDisk, mounted;
        std::uint32_t sizeKB, type;
        std::string mountPath, parent;
        int ntfsFlag;
    };
    const std::vector<Expected> expected = {
        {"Disk 0", 1, 0, 65536, 2, "", "", 1},
        {"Disk 0 Partition 0", 0, 1, 8192, 4, "C:\\", "Disk 0", 1},
        {"Disk 0 Partition 1", 0, 0, 8192, 4, "", "Disk 0", 1},
        {"Disk 1", 1, 0, 16384, 2, "", "", 1},
        {"Dynamic Volumes", 1, 0, 0, 6, "", "", 1},
        {"\\\\?\\Volume{5fa1a2b3-0000-4000-8000-000000000001}", 0, 0, 8192, 0, "", "Dynamic Volumes", 0},
    };
    // Entries are compared by position, so the order of the list is part of what is checked.
    ASSERT_EQ(entries.size(), expected.size()) << e2e::describe(c->connection());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(entries[i].name, expected[i].name);
        EXPECT_EQ(entries[i].isDisk, expected[i].isDisk);
        EXPECT_EQ(entries[i].mounted, expected[i].mounted);
        // Both reserved fields must be zero for every entry.
        EXPECT_EQ(entries[i].reserved1, 0u);
        EXPECT_EQ(entries[i].reserved2, 0u);
        EXPECT_EQ(entries[i].sizeKB, expected[i].sizeKB);
        EXPECT_EQ(entries[i].type, expected[i].type);
        EXPECT_EQ(entries[i].mountPath, expected[i].mountPath);
        EXPECT_EQ(entries[i].parent, expected[i].parent);
        EXPECT_EQ(entries[i].ntfsFlag, expected[i].ntfsFlag);
    }
    EXPECT_EQ(spanned.rfind(expected[5].name + "\\", 0), 0u) << spanned;

    bool warned = false;
    // The volume that fails its length query is left out of the list, and its error must arrive as
    // a warning record. The expected text keeps the two spaces after "device".
    for (const auto& r : c->connection().records())
        warned |= r.code == peer::PROT_LOG_WARN &&
                  r.text.rfind("Encountered an error scanning device  "
                               "(\\\\?\\Volume{5fa1a2b3-0000-4000-8000-000000000002}).  [Failed to get length "
                               "information (1): ",
                               0) == 0;
    EXPECT_TRUE(warned) << e2e::describe(c->connection());
    c->session().finish();
    c->connection().expectClosed();
}

}  // namespace
