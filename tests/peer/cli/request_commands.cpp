// The requests that are one exchange each: the partition list, the
// partition tables, file restore, the agent's keys, the allow list, echo and
// server information.
#include "peer/cli/command.h"
#include "peer/codes.h"
#include "peer/errors.h"
#include "peer/file_restore_exchange.h"
#include "peer/partition_exchange.h"
#include "peer/reply.h"
#include "peer/requests.h"
#include "peer/server_keys.h"

#include <boost/filesystem/operations.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>

namespace kpeer {

namespace {

namespace fs = boost::filesystem;

std::string sizeText(uint64_t kb) {
    const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(kb);
    int unit = 0;
    while (value >= 1024 && unit < 3) value /= 1024, ++unit;
    std::ostringstream out;
    out << std::fixed << std::setprecision(value < 10 && unit > 0 ? 1 : 0) << value << " " << units[unit];
    return out.str();
}

std::string typeText(const peer::PartitionEntry& e) {
    if (e.isDisk) return e.type == 6 ? "group" : "disk";
    return e.type == 4 ? "NTFS" : "other";
}

int runList(const Invocation& in) {
    AgentSession agent(in.global);
    const auto entries = peer::listPartitions(agent.session());
    agent.finish();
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

int runPartitionsBackup(const Invocation& in) {
    const std::string disk = in.args.positional()[0];
    if (!in.args.has("--output")) throw UsageError("partitions-backup: -o FILE is required");
    AgentSession agent(in.global);
    const peer::PartitionTable table = peer::backupPartitionTable(agent.session(), disk);
    agent.finish();
    peer::Writer out;
    out.u32(kTableMagic).u32(table.sectorSize).u32(static_cast<uint32_t>(table.sectors.size()));
    for (const auto& s : table.sectors) out.u64(s.offset).raw(s.data);
    peer::writeWholeFile(in.args.value("--output"), out.bytes());
    std::cout << "partition table of " << disk << ": " << table.sectors.size() << " sectors of " << table.sectorSize
              << " bytes\n";
    return 0;
}

int runPartitionsRestore(const Invocation& in) {
    const std::string file = in.args.positional()[0];
    const std::string disk = in.args.positional()[1];
    uint32_t sectorSize = 0;
    std::vector<peer::PartitionSector> sectors;
    try {
        peer::Reader r(peer::readWholeFile(file));
        if (r.u32() != kTableMagic) throw peer::Error("");
        sectorSize = r.u32();
        const uint32_t count = r.u32();
        if (sectorSize == 0 || sectorSize > 65536 || uint64_t{count} * (sectorSize + 8) != r.remaining())
            throw peer::Error("");
        for (uint32_t i = 0; i < count; ++i) {
            peer::PartitionSector s;
            s.offset = r.u64();
            s.data = r.raw(sectorSize);
            sectors.push_back(std::move(s));
        }
    } catch (const peer::Error&) {
        throw peer::Error(file + " is not a partition-table file of 'kpeer partitions-backup'");
    }
    AgentSession agent(in.global);
    peer::restorePartitionTable(agent.session(), disk, sectorSize, sectors);
    agent.finish();
    std::cout << "partition table of " << disk << ": " << sectors.size() << " sectors written\n";
    return 0;
}

// One item of a file restore, from the local tree.
struct LocalItem {
    fs::path path;
    std::string relative;  // with backslashes
    bool directory;
    struct stat info;
};

// The items to send, and what is not sent: items kpeer refuses (they count
// as failed) and items that are neither files nor directories.
struct LocalTree {
    std::vector<LocalItem> items;
    std::size_t refused = 0;
    std::size_t skipped = 0;
};

LocalTree localTree(const fs::path& root) {
    if (!fs::is_directory(root)) throw peer::Error(root.string() + " is not a directory");
    LocalTree tree;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        LocalItem item{it->path(), "", false, {}};
        if (::lstat(item.path.c_str(), &item.info) != 0) throw peer::Error("cannot read " + item.path.string());
        if (!S_ISDIR(item.info.st_mode) && !S_ISREG(item.info.st_mode)) {
            std::cerr << "kpeer: skipping " << item.path.string() << " (neither a file nor a directory)\n";
            ++tree.skipped;
            continue;
        }
        item.directory = S_ISDIR(item.info.st_mode);
        item.relative = item.path.lexically_relative(root).generic_string();
        // The agent reads a backslash as a separator: the name would become folders.
        if (item.relative.find('\\') != std::string::npos) {
            std::cerr << "kpeer: refusing " << item.path.string()
                      << ": a backslash in a name would separate folders on the agent's machine\n";
            ++tree.refused;
            continue;
        }
        std::replace(item.relative.begin(), item.relative.end(), '/', '\\');
        tree.items.push_back(std::move(item));
    }
    // Parents before their children.
    std::sort(tree.items.begin(), tree.items.end(),
              [](const LocalItem& x, const LocalItem& y) { return x.relative < y.relative; });
    return tree;
}

// Restores one item; false when the agent refused it.
bool restoreItem(peer::Connection& c, const LocalItem& item, uint64_t counter) {
    constexpr std::size_t kChunk = 1 << 20;
    const uint64_t size = item.directory ? 0 : static_cast<uint64_t>(item.info.st_size);
    peer::FileTimes times{static_cast<uint64_t>(item.info.st_atime), static_cast<uint64_t>(item.info.st_mtime),
                          static_cast<uint64_t>(item.info.st_mtime)};
    const auto record = peer::fileAttributes(item.relative, size, item.directory, times, "posix");
    peer::sendFileEntry(c, record.bytes(), counter);
    if (!item.directory) {
        std::ifstream file(item.path.string(), std::ios::binary);
        std::string chunk(kChunk, '\0');
        for (uint64_t left = size; left > 0;) {
            const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(left, kChunk));
            if (!file.read(&chunk[0], static_cast<std::streamsize>(n)))
                throw peer::Error("cannot read " + item.path.string());
            peer::sendFileChunk(c, counter, chunk.substr(0, n));
            left -= n;
        }
    }
    const peer::FileOutcome outcome = peer::readFileOutcome(c);
    peer::sendFileEnd(c);
    if (outcome.restored) std::cout << "restored " << item.relative << "\n";
    else std::cout << "failed " << item.relative << ": " << outcome.reason << "\n";
    return outcome.restored;
}

int runFilesRestore(const Invocation& in) {
    const LocalTree tree = localTree(in.args.positional()[0]);
    const auto& items = tree.items;
    peer::FileRestoreFields fields;
    fields.destPath = in.args.positional()[1];
    AgentSession agent(in.global);
    agent.session().send(peer::fileRestorePayload(fields));
    if (const uint32_t accepted = peer::readReplyCode(agent.session()); accepted != peer::PROT_REQUEST_ACCEPTED)
        throw peer::UnexpectedCode(peer::PROT_REQUEST_ACCEPTED, accepted);
    peer::Connection& c = agent.connection();
    c.sendCode(peer::PROT_FILE_LIST_BEGIN);
    std::size_t refusedByAgent = 0;
    uint64_t counter = 0;
    for (const auto& item : items) refusedByAgent += !restoreItem(c, item, ++counter);
    c.sendCode(peer::PROT_FILE_LIST_END);
    c.expectCode(peer::PROT_FILE_RESTORE_DONE);
    agent.finish();
    const std::size_t failed = refusedByAgent + tree.refused;
    std::cout << "files-restore: " << items.size() - refusedByAgent << " restored, " << failed << " failed, "
              << tree.skipped << " skipped\n";
    return failed ? 1 : 0;
}

int runKeys(const Invocation& in) {
    AgentSession agent(in.global);
    const peer::AgentKeys keys = peer::getKeys(agent.session());
    agent.finish();
    if (in.args.has("--output")) {
        const fs::path dir = in.args.value("--output");
        fs::create_directories(dir);
        peer::writeWholeFile(dir / "rsa.key", keys.privateKeyPem, 0600);
        peer::writeWholeFile(dir / "backup.key", keys.backupKeyFile, 0600);
        std::cout << "wrote " << (dir / "rsa.key").string() << " and " << (dir / "backup.key").string() << "\n";
        return 0;
    }
    std::cout << "private-key " << keys.privateKeyPem.size() << " bytes\n" << keys.privateKeyPem;
    std::cout << "backup-key-file " << keys.backupKeyFile.size() << " bytes\n" << peer::hexDump(keys.backupKeyFile) << "\n";
    return 0;
}

int runAllow(const Invocation& in) {
    std::vector<peer::AllowEntry> entries;
    std::optional<peer::Bytes> ownKey;
    for (const auto& arg : in.args.positional()) {
        const auto eq = arg.find('=');
        if (eq == std::string::npos) {
            if (!ownKey) ownKey = peer::ServerKeys::loadOrCreate(keyFileOf(in.global)).publicPem();
            entries.push_back({arg, *ownKey});
        } else {
            entries.push_back({arg.substr(0, eq), peer::readWholeFile(arg.substr(eq + 1))});
        }
    }
    AgentSession agent(in.global);
    peer::setAllowList(agent.session(), entries);
    agent.finish();
    std::cout << "allow list: " << entries.size() << " entries\n";
    return 0;
}

int runEcho(const Invocation& in) {
    const auto& text = in.args.positional();
    AgentSession agent(in.global);
    const uint32_t reply = peer::echo(agent.session(), text.empty() ? peer::Bytes() : peer::Writer().str(text[0]).bytes());
    agent.finish();
    std::cout << "reply " << peer::codeName(reply) << "\n";
    return 0;
}

uint32_t infoCode(const std::string& name) {
    if (name == "1") return peer::PROT_SERVER_INFO_STRING1;
    if (name == "2") return peer::PROT_SERVER_INFO_STRING2;
    try {
        return peer::parseCode(name);
    } catch (const peer::Error&) {
        throw UsageError("info: bad item code '" + name + "'");
    }
}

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

constexpr std::size_t kMany = static_cast<std::size_t>(-1);

}  // namespace

std::vector<Command> requestCommands() {
    return {
        {"list", "", "list the disks, partitions and volumes", "", {}, 0, 0, runList},
        {"partitions-backup", "DISK -o FILE", "save a disk's partition-table sectors to a file",
         "DISK is a disk's device ID as 'list' shows it (\"Disk 0\").\n",
         {{"--output", "FILE", "the file to write (also -o)"}}, 1, 1, runPartitionsBackup},
        {"partitions-restore", "FILE DISK", "write saved partition-table sectors onto a disk", "", {}, 2, 2,
         runPartitionsRestore},
        {"files-restore", "SOURCE_DIR DEST_PATH", "restore the files of a local directory onto the agent's machine",
         "Every file and directory under SOURCE_DIR is recreated under DEST_PATH, a path on the agent's\n"
         "machine such as 'C:\\restored' (quote it for the shell). Each item succeeds or fails by itself.\n"
         "Links, fifos and devices are skipped; a name that holds a backslash is refused and counts as failed.\n",
         {}, 2, 2, runFilesRestore},
        {"keys", "[-o DIR]", "fetch the agent's rsa.key and backup.key",
         "Without -o the keys are printed (the backup key file in hex).\n",
         {{"--output", "DIR", "write rsa.key and backup.key into DIR (also -o)"}}, 0, 0, runKeys},
        {"allow", "ADDRESS[=PEMFILE]...", "replace the agent's backup allow list",
         "Each ADDRESS is a server's numeric address; its key is this server's own, or the PEM public\n"
         "key in PEMFILE. No address empties the list.\n",
         {}, 0, kMany, runAllow},
        {"echo", "[TEXT]", "echo request (TEXT rides after the request code; the agent ignores it)", "", {}, 0, 1,
         runEcho},
        {"info", "[CODE=TEXT...]", "send server information items (CODE 1, 2 or a protocol code)", "", {}, 0, kMany,
         runInfo},
    };
}

}  // namespace kpeer
