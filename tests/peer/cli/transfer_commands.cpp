// The volume transfers: backup into an image, restore from one, and the
// image check.
#include "peer/backup_exchange.h"
#include "peer/cli/command.h"
#include "peer/cli/image.h"
#include "peer/cli/ordered_workers.h"
#include "peer/cli/progress.h"
#include "peer/codes.h"
#include "peer/errors.h"
#include "peer/reply.h"
#include "peer/requests.h"
#include "peer/restore_exchange.h"

#include <boost/filesystem/operations.hpp>

#include <iostream>
#include <thread>

namespace kpeer {

namespace {

constexpr std::size_t kBatchBlocks = 256;

unsigned workerCount() { return std::max(2u, std::thread::hardware_concurrency()); }

std::size_t windowFor(unsigned workers) { return 2 * workers + 2; }

// What a worker did with one batch.
struct BatchDone {
    std::vector<std::pair<uint64_t, peer::Bytes>> digests;
    TransferCounts counts;
};

// Takes the block stream into the image file: workers decode and write the
// blocks; the digests and counts are gathered on the connection's thread.
class ImageWriter : public peer::BlockStreamSink {
public:
    ImageWriter(BlockFile& file, Image& image, const Image* base, std::optional<peer::SessionKey> key,
                Progress& progress)
        : file_(file),
          image_(image),
          base_(base),
          key_(std::move(key)),
          progress_(progress),
          workers_([this](std::vector<peer::WireBlock>& batch) { return write(batch); }, workerCount(),
                   windowFor(workerCount())) {}

    void begin(uint32_t blockSize, uint64_t blockCount, const peer::BlockMapBits& used) override {
        if (base_ && (base_->blockSize != blockSize || base_->blockCount != blockCount))
            throw peer::Error("the base image is of another volume: " + std::to_string(base_->blockCount) +
                              " blocks of " + std::to_string(base_->blockSize) + " bytes, the agent's has " +
                              std::to_string(blockCount) + " of " + std::to_string(blockSize));
        if (blockSize == 0 || blockSize > (1u << 20)) throw peer::Error("block size " + std::to_string(blockSize));
        if (base_) {
            image_ = *base_;
        } else {
            image_ = Image(blockSize, blockCount);
            file_.resize(image_.byteSize());
            uint64_t total = 0;
            for (uint64_t n = 0; n < blockCount; ++n) total += used.bit(n);
            progress_.setTotal(total);
        }
        image_.used = used;
    }

    void batch(std::vector<peer::WireBlock>&& blocks) override { workers_.feed(std::move(blocks), gather()); }
    void finish() { workers_.drain(gather()); }

private:
    OrderedWorkers<std::vector<peer::WireBlock>, BatchDone>::Sink gather() {
        return [this](BatchDone&& done) {
            for (const auto& [number, digest] : done.digests) image_.setDigest(number, digest);
            progress_.add(done.counts);
        };
    }

    BatchDone write(const std::vector<peer::WireBlock>& batch) const {
        BatchDone done;
        for (const peer::WireBlock& b : batch) {
            if (b.number >= image_.blockCount)
                throw peer::ProtocolError("block " + std::to_string(b.number) + " is beyond the volume's " +
                                          std::to_string(image_.blockCount) + " blocks");
            const peer::Bytes data = peer::decodeBlock(b, image_.blockSize, key_);
            file_.write(b.number * image_.blockSize, data);
            done.digests.emplace_back(b.number, b.digest);
            done.counts += {1, b.compressed ? 1u : 0u, data.size(), b.data.size()};
        }
        return done;
    }

    BlockFile& file_;
    Image& image_;
    const Image* base_;
    std::optional<peer::SessionKey> key_;
    Progress& progress_;
    OrderedWorkers<std::vector<peer::WireBlock>, BatchDone> workers_;
};

// The base image's in-use blocks, copied run by run into the new image.
void copyUsedBlocks(const Image& base, const fs::path& from, BlockFile& to) {
    BlockFile source(from, BlockFile::Read);
    to.resize(base.byteSize());
    const auto used = base.usedBlocks();
    for (std::size_t i = 0; i < used.size();) {
        std::size_t j = i + 1;
        while (j < used.size() && used[j] == used[j - 1] + 1) ++j;
        to.copyRange(source, used[i] * base.blockSize, (j - i) * uint64_t{base.blockSize});
        i = j;
    }
}

peer::SessionKey backupKeyOf(peer::Session& session) {
    const peer::AgentKeys keys = peer::getKeys(session);
    if (keys.backupKeyFile.empty()) throw AgentFailure("the agent sent no backup key");
    return peer::unwrapBackupKey(keys.privateKeyPem, keys.backupKeyFile);
}

int runBackup(const Invocation& in) {
    const Arguments& a = in.args;
    const std::string device = a.positional()[0];
    if (!a.has("--output")) throw UsageError("backup: -o IMAGE is required");
    const fs::path output = a.value("--output");
    const bool compress = a.has("--compress") || a.has("--level");
    const long level = a.number("--level", 1, 9, 6);
    if (a.has("--checksum") && !a.has("--base")) throw UsageError("backup: --checksum needs --base IMAGE");
    std::optional<Image> base;
    fs::path basePath;
    if (a.has("--base")) {
        basePath = a.value("--base");
        if (fs::exists(output) && fs::equivalent(basePath, output))
            throw UsageError("backup: the new image must not replace its base");
        base = Image::load(basePath);
    }

    const fs::path part = output.string() + ".part";
    BlockFile file(part, BlockFile::Create);
    try {
        if (base) copyUsedBlocks(*base, basePath, file);

        AgentSession agent(in.global);
        peer::BackupOptions options;
        options.fields.deviceId = device;
        options.fields.compressionType = compress ? 1 : 0;
        options.fields.compressionLevel = static_cast<uint32_t>(level);
        if (a.has("--encrypt")) {
            options.fields.encryptionType = 1;
            options.backupKey = backupKeyOf(agent.session());
        }
        if (base) {
            options.fields.incremental = 1;
            // A key that is never current makes the agent compare digests.
            if (!a.has("--checksum")) options.fields.journalKey = base->journalKey;
            options.blockSums = base->blockSums();
        }
        Image image;
        Progress progress("backup", 0);
        ImageWriter writer(file, image, base ? &*base : nullptr, options.backupKey, progress);
        options.sink = &writer;
        const peer::BackupResult result = peer::backup(agent.session(), options);
        if (result.reply == peer::PROT_BACKUP_BUSY) throw AgentFailure("the agent is busy with another backup");
        if (result.reply != peer::PROT_REQUEST_ACCEPTED)
            throw peer::UnexpectedCode(peer::PROT_REQUEST_ACCEPTED, result.reply);
        writer.finish();
        agent.finish();

        image.journalKey = result.newKey;
        image.device = device;
        image.drivePath = result.driveLetterPath;
        file.sync();
        image.saveBeside(output);
        fs::rename(part, output);
        progress.finish();
        std::cout << "image " << output.string() << ": " << image.usedBlocks().size() << " in-use blocks of "
                  << image.blockSize << " bytes"
                  << (base ? ", " + std::to_string(result.unsent.setBits().size()) + " unchanged" : "") << "\n";
        return 0;
    } catch (...) {
        boost::system::error_code ignored;
        fs::remove(part, ignored);
        throw;
    }
}

struct BatchEncoded {
    std::vector<peer::WireBlock> blocks;
    TransferCounts counts;
};

int runRestore(const Invocation& in) {
    const Arguments& a = in.args;
    const fs::path path = a.positional()[0];
    const std::string device = a.positional()[1];
    const Image image = Image::load(path);
    const BlockFile file(path, BlockFile::Read);
    const bool compress = a.has("--compress");

    AgentSession agent(in.global);
    peer::Session& session = agent.session();
    peer::RestoreFields fields;
    fields.deviceId = device;
    fields.blockSize = image.blockSize;
    fields.maxBlocksPerBatch = kBatchBlocks;
    std::optional<peer::SessionKey> key;
    if (a.has("--encrypt")) {
        key = peer::SessionKey::random();
        fields.encryptionType = 1;
        fields.key = key;
    }
    session.send(peer::restorePayload(fields));
    if (const uint32_t accepted = peer::readReplyCode(session); accepted != peer::PROT_REQUEST_ACCEPTED)
        throw peer::UnexpectedCode(peer::PROT_REQUEST_ACCEPTED, accepted);
    agent.connection().expectCode(peer::PROT_RESTORE_READY);

    const std::vector<uint64_t> used = image.usedBlocks();
    Progress progress("restore", used.size());
    OrderedWorkers<std::vector<uint64_t>, BatchEncoded> workers(
        [&](std::vector<uint64_t>& numbers) {
            BatchEncoded out;
            for (uint64_t n : numbers) {
                const peer::RestoreBlock block{n, file.read(n * image.blockSize, image.blockSize), compress};
                out.blocks.push_back(peer::encodeBlock(block, key));
                out.counts += {1, out.blocks.back().compressed ? 1u : 0u, block.raw.size(),
                               out.blocks.back().data.size()};
            }
            return out;
        },
        workerCount(), windowFor(workerCount()));
    const auto send = [&](BatchEncoded&& batch) {
        peer::sendBatch(session, batch.blocks);
        progress.add(batch.counts);
    };
    // An agent that fails the restore may close before it has read every
    // block; its answer tells why.
    try {
        for (std::size_t i = 0; i < used.size(); i += kBatchBlocks)
            workers.feed(std::vector<uint64_t>(used.begin() + static_cast<long>(i),
                                               used.begin() + static_cast<long>(std::min(used.size(), i + kBatchBlocks))),
                         send);
        workers.drain(send);
        peer::sendRestoreEnd(session);
    } catch (const peer::ConnectionClosed&) {
    }
    if (const uint32_t reply = peer::readReplyCode(session); reply != peer::PROT_REQUEST_ACCEPTED)
        throw peer::UnexpectedCode(peer::PROT_REQUEST_ACCEPTED, reply);
    agent.connection().expectCode(peer::PROT_RESTORE_COMPLETE);
    agent.finish();
    progress.finish();
    return 0;
}

int runVerify(const Invocation& in) {
    const fs::path path = in.args.positional()[0];
    const Image image = Image::load(path);
    const BlockFile file(path, BlockFile::Read);
    const std::vector<uint64_t> used = image.usedBlocks();
    std::size_t bad = 0;
    for (uint64_t n : used) {
        if (peer::md5(file.read(n * image.blockSize, image.blockSize)) == image.digest(n)) continue;
        if (++bad <= 10) std::cout << "block " << n << ": digest differs\n";
    }
    if (bad > 0) {
        std::cout << "verify " << path.string() << ": " << bad << " of " << used.size() << " blocks differ\n";
        return 1;
    }
    std::cout << "verify " << path.string() << ": " << used.size() << " blocks match their digests\n";
    return 0;
}

}  // namespace

std::vector<Command> transferCommands() {
    return {
        {"backup", "DEVICE -o IMAGE [--compress] [--level N] [--encrypt] [--base IMAGE [--checksum]]",
         "back up a volume into an image file",
         "DEVICE is a volume's device ID as 'list' shows it (\"Disk 0 Partition 0\"). The image keeps\n"
         "every in-use block at its place; IMAGE.info, IMAGE.map, IMAGE.sums and IMAGE.key beside it\n"
         "hold the geometry, the in-use map, the block digests and the change-tracking key.\n"
         "With --base the backup is incremental: the agent sends the blocks changed since the base\n"
         "(tracked by its driver, or found by comparing digests) and the new image is the base with\n"
         "them applied.\n",
         {{"--output", "IMAGE", "the image to write (also -o)"},
          {"--compress", "", "the agent compresses the blocks (zlib)"},
          {"--level", "N", "zlib level 1 to 9 (default 6; implies --compress)"},
          {"--encrypt", "", "the agent enciphers the blocks with its backup key"},
          {"--base", "IMAGE", "an earlier image of the same volume: incremental backup"},
          {"--checksum", "", "with --base: compare digests instead of the tracked changes"}},
         1, 1, runBackup},
        {"restore", "IMAGE DEVICE [--compress] [--encrypt]", "restore an image onto a partition",
         "DEVICE is a partition's device ID as 'list' shows it (\"Disk 1 Partition 0\"); the partition\n"
         "must be large enough for the image's volume.\n",
         {{"--compress", "", "compress the blocks on the way (zlib)"},
          {"--encrypt", "", "encipher the blocks with a fresh key sent in the request"}},
         2, 2, runRestore},
        {"verify", "IMAGE", "check an image's blocks against its digests (no agent needed)", "", {}, 1, 1,
         runVerify},
    };
}

}  // namespace kpeer
