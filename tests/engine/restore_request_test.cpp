// The volume restore over a loopback connection into an in-memory
// partition: block forms, keys, and the ways a stream can go wrong.
#include "engine/restore_request.h"

#include "loopback_request.h"
#include "peer/codes.h"
#include "peer/reply.h"
#include "peer/restore_exchange.h"
#include "platform/fake/fake_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace {

// Blocks are 4096 bytes, and the partition starts 1 MiB into disk 0 and spans 16 blocks (65536
// bytes); block n lives at volume offset n * 4096.
constexpr std::uint32_t blockSize = 4096;
constexpr std::uint64_t partitionOffset = 1u << 20;
constexpr std::uint64_t partitionLength = 16 * blockSize;
const std::string volumeDevice = "\\\\?\\Volume{7e570000-0000-0000-0000-000000000001}";
// The partition's listing name, which the request resolves to volumeDevice.
const std::string deviceId = "Disk 0 Partition 0";

// Block n's bytes: runs of one value (compressible) or noise.
peer::Bytes blockBytes(std::uint64_t n, bool compressible) {
  // Compressible blocks change value every 512 bytes, giving eight runs. Noise blocks take bits 16
  // to 23 of a 32-bit linear congruential value whose seed depends on n, so different n give
  // different bytes.
  peer::Bytes out(blockSize, '\0');
  std::uint32_t x = static_cast<std::uint32_t>(n + 1) * 2654435761u;
  for (std::size_t i = 0; i < out.size(); ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<char>(compressible ? (n + i / 512) : (x >> 16));
  }
  return out;
}

class RestoreRequestTest : public LoopbackRequestTest {
 protected:
  // The base SetUp has to run first: it loads the crypto providers and opens the loopback
  // connection. Disk 0 gets one type-7 partition entry, and the volume's single extent covers
  // exactly that entry. It is filled with 0xEE, so a block nobody wrote can be told from zeros.
  void SetUp() override {
    LoopbackRequestTest::SetUp();
    platform::fake::FakeDisk disk;
    disk.layout.entries.push_back({partitionOffset, partitionLength, 7});
    storage->addDisk(0, disk);
    platform::fake::FakeVolume volume;
    volume.guidPath = volumeDevice + "\\";
    volume.extents.push_back({0, partitionOffset, partitionLength});
    volume.bytes.assign(partitionLength, 0xEE);
    storage->addVolume(volume);
    auto p = newPlatform();
    p->storage = storage;
    // This platform replaces whatever was installed; TearDown installs nullptr.
    platform::install(std::move(p));
  }

  peer::RestoreOptions options(std::uint32_t encryptionType = 0) const {
    peer::RestoreOptions o;
    o.fields.deviceId = deviceId;
    o.fields.blockSize = blockSize;
    o.fields.encryptionType = encryptionType;
    return o;
  }

  // The agent thread has to be started before peer::restore sends anything, because serveOne reads
  // the first envelope and builds RestoreRequest from it.
  peer::RestoreResult restore(const peer::RestoreOptions& o) {
    serveOne<RestoreRequest>();
    return peer::restore(*session_, o);
  }

  // This copies block n out of the volume's bytes; n must be below 16 or the iterators run past
  // the end.
  peer::Bytes volumeBlock(std::uint64_t n) const {
    const auto bytes = storage->bytes(volumeDevice);
    return peer::Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(n * blockSize),
                       bytes.begin() + static_cast<std::ptrdiff_t>((n + 1) * blockSize));
  }

  // Plays the request and the READY step, then `stream`, then reads the
  // answer; expects the restore to fail with `text` logged.
  void expectStreamFailure(const peer::RestoreFields& fields,
                           const std::function<void(peer::Session&)>& stream, const std::string& text,
                           const std::string& error = "Restore Failed") {
    // The order is: send the request, read its acceptance, read READY, then let stream send data,
    // and finally expect PROT_ERROR as the reply to the stream.
    serveOne<RestoreRequest>();
    session_->send(peer::restorePayload(fields));
    ASSERT_EQ(peer::readReplyCode(*session_), peer::PROT_REQUEST_ACCEPTED);
    ASSERT_EQ(peerConnection->readCode(), peer::PROT_RESTORE_READY);
    stream(*session_);
    EXPECT_EQ(peer::readReplyCode(*session_), peer::PROT_ERROR);
    // The agent's outcome is checked before the log, so get() has joined the agent thread by the
    // time records are read.
    EXPECT_NE(outcome().find(error), std::string::npos) << records();
    EXPECT_TRUE(logged(text)) << records();
  }

  peer::RestoreFields fields(std::uint32_t encryptionType = 0) const { return options(encryptionType).fields; }

  std::shared_ptr<platform::fake::FakeStorage> storage = std::make_shared<platform::fake::FakeStorage>();
};

// The unusable key has only an 8-byte IV. The last two cases show that a plain stream ignores any
// key the request carries, usable or not.
TEST_F(RestoreRequestTest, WritesBlocksInEveryFormAtTheirPlaces) {
  const peer::SessionKey carried = peer::SessionKey::random(128);
  peer::SessionKey unusable;
  unusable.iv = peer::Bytes(8, '\0');
  const struct {
    const char* what;
    std::uint32_t encryptionType;
    std::optional<peer::SessionKey> requestKey;
    std::optional<peer::SessionKey> blockKey;
  } cases[] = {
      {"plain", 0, std::nullopt, std::nullopt},
      {"enciphered with the key the request carries", 1, carried, carried},
      {"enciphered with the backup key", 1, std::nullopt, serverBackupKey()},
      {"plain although the request carries a key", 0, carried, std::nullopt},
      {"plain although the request carries a key no cipher takes", 0, unusable, std::nullopt},
  };
  // Adding 100 per case changes every block's bytes, so a block left over from an earlier case
  // would not match.
  std::uint64_t seed = 0;
  for (const auto& c : cases) {
    peer::RestoreOptions o = options(c.encryptionType);
    o.fields.key = c.requestKey;
    o.blockKey = c.blockKey;
    o.batchLimit = 2;
    // Consecutive and scattered blocks, compressed and raw, the last block
    // of the partition included.
    for (std::uint64_t n : {0, 1, 2, 7, 15}) o.blocks.push_back({n, blockBytes(n + seed, n % 2 == 0), true});
    const peer::RestoreResult r = restore(o);
    EXPECT_EQ(outcome(), "") << c.what << "\n" << records();
    EXPECT_EQ(r.accepted, peer::PROT_REQUEST_ACCEPTED) << c.what;
    EXPECT_EQ(r.ready, peer::PROT_RESTORE_READY) << c.what;
    EXPECT_EQ(r.reply, peer::PROT_REQUEST_ACCEPTED) << c.what;
    EXPECT_EQ(r.complete, peer::PROT_RESTORE_COMPLETE) << c.what;
    for (const auto& b : o.blocks) EXPECT_EQ(volumeBlock(b.number), b.raw) << c.what << " block " << b.number;
    // Block 3 is never sent, so it must still hold the 0xEE fill.
    EXPECT_EQ(volumeBlock(3), peer::Bytes(blockSize, '\xEE')) << c.what;
    seed += 100;
  }
  EXPECT_TRUE(logged("Restore request accepted for device (Disk 0 Partition 0).  Starting restore."));
}

// A stream holding only the end marker writes nothing but still runs the whole open-and-close path
// of the partition.
TEST_F(RestoreRequestTest, StreamOfOnlyTheEndSucceedsAndClosesThePartition) {
  const peer::RestoreResult r = restore(options());
  EXPECT_EQ(outcome(), "");
  EXPECT_EQ(r.complete, peer::PROT_RESTORE_COMPLETE);
  EXPECT_EQ(storage->bytes(volumeDevice), std::vector<std::uint8_t>(partitionLength, 0xEE));
  // The partition was opened for writing without sharing, and is free again.
  const auto opens = storage->opens();
  EXPECT_TRUE(std::any_of(opens.begin(), opens.end(), [](const platform::fake::OpenRecord& o) {
    return o.name == volumeDevice && o.access == platform::Access::Write && o.share == platform::Share::None;
  }));
  // An exclusive write open succeeds here only because the request closed its own unshared handle.
  EXPECT_TRUE(platform::storage().openVolume(volumeDevice, platform::Access::Write, platform::Share::None, {}));
}

// Each refused request causes a PROT_ERROR before any acceptance and ends the agent's sending
// side, so connect() opens a fresh connection before the next case.
TEST_F(RestoreRequestTest, RefusedBeforeAnyReply) {
  const struct {
    const char* what;
    std::function<void(peer::RestoreFields&)> change;
    std::string error;
  } cases[] = {
      {"one byte after the last field", [](peer::RestoreFields& f) { f.trailing = "x"; },
       "unexpected input found in server restore request"},
      {"block size 0", [](peer::RestoreFields& f) { f.blockSize = 0; }, "invalid block size (0)"},
      {"block size one above what a block holds", [](peer::RestoreFields& f) { f.blockSize = 65536; },
       "invalid block size (65536)"},
      {"block size beyond any cluster", [](peer::RestoreFields& f) { f.blockSize = 0xFFFFFFFF; },
       "invalid block size (4294967295)"},
  };
  for (const auto& c : cases) {
    peer::RestoreFields f = fields();
    c.change(f);
    serveOne<RestoreRequest>();
    session_->send(peer::restorePayload(f));
    EXPECT_EQ(peer::readReplyCode(*session_), peer::PROT_ERROR) << c.what;
    EXPECT_NE(outcome().find(c.error), std::string::npos) << c.what;
    connect();
  }
}

// Each of these fails after REQUEST_ACCEPTED, and PROT_ERROR takes the place of READY. holdVolume
// keeps a shared read handle open, which makes the request's exclusive open fail. The other branch
// builds a failure result only so that both branches have one type.
TEST_F(RestoreRequestTest, PartitionThatCannotBeOpenedFailsBeforeReady) {
  const struct {
    const char* what;
    std::string deviceId;
    bool holdVolume;
    std::string error;
  } cases[] = {
      {"no such partition", "Disk 0 Partition 1", false, "Could not find Disk 0 Partition 1"},
      {"not a partition ID", volumeDevice, false, "Could not find " + volumeDevice},
      {"partition in use", deviceId, true, "Could not open disk: " + volumeDevice + "  Error = 0x20"},
  };
  for (const auto& c : cases) {
    auto held = c.holdVolume ? platform::storage().openVolume(volumeDevice, platform::Access::Read,
                                                              platform::Share::ReadWrite, {})
                             : platform::Result<std::unique_ptr<platform::VolumeHandle>>(
                                   platform::Status::failure(platform::err::FileNotFound));
    peer::RestoreFields f = fields();
    f.deviceId = c.deviceId;
    serveOne<RestoreRequest>();
    session_->send(peer::restorePayload(f));
    EXPECT_EQ(peer::readReplyCode(*session_), peer::PROT_REQUEST_ACCEPTED) << c.what;
    EXPECT_EQ(peerConnection->readCode(), peer::PROT_ERROR) << c.what;
    EXPECT_NE(outcome().find(c.error), std::string::npos) << c.what;
    // Assigning a failure drops any held handle, so the next case finds the volume free.
    held = platform::Status::failure(platform::err::FileNotFound);
    connect();
  }
}

// The encryption type is checked only after READY, so an empty stream is enough to reach the
// error.
TEST_F(RestoreRequestTest, UnknownEncryptionTypeFailsAfterReady) {
  expectStreamFailure(fields(2), [](peer::Session&) {},
                      "Caught exception while receiving blocks: Unkown encryption type: 2",
                      "Unkown encryption type: 2");
}

// A batch of three is over a limit of two, and a batch announcing zero blocks is refused too. The
// volume stays all 0xEE.
TEST_F(RestoreRequestTest, BatchCountOutsideTheLimitFails) {
  peer::RestoreFields f = fields();
  f.maxBlocksPerBatch = 2;
  const std::vector<peer::WireBlock> three = {
      peer::encodeBlock({0, blockBytes(0, false)}, std::nullopt),
      peer::encodeBlock({1, blockBytes(1, false)}, std::nullopt),
      peer::encodeBlock({2, blockBytes(2, false)}, std::nullopt)};
  expectStreamFailure(f, [&](peer::Session& s) { peer::sendBatch(s, three); },
                      "Block stream error: (3) invalid number of blocks in stream");
  connect();
  expectStreamFailure(fields(), [&](peer::Session& s) { peer::sendBatch(s, {}, {0}); },
                      "Block stream error: (0) invalid number of blocks in stream");
  EXPECT_EQ(storage->bytes(volumeDevice), std::vector<std::uint8_t>(partitionLength, 0xEE));
}

// 4096 * 65535 = 268431360 fits within 268435456 bytes (256 MiB), while 4097 * 65535 = 268496895
// does not. The count is refused from the header alone, before any block is read.
TEST_F(RestoreRequestTest, BatchThatCouldHoldMoreThanTheBatchLimitIsRefusedBeforeItsBlocks) {
  peer::RestoreFields f = fields();
  f.blockSize = 65535;
  f.maxBlocksPerBatch = 65535;
  // 4096 blocks of 65535 bytes fit in 256 MiB, 4097 do not.
  expectStreamFailure(f, [](peer::Session& s) { peer::sendBatch(s, {}, {4097}); },
                      "Block stream error: (4097) blocks of up to 65535 bytes exceed the batch limit of "
                      "268435456 bytes");
  connect();
  // Passes the bound: the reader goes on to the block data, and finds another envelope.
  expectStreamFailure(f, [](peer::Session& s) {
    // This header announces 4096 blocks and sends no block data, so the end envelope arrives where
    // a block was expected.
    s.send(peer::Writer().u32(peer::PROT_BLOCK_BATCH).u16(4096));
    peer::sendRestoreEnd(s);
  }, "Protocol error.  Expected (0xe1e7eaee) but received");
  EXPECT_EQ(storage->bytes(volumeDevice), std::vector<std::uint8_t>(partitionLength, 0xEE));
}

// A PROT_ERROR code sent where the batch digest belongs is read as the server reporting an error.
TEST_F(RestoreRequestTest, RemoteErrorInPlaceOfTheDigestFails) {
  const auto block = peer::encodeBlock({0, blockBytes(0, false)}, std::nullopt);
  expectStreamFailure(fields(), [&](peer::Session& s) {
    peer::BatchOptions b;
    b.digestCode = peer::PROT_ERROR;
    peer::sendBatch(s, {block}, b);
  }, "Remote host has reported an error and closed the connection.");
}

// The digest is checked before the batch is written: block 0 keeps its fill.
TEST_F(RestoreRequestTest, BatchWhoseDigestDoesNotMatchIsNotWritten) {
  const auto block = peer::encodeBlock({0, blockBytes(0, false)}, std::nullopt);
  expectStreamFailure(fields(), [&](peer::Session& s) {
    peer::BatchOptions b;
    b.corruptDigest = true;
    peer::sendBatch(s, {block}, b);
    peer::sendRestoreEnd(s);
  }, "batch digest does not match");
  EXPECT_EQ(volumeBlock(0), peer::Bytes(blockSize, '\xEE'));
}

// An envelope code that is not part of a restore stream ends it, and the message shows the
// received code in hex.
TEST_F(RestoreRequestTest, UnexpectedEnvelopeCodeFails) {
  expectStreamFailure(fields(), [](peer::Session& s) { s.send(peer::Writer().u32(peer::PROT_ECHO)); },
                      "Unexpected code (0xe1e7e63e) during restore");
}

TEST_F(RestoreRequestTest, BlockLongerThanABlockCanBeIsRefusedBeforeItsBytesAreRead) {
  // 4096 + 9 = 4105 data bytes, which is over the block size, so the length is refused before the
  // bytes are read.
  peer::WireBlock huge{0, false, peer::Bytes(16, '\0'), peer::Bytes(blockSize + 9, 'x')};
  expectStreamFailure(fields(), [&](peer::Session& s) { peer::sendBatch(s, {huge}); },
                      "block #0 carries 4105 bytes");
}

// A block whose data, once raw, is longer than the block size would lose
// its tail on the device: whatever its form, nothing of it is written.
TEST_F(RestoreRequestTest, BlockLongerThanItsSizeOnceRawIsNotWritten) {
  const struct {
    const char* what;
    std::uint32_t encryptionType;
    std::size_t rawLength;
    bool compress;
    std::string error;
  } cases[] = {
      {"raw in a plain stream", 0, blockSize + 8, false, "block #0 carries 4104 bytes"},
      {"raw in an enciphered stream", 1, blockSize + 7, false, "decrypted data larger than expected"},
      {"inflating past the block", 0, blockSize + 1, true, "error during block inflation"},
  };
  for (const auto& c : cases) {
    peer::RestoreOptions o = options(c.encryptionType);
    if (c.encryptionType == 1) o.blockKey = serverBackupKey();
    o.blocks.push_back({0, peer::Bytes(c.rawLength, 'x'), c.compress});
    const peer::RestoreResult r = restore(o);
    EXPECT_EQ(r.reply, peer::PROT_ERROR) << c.what;
    EXPECT_EQ(r.complete, 0u) << c.what;
    EXPECT_TRUE(logged(c.error)) << c.what << "\n" << records();
    EXPECT_EQ(storage->bytes(volumeDevice), std::vector<std::uint8_t>(partitionLength, 0xEE)) << c.what;
    connect();
  }
}

// The random key is not the backup key, so decryption fails and the error is rethrown as "Restore
// Failed".
TEST_F(RestoreRequestTest, WrongKeyFailsWithoutReportingSuccess) {
  peer::RestoreOptions o = options(1);
  o.blockKey = peer::SessionKey::random(128);
  for (std::uint64_t n = 0; n < 8; ++n) o.blocks.push_back({n, blockBytes(n, false)});
  const peer::RestoreResult r = restore(o);
  EXPECT_EQ(r.reply, peer::PROT_ERROR);
  EXPECT_EQ(r.complete, 0u);
  EXPECT_NE(outcome().find("Restore Failed"), std::string::npos);
  EXPECT_TRUE(logged("Error while decrypting blocks: ")) << records();
  EXPECT_TRUE(logged("Caught exception while receiving blocks: Restore Failed")) << records();
}

// The partition holds blocks 0 to 15, so block 16 is the first one past its end.
TEST_F(RestoreRequestTest, BlockOutsideThePartitionFails) {
  peer::RestoreOptions o = options();
  o.blocks.push_back({16, blockBytes(16, false)});
  const peer::RestoreResult r = restore(o);
  EXPECT_EQ(r.reply, peer::PROT_ERROR);
  EXPECT_NE(outcome().find("Restore Failed"), std::string::npos);
  EXPECT_TRUE(logged("Error while writing blocks from disk: Writing block #16 of size (4096) to would "
                     "write outside of partition range"))
      << records();
}

}  // namespace
