// The requests that are one exchange each: the partition list, the
// partition tables, the agent's keys, the allow list, echo and
// server information.
#include "peer/cli/command.h"
#include "peer/cli/listing.h"
#include "peer/cli/output_file.h"
#include "peer/cli/table_extent.h"
#include "peer/codes.h"
#include "peer/errors.h"
#include "peer/partition_exchange.h"
#include "peer/reply.h"
#include "peer/requests.h"
#include "peer/server_keys.h"

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>

namespace kpeer {

namespace {

namespace fs = boost::filesystem;

// Divides by 1024 at most three times, from KiB up to TiB, and shows one decimal only for values
// under 10 above KiB: 1536 gives "1.5 MiB", 20480 gives "20 MiB", 500 gives "500 KiB", and 2^32
// gives "4.0 TiB".
std::string sizeText(uint64_t kb) {
    const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(kb);
    int unit = 0;
    while (value >= 1024 && unit < 3) value /= 1024, ++unit;
    std::ostringstream out;
    out << std::fixed << std::setprecision(value < 10 && unit > 0 ? 1 : 0) << value << " " << units[unit];
    return out.str();
}

// A disk entry of type 6 shows as "group", any other disk as "disk"; a partition shows "NTFS" only
// when its type is kNtfsType, otherwise "other".
std::string typeText(const peer::PartitionEntry& e) {
    if (e.isDisk) return e.type == 6 ? "group" : "disk";
    return e.type == kNtfsType ? "NTFS" : "other";
}

int runList(const Invocation& in) {
    AgentSession agent(in.global);
    const auto entries = peer::listPartitions(agent.session());
    // The session is finished before anything is printed, so the table appears only after a whole
    // exchange.
    agent.finish();
    // The column is at least as wide as the heading "DEVICE" (6), and a partition's name counts 2
    // more for its indent; two spaces of gap follow. A partition named with 10 characters makes
    // width 12 and the column 14.
    std::size_t width = 6;
    for (const auto& e : entries) width = std::max(width, e.name.size() + (e.isDisk ? 0 : 2));
    std::cout << std::left << std::setw(static_cast<int>(width) + 2) << "DEVICE" << std::setw(8) << "TYPE"
              << std::setw(12) << "SIZE" << "MOUNTED\n";
    for (const auto& e : entries) {
        const std::string name = e.isDisk ? e.name : "  " + e.name;
        std::cout << std::setw(static_cast<int>(width) + 2) << name << std::setw(8) << typeText(e) << std::setw(12)
                  << sizeText(e.sizeKB) << (e.mounted ? e.mountPath : "") << "\n";
    }
    return 0;
}

// A partition-table file: "KPT1", the sector size, the count, and per
// sector its byte offset on the disk and its bytes.
constexpr uint32_t kTableMagic = 0x4B505431;

// Writes the magic, the sector size, the count, then for each sector its u64 offset and its raw
// bytes; parseTable reads exactly this layout back.
peer::Bytes tableBytes(const peer::PartitionTable& table) {
    peer::Writer out;
    out.u32(kTableMagic).u32(table.sectorSize).u32(static_cast<uint32_t>(table.sectors.size()));
    for (const auto& s : table.sectors) out.u64(s.offset).raw(s.data);
    return out.bytes();
}

// The table a partition-table file holds; nothing when `content` is none.
std::optional<peer::PartitionTable> parseTable(peer::Bytes content) {
    // A header too short to read makes Reader raise, which the catch turns into nothing.
    try {
        peer::PartitionTable table;
        peer::Reader r(std::move(content));
        if (r.u32() != kTableMagic) return std::nullopt;
        table.sectorSize = r.u32();
        const uint32_t count = r.u32();
        // After the 12-byte header the bytes must come to exactly count × (sectorSize + 8), so a
        // cut or padded file is refused before any sector is read. For example, 2 sectors of 512
        // bytes need 1040 bytes. The product is taken in 64 bits, and even 2^32−1 sectors of 65536
        // bytes fit.
        if (table.sectorSize == 0 || table.sectorSize > 65536 ||
            uint64_t{count} * (table.sectorSize + 8) != r.remaining())
            return std::nullopt;
        for (uint32_t i = 0; i < count; ++i) {
            peer::PartitionSector s;
            s.offset = r.u64();
            s.data = r.raw(table.sectorSize);
            table.sectors.push_back(std::move(s));
        }
        return table;
    } catch (const peer::Error&) {
        return std::nullopt;
    }
}

const OutputKind& tableKind() {
    // The test accepts content that parseTable can read; the text goes with a file that fails it.
    // Being static, the same kind is given to checkOutputName and writeOutputFiles.
    static const OutputKind kind{[](const peer::Bytes& content) { return parseTable(content).has_value(); },
                                 "is no partition-table file of 'kpeer partitions-backup'"};
    return kind;
}

// Callers check that --output is given first; here a value given but empty is a usage error.
fs::path outputOf(const Invocation& in, const std::string& command) {
    const fs::path output = in.args.value("--output");
    if (output.empty()) throw UsageError(command + ": -o names nothing");
    return output;
}

int runPartitionsBackup(const Invocation& in) {
    const std::string disk = in.args.positional()[0];
    if (!in.args.has("--output")) throw UsageError("partitions-backup: -o FILE is required");
    const fs::path output = outputOf(in, "partitions-backup");
    // The output name is checked before the agent is contacted, so a refused FILE costs no
    // exchange, and the session ends before the file is written.
    checkOutputName("partitions-backup", output, tableKind());
    AgentSession agent(in.global);
    const peer::PartitionTable table = peer::backupPartitionTable(agent.session(), disk);
    agent.finish();
    writeOutputFiles("partitions-backup", {{output, tableBytes(table), 0644, tableKind()}});
    std::cout << "partition table of " << disk << ": " << table.sectors.size() << " sectors of " << table.sectorSize
              << " bytes\n";
    return 0;
}

int runPartitionsRestore(const Invocation& in) {
    const std::string file = in.args.positional()[0];
    const std::string disk = in.args.positional()[1];
    // The file is parsed before any session opens, so a bad file is refused without contacting the
    // agent.
    const auto table = parseTable(peer::readWholeFile(file));
    if (!table) throw peer::Error(file + " is not a partition-table file of 'kpeer partitions-backup'");
    AgentSession agent(in.global);
    // A disk the agent does not list is the agent's to refuse.
    const PartitionList list(agent.session());
    // With no listed target, both checks below are skipped and the request is sent as it is.
    const peer::PartitionEntry* target = list.find(disk, true);
    const uint64_t extent = tableExtent(table->sectors);
    const bool force = in.args.has("--force");
    // --force skips both checks. The reach is shown in KiB rounded up, so an extent of 1025 bytes
    // is shown as 2 KiB.
    if (target && !holds(*target, extent) && !force)
        agent.finishRefusing("partitions-restore: the table in " + file + " reaches " +
                          std::to_string((extent + 1023) / 1024) + " KiB into its disk, beyond the end of " + disk +
                          " (" + std::to_string(target->sizeKB) +
                          " KiB); nothing was written (--force writes it all the same)");
    // The mounted volume is looked up only for a known target without --force; an empty result
    // means nothing on the disk is mounted.
    if (const std::string mounted = target && !force ? list.mountedOn(*target) : ""; !mounted.empty())
        agent.finishRefusing("partitions-restore: " + mounted +
                             ": a new table would change the disk under a volume in use; nothing was written "
                             "(--force writes it all the same)");
    peer::restorePartitionTable(agent.session(), disk, table->sectorSize, table->sectors);
    agent.finish();
    std::cout << "partition table of " << disk << ": " << table->sectors.size() << " sectors written\n";
    return 0;
}

// The agent's keys kpeer cannot tell from any other key file.
const OutputKind& keyKind() {
    // With a null test, no content passes as one of these keys, so, as the help says, an existing
    // rsa.key or backup.key is refused.
    static const OutputKind kind{nullptr, "may be a key kpeer did not write"};
    return kind;
}

int runKeys(const Invocation& in) {
    std::optional<fs::path> dir;
    if (in.args.has("--output")) {
        dir = outputOf(in, "keys");
        // Both names are checked before the agent is contacted; the directory is created only
        // after the keys have come.
        for (const char* name : {"rsa.key", "backup.key"}) checkOutputName("keys", *dir / name, keyKind());
    }
    AgentSession agent(in.global);
    const peer::AgentKeys keys = peer::getKeys(agent.session());
    agent.finish();
    if (dir) {
        fs::create_directories(*dir);
        writeOutputFiles("keys", {{*dir / "rsa.key", keys.privateKeyPem, 0600, keyKind()},
                                  {*dir / "backup.key", keys.backupKeyFile, 0600, keyKind()}});
        std::cout << "wrote " << (*dir / "rsa.key").string() << " and " << (*dir / "backup.key").string() << "\n";
        return 0;
    }
    // Without -o, the private key is printed as received and the backup key file as a hex dump,
    // each after its size.
    std::cout << "private-key " << keys.privateKeyPem.size() << " bytes\n" << keys.privateKeyPem;
    std::cout << "backup-key-file " << keys.backupKeyFile.size() << " bytes\n" << peer::hexDump(keys.backupKeyFile) << "\n";
    return 0;
}

int runAllow(const Invocation& in) {
    std::vector<peer::AllowEntry> entries;
    std::optional<peer::Bytes> ownKey;
    for (const auto& arg : in.args.positional()) {
        // The split is at the first '=', so a PEM file's path may itself hold '='.
        const auto eq = arg.find('=');
        if (eq == std::string::npos) {
            // The server's own public key is fetched only at the first bare address and reused for
            // the rest; with no arguments an empty list is sent.
            if (!ownKey) ownKey = serverKeysOf(in.global).publicPem();
            entries.push_back({arg, *ownKey});
        } else {
            entries.push_back({arg.substr(0, eq), peer::readWholeFile(arg.substr(eq + 1))});
        }
    }
    // Every PEM file is read before the session opens, so one that cannot be read sends nothing.
    AgentSession agent(in.global);
    peer::setAllowList(agent.session(), entries);
    agent.finish();
    std::cout << "allow list: " << entries.size() << " entries\n";
    return 0;
}

int runEcho(const Invocation& in) {
    const auto& text = in.args.positional();
    AgentSession agent(in.global);
    // Without TEXT the request carries no payload; with it, the text is encoded by Writer::str.
    const uint32_t reply = peer::echo(agent.session(), text.empty() ? peer::Bytes() : peer::Writer().str(text[0]).bytes());
    agent.finish();
    std::cout << "reply " << peer::codeName(reply) << "\n";
    return 0;
}

uint32_t infoCode(const std::string& name) {
    // "1" and "2" are shorthands; any other name goes to parseCode, whose error becomes a usage
    // error.
    if (name == "1") return peer::PROT_SERVER_INFO_STRING1;
    if (name == "2") return peer::PROT_SERVER_INFO_STRING2;
    try {
        return peer::parseCode(name);
    } catch (const peer::Error&) {
        throw UsageError("info: bad item code '" + name + "'");
    }
}

// Every argument is parsed before the session opens, so one bad item sends nothing; TEXT may hold
// '=' since the split is at the first.
int runInfo(const Invocation& in) {
    std::vector<peer::ServerInfoItem> items;
    for (const auto& arg : in.args.positional()) {
        const auto eq = arg.find('=');
        if (eq == std::string::npos) throw UsageError("info: expected CODE=TEXT, not '" + arg + "'");
        items.push_back({infoCode(arg.substr(0, eq)), arg.substr(eq + 1)});
    }
    AgentSession agent(in.global);
    peer::serverInfo(agent.session(), items);
    agent.finish();
    std::cout << "items-sent " << items.size() << "\n";
    return 0;
}

// The largest size_t, used as an upper bound on the argument count that nothing reaches.
constexpr std::size_t kMany = static_cast<std::size_t>(-1);

}  // namespace

// The two numbers before each handler bound the count of positional arguments; the handlers index
// positional() on the strength of them, as partitions-restore does with [0] and [1] under 2, 2.
std::vector<Command> requestCommands() {
    return {
        {"list", "", "list the disks, partitions and volumes", "", {}, 0, 0, runList},
        {"partitions-backup", "DISK -o FILE", "save a disk's partition-table sectors to a file",
         "DISK is a disk's device ID as 'list' shows it (\"Disk 0\"). FILE is written whole under a\n"
         "temporary name beside it, then renamed. A FILE that is there is replaced only when it is a\n"
         "partition-table file; a link, a kpeer image or a file of one, the name of an image whose side\n"
         "files are there without it, or any other file is refused\n"
         "(exit status 2) and nothing is written.\n",
         {{"--output", "FILE", "the file to write (also -o)"}}, 1, 1, runPartitionsBackup},
        {"partitions-restore", "FILE DISK [--force]", "write saved partition-table sectors onto a disk",
         "DISK is a disk's device ID as 'list' shows it (\"Disk 1\"). Before the request kpeer checks that\n"
         "the sectors and the partitions their boot records give end within the size the agent's list\n"
         "gives the disk, and that the list shows no mounted volume on the disk: none of its partitions,\n"
         "and no volume of the \"Dynamic Volumes\" group, whose parts the list does not place. When\n"
         "either fails, nothing is written, unless --force is given.\n",
         {{"--force", "", "write a table beyond the end of the disk, or under a mounted volume"}}, 2, 2,
         runPartitionsRestore},
        filesRestoreCommand(),
        {"keys", "[-o DIR]", "fetch the agent's rsa.key and backup.key",
         "Without -o the keys are printed (the backup key file in hex). With -o, a DIR/rsa.key or\n"
         "DIR/backup.key that is there is refused (exit status 2) and nothing is written.\n",
         {{"--output", "DIR", "write rsa.key and backup.key into DIR (also -o)"}}, 0, 0, runKeys},
        {"allow", "ADDRESS[=PEMFILE]...", "replace the agent's backup allow list",
         "Each ADDRESS is a server's numeric address; its key is this server's own, or the PEM public\n"
         "key in PEMFILE. No address empties the list.\n",
         {}, 0, kMany, runAllow},
        {"echo", "[TEXT]", "echo request (TEXT rides after the request code; the agent ignores it)", "", {}, 0, 1,
         runEcho},
        {"info", "CODE=TEXT...", "send server information items (CODE 1, 2 or a protocol code)", "", {}, 1, kMany,
         runInfo},
    };
}

}  // namespace kpeer
