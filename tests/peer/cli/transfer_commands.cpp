// The volume transfers: backup into an image, restore from one, and the
// image check.
#include "peer/backup_exchange.h"
#include "peer/cli/command.h"
#include "peer/cli/image.h"
#include "peer/cli/image_check.h"
#include "peer/cli/image_lock.h"
#include "peer/cli/listing.h"
#include "peer/cli/ordered_workers.h"
#include "peer/cli/part_file.h"
#include "peer/cli/progress.h"
#include "peer/cli/run_writer.h"
#include "peer/cli/signal_cleanup.h"
#include "peer/cli/volume_identity.h"
#include "peer/codes.h"
#include "peer/errors.h"
#include "peer/partition_exchange.h"
#include "peer/reply.h"
#include "peer/requests.h"
#include "peer/restore_exchange.h"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <thread>

namespace kpeer {

namespace {

constexpr std::size_t kBatchBlocks = 256;

// What a worker did with one batch: the batch (its digests are gathered
// from it), its raw blocks by runs for the writer, and its counts.
struct BatchDone {
    peer::PackedBatch batch;
    RunWriter::Job runs;
    TransferCounts counts;
};

// Takes the block stream into the image file: workers check each batch and
// decode its blocks into runs of contiguous blocks, which one writer puts
// in the file; the digests and counts are gathered on the connection's
// thread.
class ImageWriter : public peer::BlockStreamSink {
public:
    // Gets the raw bytes of block 0 when it comes, on the connection's thread.
    using BootBlockCheck = std::function<void(std::string_view block)>;

    ImageWriter(BlockFile& file, Image& image, const Image* base, std::optional<peer::SessionKey> key,
                Progress& progress)
        : file_(file),
          image_(image),
          base_(base),
          key_(std::move(key)),
          progress_(progress),
          writer_(file, windowFor(workerCount())),
          workers_([this](peer::PackedBatch& batch) { return decode(batch); }, workerCount(),
                   windowFor(workerCount())) {}

    void volumeInfo() override { snapshot_.emplace("backup: waiting for the agent's snapshot"); }

    void begin(uint32_t blockSize, uint64_t blockCount, const peer::BlockMapBits& used) override {
        snapshot_.reset();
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

    void batch(peer::PackedBatch&& blocks) override { workers_.feed(std::move(blocks), gather()); }
    void finish() {
        workers_.drain(gather());
        writer_.finish();
    }
    void checkBootBlock(BootBlockCheck check) { bootCheck_ = std::move(check); }
    // The blocks that came.
    const peer::BlockMapBits& sent() const { return sent_; }

private:
    OrderedWorkers<peer::PackedBatch, BatchDone>::Sink gather() {
        return [this](BatchDone&& done) {
            for (const auto& e : done.batch.entries) {
                image_.setDigest(e.number, done.batch.blockDigest(e));
                sent_.set(e.number);
            }
            if (bootCheck_ && !done.batch.entries.empty() && done.batch.entries.front().number == 0)
                bootCheck_(std::string_view(done.runs.data).substr(0, image_.blockSize));
            progress_.add(done.counts);
            writer_.push(std::move(done.runs));
        };
    }

    BatchDone decode(peer::PackedBatch& batch) const {
        batch.checkDigest();
        peer::BlockDecoder decoder(image_.blockSize, key_);
        const std::size_t size = image_.blockSize;
        const auto& entries = batch.entries;
        RunWriter::Job runs{peer::Bytes(entries.size() * size, '\0'), {}};
        TransferCounts counts;
        std::size_t first = 0;  // the first block of the current run
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const peer::PackedBatch::Entry& e = entries[i];
            if (e.number >= image_.blockCount)
                throw peer::ProtocolError("block " + std::to_string(e.number) + " is beyond the volume's " +
                                          std::to_string(image_.blockCount) + " blocks");
            const std::size_t length = decoder.decode(batch, e, &runs.data[i * size]);
            counts += {1, e.compressed ? 1u : 0u, length, e.length};
            // A run ends at a gap or a short block.
            if (i + 1 == entries.size() || entries[i + 1].number != e.number + 1 || length != size) {
                runs.runs.push_back({entries[first].number * size, first * size, (i - first) * size + length});
                first = i + 1;
            }
        }
        return {std::move(batch), std::move(runs), counts};
    }

    BlockFile& file_;
    Image& image_;
    const Image* base_;
    std::optional<peer::SessionKey> key_;
    Progress& progress_;
    std::optional<WaitLine> snapshot_;
    BootBlockCheck bootCheck_;
    peer::BlockMapBits sent_;
    RunWriter writer_;
    OrderedWorkers<peer::PackedBatch, BatchDone> workers_;
};

// Refuses an image that failed its check: each fault on standard error,
// then the error. `what` names the image ("image X", "the base image X").
void refuseFailed(const ImageCheck& check, const std::string& command, const std::string& what) {
    if (check.passed()) return;
    for (const std::string& fault : check.faults()) std::cerr << command << ": " << fault << "\n";
    throw peer::Error(command + ": " + what + " fails its check: " + check.summary() + "; nothing was sent");
}

// The base image's in-use blocks, checked on the workers and copied run by
// run into the new image by a writer of its own; a base that no longer
// matches its digests is refused.
void copyUsedBlocks(const OpenedImage& base, BlockFile& to) {
    to.resize(base.image.byteSize());
    const uint32_t size = base.image.blockSize;
    RunWriter writer(to, windowFor(workerCount()));
    const ImageCheck check("backup: checking the base", base.file, base.image, [&](uint64_t first, peer::Bytes&& data) {
        const std::size_t length = data.size();
        writer.push({std::move(data), {{first * size, 0, length}}});
    });
    writer.finish();
    refuseFailed(check, "backup", "the base image " + base.file.path().string());
}

// Puts an incremental's image in the state of the agent's snapshot once its
// blocks are in: a block that `held` (the blocks whose bytes and digests the
// image had before) but is free now is cleared, as in a full image. Returns
// the blocks in use that the image does not hold: neither sent nor left
// unsent by the agent where the image held them before.
std::vector<uint64_t> settleIncremental(Image& image, const peer::BlockMapBits& held, const peer::BlockMapBits& sent,
                                        const peer::BlockMapBits& unsent, const BlockFile& file) {
    static const std::string kNoDigest(Image::kDigestLength, '\0');
    std::vector<uint64_t> missing;
    const uint64_t size = image.blockSize;
    uint64_t freedFirst = 0, freedCount = 0;  // the run of freed blocks being gathered
    const auto clearFreed = [&] {
        file.clear(freedFirst * size, freedCount * size);
        freedCount = 0;
    };
    for (uint64_t n = 0; n < image.blockCount; ++n) {
        if (sent.bit(n)) continue;
        if (image.used.bit(n)) {
            if (unsent.bit(n) && held.bit(n)) continue;
            missing.push_back(n);
        } else if (held.bit(n)) {
            if (freedCount > 0 && freedFirst + freedCount != n) clearFreed();
            if (freedCount++ == 0) freedFirst = n;
        }
        image.setDigest(n, kNoDigest);
    }
    if (freedCount > 0) clearFreed();
    return missing;
}

// One backup request on the agent's session into `file`: the blocks go
// into `image`, built on `base` when given. Returns the blocks that came.
peer::BlockMapBits backupPass(AgentSession& agent, peer::BackupOptions options, BlockFile& file, Image& image,
                              const Image* base, Progress& progress, ImageWriter::BootBlockCheck bootCheck,
                              peer::BackupResult& result) {
    ImageWriter writer(file, image, base, options.backupKey, progress);
    writer.checkBootBlock(std::move(bootCheck));
    options.sink = &writer;
    try {
        result = peer::backup(agent.session(), options);
    } catch (...) {
        // A batch the workers failed came before what stopped the
        // exchange: its fault is the one to report.
        writer.finish();
        throw;
    }
    if (result.reply == peer::PROT_BACKUP_BUSY) throw AgentFailure("the agent is busy with another backup");
    if (result.reply != peer::PROT_REQUEST_ACCEPTED)
        throw peer::UnexpectedCode(peer::PROT_REQUEST_ACCEPTED, result.reply);
    writer.finish();
    return writer.sent();
}

// The line about an image of an earlier kpeer, on standard error.
void noteUnbound(const std::string& command, const Image& image, const fs::path& path) {
    if (!image.bound()) std::cerr << command << ": " << Image::unboundNote(path) << "\n";
}

peer::SessionKey backupKeyOf(AgentSession& agent) {
    const peer::AgentKeys keys = peer::getKeys(agent.session());
    if (keys.backupKeyFile.empty()) agent.finishRefusing("the agent sent no backup key");
    return peer::unwrapBackupKey(keys.privateKeyPem, keys.backupKeyFile);
}

// Refuses an -o whose image is not there while side files of its name are:
// they are an image's that was moved or removed without them (a set moves
// together), and a backup would replace them.
void refuseSidesWithoutImage(const fs::path& output) {
    std::string there;
    const ImagePaths paths(output);
    for (const fs::path& side : {paths.info, paths.map, paths.sums, paths.key}) {
        struct stat st = {};
        if (::lstat(side.c_str(), &st) == 0) there += (there.empty() ? "" : ", ") + side.string();
    }
    if (!there.empty())
        throw UsageError("backup: " + there + " " + (there.find(", ") == std::string::npos ? "is" : "are") +
                         " there without " + output.string() +
                         ": side files of an image moved or removed without them; nothing was written: move "
                         "them with their image (every file of a set moves together), or give -o another name");
}

// Refuses an -o that names something other than a kpeer image: there, but
// without kpeer's IMAGE.info beside it (a regular file whose first line is
// "block-size N"). An IMAGE.info that is not a regular file, or cannot be
// read, is left to the checks of the image's own files.
void refuseForeignOutput(const fs::path& output) {
    struct stat st = {};
    if (::lstat(output.c_str(), &st) != 0) return refuseSidesWithoutImage(output);
    const fs::path info = ImagePaths(output).info;
    int fd = -1;
    try {
        fd = openRegularFile(info, O_RDONLY);
    } catch (const NotRegularFile&) {
        return;
    }
    if (fd < 0 && errno != ENOENT) return;
    static const std::string kStart = "block-size ";
    std::string start(kStart.size(), '\0');
    const bool ours = fd >= 0 && ::pread(fd, &start[0], start.size(), 0) == static_cast<ssize_t>(start.size()) &&
                      start == kStart;
    if (fd >= 0) ::close(fd);
    if (!ours)
        throw UsageError("backup: " + output.string() + " is there and is no kpeer image (" + info.string() +
                         (fd < 0 ? " is missing" : " is not kpeer's") +
                         "); nothing was written: remove it, or give -o another name");
}

// An image whose directory is not there is refused by that directory.
void refuseMissingDirectory(const fs::path& image) {
    const fs::path directory = image.has_parent_path() ? image.parent_path() : ".";
    boost::system::error_code ec;
    const fs::file_status status = fs::status(directory, ec);
    if (fs::is_directory(status)) return;
    const std::string why = status.type() == fs::file_not_found ? "does not exist"
                            : ec                                 ? "cannot be reached: " + ec.message()
                                                                 : "is not a directory";
    throw peer::Error("backup: the directory " + directory.string() + " of " + image.string() + " " + why);
}

int runBackup(const Invocation& in) {
    const Arguments& a = in.args;
    const std::string device = a.positional()[0];
    if (!a.has("--output")) throw UsageError("backup: -o IMAGE is required");
    const fs::path output = a.value("--output");
    if (output.empty()) throw UsageError("backup: -o names no image");
    refuseMissingDirectory(output);
    for (const fs::path& p : ImagePaths(output).all())
        if (fs::is_directory(p)) throw UsageError("backup: " + p.string() + " is a directory");
    if (isTemporaryName(output))
        throw UsageError("backup: " + output.string() +
                         " has the form of kpeer's temporary files (IMAGE.part.RUN..., IMAGE.old.RUN...)");
    if (const auto owner = imageOwning(output))
        throw UsageError("backup: " + output.string() + " belongs to the image " + owner->string());
    const bool compress = a.has("--compress") || a.has("--level");
    const long level = a.number("--level", 1, 9, 6);
    if (a.has("--checksum") && !a.has("--base")) throw UsageError("backup: --checksum needs --base IMAGE");
    if (a.has("--base") && fs::exists(output) && fs::equivalent(a.value("--base"), output))
        throw UsageError("backup: the new image must not replace its base");
    std::optional<OpenedImage> opened;
    if (a.has("--base")) {
        opened.emplace(a.value("--base"), "backup");
        noteUnbound("backup", opened->image, a.value("--base"));
    }
    // Before an IMAGE.lock is made beside it; once the lock is held, what a
    // settled replacement left is checked again.
    if (!fs::exists(fs::symlink_status(output.string() + ".lock"))) refuseForeignOutput(output);
    const ImageLock lock(output, "backup");
    refuseForeignOutput(output);
    const Image* base = opened ? &opened->image : nullptr;

    PartFile part(output);
    BlockFile file(part.path(), BlockFile::Create);
    if (opened) copyUsedBlocks(*opened, file);

    AgentSession agent(in.global, device);
    if (base) {
        // Geometry the agent checks only after the block sums: a base too
        // large for the volume fails there on a block number.
        const auto listed = listedEntry(agent.session(), device, false);
        if (listed && !holds(*listed, base->byteSize()))
            agent.finishRefusing("the base image is of another volume: its " + std::to_string(base->blockCount) +
                              " blocks of " + std::to_string(base->blockSize) + " bytes do not fit in " + device +
                              " (" + std::to_string(listed->sizeKB) + " KiB)");
    }
    peer::BackupOptions options;
    options.fields.deviceId = device;
    options.fields.compressionType = compress ? 1 : 0;
    options.fields.compressionLevel = static_cast<uint32_t>(level);
    if (a.has("--encrypt")) {
        options.fields.encryptionType = 1;
        options.backupKey = backupKeyOf(agent);
    }
    if (base) {
        options.fields.incremental = 1;
        // A key that is never current makes the agent compare digests.
        if (!a.has("--checksum")) options.fields.journalKey = base->journalKey;
        options.blockSums = base->blockSums();
    }
    // The base's volume against the agent's, by block 0 when the agent
    // sends it (when it does not, it is the base's).
    ImageWriter::BootBlockCheck checkSameVolume;
    if (base && !a.has("--force"))
        checkSameVolume = [&, baseIdentity = imageVolumeIdentity(opened->file, *base)](std::string_view block) {
            const std::optional<VolumeIdentity> identity = volumeIdentity(peer::Bytes(block));
            if (!(identity == baseIdentity))
                throw peer::Error("backup: the base image " + a.value("--base") + " is of another volume (" +
                                  identityText(baseIdentity) + "; " + device + ": " + identityText(identity) +
                                  "); nothing was written (--force builds on it all the same)");
        };
    Image image;
    Progress progress("backup", 0);
    peer::BackupResult result;
    peer::BlockMapBits sent = backupPass(agent, options, file, image, base, progress, checkSameVolume, result);
    if (base) {
        std::vector<uint64_t> missing = settleIncremental(image, base->used, sent, result.unsent, file);
        if (!missing.empty()) {
            std::cerr << "backup: " << missing.size()
                      << " blocks in use were neither sent nor held by the base (allocated without being written); "
                         "fetching them by comparing digests\n";
            // Every block the image holds gets its digest, the missing ones
            // none: the agent sends those, and whatever changed since (block
            // 0 too, checked as in the first pass, where it may not have come).
            const Image first = image;
            peer::BlockMapBits held = first.used;
            for (uint64_t n : missing) held.set(n, false);
            options.fields.journalKey = peer::Bytes(Image::kKeyLength, '\0');
            options.blockSums.clear();
            for (uint64_t n : held.setBits())
                if (n < first.blockCount && n <= UINT32_MAX)
                    options.blockSums.push_back({static_cast<uint32_t>(n), first.digest(n)});
            const peer::BlockMapBits more = backupPass(agent, options, file, image, &first, progress, checkSameVolume, result);
            for (uint64_t n : more.setBits()) sent.set(n);
            missing = settleIncremental(image, held, more, result.unsent, file);
            if (!missing.empty())
                throw peer::Error("backup: " + std::to_string(missing.size()) +
                                  " blocks in use were not sent by the agent (the first: block " +
                                  std::to_string(missing.front()) + "); nothing was written");
        }
    }
    // The figure is the exchange's; the image's durability comes after.
    progress.stop();
    agent.finish();

    image.journalKey = result.newKey;
    image.device = device;
    image.drivePath = result.driveLetterPath;
    file.sync();
    image.saveBeside(part.path());
    part.moveTo(output, lock);
    progress.finish();
    const std::vector<uint64_t> used = image.usedBlocks();
    const auto unchanged = std::count_if(used.begin(), used.end(), [&](uint64_t n) { return !sent.bit(n); });
    std::cout << "image " << output.string() << ": " << used.size() << " in-use blocks of " << image.blockSize
              << " bytes" << (base ? ", " + std::to_string(unchanged) + " unchanged" : "") << "\n";
    return 0;
}

// One batch encoded for the wire: its block count, the message after the
// batch header (PROT_BLOCK_DATA up to the digest) and its counts.
struct EncodedBatch {
    uint16_t count = 0;
    peer::Bytes message;
    TransferCounts counts;
};
using EncodedSink = std::function<void(EncodedBatch&&)>;

// Encodes the blocks `used` of the image over every core; `take` gets the
// batches in order.
void encodeBatches(const Image& image, const BlockFile& file, const std::vector<uint64_t>& used, bool compress,
                   const std::optional<peer::SessionKey>& key, const EncodedSink& take) {
    OrderedWorkers<std::vector<uint64_t>, EncodedBatch> workers(
        [&](std::vector<uint64_t>& numbers) {
            std::vector<peer::WireBlock> blocks;
            TransferCounts counts;
            for (uint64_t n : numbers) {
                const peer::RestoreBlock block{n, file.read(n * image.blockSize, image.blockSize), compress};
                blocks.push_back(peer::encodeBlock(block, key));
                counts += {1, blocks.back().compressed ? 1u : 0u, block.raw.size(), blocks.back().data.size()};
            }
            return EncodedBatch{static_cast<uint16_t>(blocks.size()), peer::batchMessage(blocks), counts};
        },
        workerCount(), windowFor(workerCount()));
    for (std::size_t i = 0; i < used.size(); i += kBatchBlocks)
        workers.feed(std::vector<uint64_t>(used.begin() + static_cast<long>(i),
                                           used.begin() + static_cast<long>(std::min(used.size(), i + kBatchBlocks))),
                     take);
    workers.drain(take);
}

// Encoded batches kept until they are sent, in a file beside the image that
// is unlinked from the start (nothing is left behind).
class RestoreSpool {
public:
    explicit RestoreSpool(const fs::path& image)
        : path_(image.string() + ".spool" + runSuffix()), file_(path_, BlockFile::Create) {
        fs::remove(path_);
    }

    void add(EncodedBatch&& batch) {
        file_.write(size_, batch.message);
        entries_.push_back({batch.count, batch.message.size(), batch.counts});
        size_ += batch.message.size();
    }
    // Every batch, in the order they were added.
    void each(const EncodedSink& take) const {
        uint64_t offset = 0;
        for (const Entry& e : entries_) {
            take({e.count, file_.read(offset, e.length), e.counts});
            offset += e.length;
        }
    }
    uint64_t bytes() const { return size_; }

private:
    struct Entry {
        uint16_t count;
        std::size_t length;
        TransferCounts counts;
    };
    fs::path path_;
    BlockFile file_;
    std::vector<Entry> entries_;
    uint64_t size_ = 0;
};

// Why the volume `target` may be the one the image at `path` was backed up
// from, which a restore would take back to the image, undoing every change
// made since; empty when it is not. A volume that was NTFS is another one
// when the list shows another file system on the target, as on a new disk
// put in the failed one's place; the list gives no serial number to tell
// two NTFS volumes apart.
std::string sameVolume(const peer::PartitionEntry& target, const OpenedImage& opened, const fs::path& path) {
    const Image& image = opened.image;
    if (target.name != image.device) return "";
    const std::optional<VolumeIdentity> backedUp = imageVolumeIdentity(opened.file, image);
    if (backedUp && target.type != kNtfsType) return "";
    return target.name + " may be the volume " + path.string() + " was backed up from (" +
           (backedUp ? "both NTFS: the image's is " + backedUp->text() + ", and the agent's list gives none for " +
                           target.name
                     : "the image shows no serial number to tell them apart") +
           "): a restore would undo every change made to it since";
}

// Refuses a restore target that holds what a restore would destroy: a
// volume that is mounted or may be (PartitionList::mountedOn), or the
// volume the image was backed up from.
void refuseLiveTarget(AgentSession& agent, const PartitionList& list, const peer::PartitionEntry& target,
                      const OpenedImage& opened, const fs::path& path) {
    std::string reason = list.mountedOn(target);
    if (!reason.empty()) reason += ": a restore would overwrite a volume in use";
    else reason = sameVolume(target, opened, path);
    if (!reason.empty())
        agent.finishRefusing("restore: " + reason + "; nothing was sent (--force restores onto it all the same)");
}

int runRestore(const Invocation& in) {
    const Arguments& a = in.args;
    const fs::path path = a.positional()[0];
    const std::string device = a.positional()[1];
    const OpenedImage opened(path, "restore");
    const Image& image = opened.image;
    const BlockFile& file = opened.file;
    noteUnbound("restore", image, path);
    refuseFailed(ImageCheck("restore: checking the image", file, image), "restore", "image " + path.string());
    const bool compress = a.has("--compress");
    const std::vector<uint64_t> used = image.usedBlocks();
    std::optional<peer::SessionKey> key;
    if (a.has("--encrypt")) key = peer::SessionKey::random();

    // The target as the agent lists it, checked before anything is sent.
    const auto refuseTarget = [&](AgentSession& agent) {
        const PartitionList list(agent.session());
        const peer::PartitionEntry* target = list.find(device, false);
        if (!target) agent.finishRefusing("restore: the agent lists no partition " + device + "; nothing was sent");
        if (!holds(*target, image.byteSize()))
            agent.finishRefusing("restore: " + device + " (" + std::to_string(target->sizeKB) +
                                 " KiB) is smaller than the image's volume (" +
                                 std::to_string(image.byteSize() / 1024) + " KiB); nothing was sent");
        if (!a.has("--force")) refuseLiveTarget(agent, list, *target, opened, path);
    };

    std::optional<RestoreSpool> spool;
    if (a.has("--encode-first")) {
        // Checked in a session of its own before the encoding, which may
        // outlast the agent's wait for a request.
        {
            AgentSession check(in.global);
            refuseTarget(check);
            check.finish();
        }
        Progress encoding("restore: encoding", used.size());
        spool.emplace(path);
        encodeBatches(image, file, used, compress, key, [&](EncodedBatch&& b) {
            encoding.add(b.counts);
            spool->add(std::move(b));
        });
        encoding.end();
        std::cerr << "restore: " << used.size() << " blocks encoded ahead into " << spool->bytes() << " bytes in "
                  << fixed(encoding.seconds(), 3) << " s\n";
    }

    AgentSession agent(in.global);
    peer::Session& session = agent.session();
    refuseTarget(agent);
    peer::RestoreFields fields;
    fields.deviceId = device;
    fields.blockSize = image.blockSize;
    fields.maxBlocksPerBatch = kBatchBlocks;
    if (key) {
        fields.encryptionType = 1;
        fields.key = key;
    }
    Progress progress("restore", used.size());
    // From the request on, the agent may have written part of the target.
    const std::string partly = device + " is partly written and must be restored again before use";
    std::optional<SignalCleanup> interrupted;
    interrupted.emplace(std::vector<fs::path>{}, "kpeer: restore interrupted: " + partly + "\n");
    FailureNote failed(partly);
    session.send(peer::restorePayload(fields));
    if (const uint32_t accepted = peer::readReplyCode(session); accepted != peer::PROT_REQUEST_ACCEPTED)
        throw peer::UnexpectedCode(peer::PROT_REQUEST_ACCEPTED, accepted);
    agent.connection().expectCode(peer::PROT_RESTORE_READY);

    const auto send = [&](EncodedBatch&& batch) {
        peer::sendBatchHeader(session, batch.count);
        agent.connection().send(batch.message);
        progress.add(batch.counts);
    };
    peer::sendUntilClosed([&] {
        if (spool) spool->each(send);
        else encodeBatches(image, file, used, compress, key, send);
        peer::sendRestoreEnd(session);
    });
    if (const uint32_t reply = peer::readReplyCode(session); reply != peer::PROT_REQUEST_ACCEPTED)
        throw peer::UnexpectedCode(peer::PROT_REQUEST_ACCEPTED, reply);
    agent.connection().expectCode(peer::PROT_RESTORE_COMPLETE);
    interrupted.reset();
    failed.set("");
    progress.stop();
    agent.finish();
    progress.finish();
    return 0;
}

int runVerify(const Invocation& in) {
    const fs::path path = in.args.positional()[0];
    const OpenedImage opened(path, "verify");
    if (!opened.image.bound()) std::cout << "verify " << Image::unboundNote(path) << "\n";
    const ImageCheck check("verify", opened.file, opened.image);
    for (const std::string& fault : check.faults()) std::cout << fault << "\n";
    std::cout << "verify " << path.string() << ": " << check.summary() << "\n";
    return check.passed() ? 0 : 1;
}

}  // namespace

std::vector<Command> transferCommands() {
    return {
        {"backup", "DEVICE -o IMAGE [--compress] [--level N] [--encrypt] [--base IMAGE [--checksum] [--force]]",
         "back up a volume into an image file",
         "DEVICE is a volume's device ID as 'list' shows it (\"Disk 0 Partition 0\"). The image keeps\n"
         "every in-use block at its place; IMAGE.info, IMAGE.map, IMAGE.sums and IMAGE.key beside it\n"
         "hold the geometry, the in-use map, the block digests and the change-tracking key;\n"
         "IMAGE.lock beside them keeps a second backup to IMAGE out while one runs.\n"
         "An IMAGE that is there without kpeer's IMAGE.info beside it is no image of kpeer's and is\n"
         "refused (exit status 2): remove it first, or give another name. So are side files of IMAGE\n"
         "there without IMAGE (a set's files move together). An IMAGE of the form of\n"
         "kpeer's temporary files (IMAGE.part.RUN..., IMAGE.old.RUN...) is refused. A replacement\n"
         "of IMAGE that was cut off is settled first by the files' content; when they show no whole set,\n"
         "kpeer changes nothing, says which file holds which set, and exits 1.\n"
         "With --base the backup is incremental: the agent sends the blocks changed since the base\n"
         "(tracked by its driver, or found by comparing digests), and the new image holds them, the\n"
         "base's unchanged blocks and nothing in the blocks now free, as a full image would. In-use\n"
         "blocks that neither came nor are in the base (allocated without a write) are fetched in the\n"
         "same run by comparing digests. A base of another volume (another NTFS serial number) is\n"
         "refused unless --force is given.\n",
         {{"--output", "IMAGE", "the image to write (also -o)"},
          {"--compress", "", "the agent compresses the blocks (zlib)"},
          {"--level", "N", "zlib level 1 to 9 (default 6; implies --compress)"},
          {"--encrypt", "", "the agent enciphers the blocks with its backup key"},
          {"--base", "IMAGE", "an earlier image of the same volume: incremental backup"},
          {"--checksum", "", "with --base: compare digests instead of the tracked changes"},
          {"--force", "", "with --base: build on a base of another volume all the same"}},
         1, 1, runBackup},
        {"restore", "IMAGE DEVICE [--compress] [--encrypt] [--encode-first] [--force]",
         "restore an image onto a partition",
         "DEVICE is a partition's device ID as 'list' shows it (\"Disk 1 Partition 0\"). Before the\n"
         "request kpeer checks the image as 'verify' does and that the agent's list gives the partition\n"
         "at least the size of the image's volume; when either fails nothing is sent. A partition that\n"
         "the list shows mounted, any partition while the list shows a mounted volume of the \"Dynamic\n"
         "Volumes\" group (the list does not place its parts), and a partition that may be the volume\n"
         "the image was backed up from are refused the same way unless --force is given. The last is\n"
         "one of the image's device, unless the image's volume was NTFS and the list gives the partition\n"
         "another file system (a new disk in the place of the one backed up).\n"
         "With --encode-first every block is compressed and enciphered into a spool file beside IMAGE\n"
         "(removed at the end) before the request goes out; during the restore kpeer then only reads\n"
         "and sends, and the summary's time is the agent's.\n",
         {{"--compress", "", "compress the blocks on the way (zlib)"},
          {"--encrypt", "", "encipher the blocks with a fresh key sent in the request"},
          {"--encode-first", "", "encode every block into a spool file before the request"},
          {"--force", "", "restore onto a partition that is or may be mounted, or the image's own volume"}},
         2, 2, runRestore},
        {"verify", "IMAGE", "check an image's blocks against its digests (no agent needed)",
         "A replacement of IMAGE by a backup that was cut off is settled first, by the files' content\n"
         "(the old set put back, or the new one kept when it was all in place); when the files show no\n"
         "whole set, kpeer changes nothing, says which file holds which set and what to do, and exits 1.\n"
         "A set left whole in place is read even while a file of its replacement cannot be removed: a\n"
         "line names the file and why it stays, and the next kpeer to open IMAGE tries again.\n",
         {}, 1, 1, runVerify},
    };
}

}  // namespace kpeer
