// The backup's block-sum exchange and block-map messages.
#include "engine/backup_request.h"
#include "engine/block_sum_manager.h"
#include "engine/md5_digest.h"
#include "net/byte_order.h"
#include "net/code.h"
#include "net/encrypted_message.h"
#include "net/message.h"
#include "net/server_socket.h"
#include "volume/block_map.h"
#include "winutil/exceptions.h"

#include <algorithm>
#include <vector>

namespace {

// A record is a 4-byte big-endian block number followed by 20 - 4 = 16 digest bytes.
constexpr std::size_t recordLength = 20;
// Records read from the socket at a time, whatever the server announces.
constexpr std::uint32_t recordsPerRead = 4096;

}  // namespace

void BackupRequest::receiveBlockSums(BlockSumManager& sums) {
  checkShutdown();
  reply(Net::PROT_BLOCK_SUMS_REQUEST);

  socket.expectCode(Net::PROT_REQUEST_ACCEPTED);
  socket.expectCode(Net::PROT_ENCRYPTED_MESSAGE);
  message.receive();
  std::uint32_t unused32 = 0;
  std::uint64_t unused64 = 0;
  std::uint32_t chunkLimit = 0;
  // Of this header only chunkLimit is used.
  message >> unused32 >> unused64 >> chunkLimit;

  // At most 4096 records (81920 bytes), however large chunkLimit is. A chunkLimit of 0 gives an
  // empty buffer, and then any nonzero count is refused below.
  std::vector<std::uint8_t> records(recordLength * std::min(chunkLimit, recordsPerRead));
  for (;;) {
    checkShutdown();
    Net::Code code;
    socket >> code;
    // PROT_BLOCK_SUMS_END may come before any chunk; any other code must be PROT_BLOCK_SUMS_CHUNK.
    if (code == Net::PROT_BLOCK_SUMS_END) return;
    Net::ServerSocket::verifyCode(Net::PROT_BLOCK_SUMS_CHUNK, code);

    std::uint32_t count = 0;
    socket >> count;
    if (count > chunkLimit)
      throw winutil::AgentException("Protocol error.  Block sum chunk of " +
                                        std::to_string(count) + " records exceeds the limit of " +
                                        std::to_string(chunkLimit),
                                    WINUTIL_LOCATION);
    // Large chunks are read in pieces: a count of 10000 reads 4096, 4096 and then 1808 records.
    while (count > 0) {
      const std::uint32_t n = std::min(count, recordsPerRead);
      socket.getSocket().receive(records.data(), recordLength * n);
      for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint8_t* record = records.data() + recordLength * i;
        sums.addDigest(Net::readBigEndian(record, 4), record + 4);
      }
      count -= n;
    }

    socket >> code;
    Net::ServerSocket::verifyCode(Net::PROT_BLOCK_SUMS_CHUNK_DIGEST, code);
    // Each chunk closes with its digest code and 16 bytes, and the agent then answers
    // PROT_BLOCK_SUMS_ACK.
    std::uint8_t digest[16];
    socket.getSocket().receive(digest, sizeof digest);
    socket << Net::PROT_BLOCK_SUMS_ACK;
  }
}

void BackupRequest::sendBlockMap(const BlockMap& map) {
  // Bits round up to whole bytes: 10 bits give 2 bytes.
  const std::uint64_t length = (map.getBitsUsed() + 7) / 8;
  const Md5Digest::Bytes digest = Md5Digest::of(map.getBits(), length);
  checkShutdown();
  {
    // The bits go out in a plain Net::LongMessage scoped to this block; their digest follows in
    // the encrypted message.
    Net::LongMessage plain(socket);
    plain << Net::PROT_BLOCK_MAP << static_cast<std::uint32_t>(length);
    plain.write(map.getBits(), static_cast<std::int64_t>(length));
  }
  message.clear();
  message << Net::PROT_BLOCK_MAP_DIGEST;
  message.write(digest.data(), digest.size());
  message.send();
}
