// A backup request over a loopback connection whose other end is the test
// backup server, on an in-memory volume of 512-byte clusters.
#pragma once

#include "loopback_link.h"

#include "engine/backup_request.h"
#include "net/encrypted_message.h"
#include "net/server_socket.h"
#include "peer/backup_exchange.h"
#include "peer/client.h"
#include "platform/fake/fake_process.h"
#include "platform/fake/fake_storage.h"
#include "platform/platform.h"
#include "volume/block_map.h"
#include "volume/volume.h"
#include "winutil/agent_options.h"
#include "winutil/crypto_providers.h"
#include "winutil/logger.h"

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Sets the request's transfer settings directly, so the transfer tests can choose the mode,
// compression and encryption without a server request. Arguments go in this order: incremental,
// changesTracked, compressionType, level, encryptionType. For example, (1, true, 0, 6, 0) selects
// changed-blocks mode.
struct BackupRequestProbe {
  static void set(BackupRequest& r, std::uint32_t incremental, bool changesTracked,
                  std::uint32_t compressionType, std::uint32_t level, std::uint32_t encryptionType) {
    r.incremental = incremental;
    r.changesTracked = changesTracked;
    r.compressionType = compressionType;
    r.compressionLevel = level;
    r.encryptionType = encryptionType;
  }
};

namespace backuptest {

// Every volume built here uses this cluster size, and the block stream reader decodes with the
// same size.
constexpr std::uint32_t clusterSize = 512;
const std::string device = "\\\\?\\Volume{5eed0000-0000-0000-0000-000000000001}";

// Cluster n: compressible when n is even, noise when odd.
inline std::vector<std::uint8_t> clusterBytes(std::uint64_t n) {
  std::vector<std::uint8_t> out(clusterSize);
  // The seed depends on n, so each cluster's bytes can be rebuilt exactly by calling clusterBytes
  // again, which the tests do to check received data.
  std::uint32_t x = static_cast<std::uint32_t>(n) * 2654435761u + 1;
  for (std::size_t i = 0; i < out.size(); ++i) {
    x = x * 1103515245u + 12345u;
    // An even cluster is 512 copies of n's low byte: cluster 2 is all 0x02, and cluster 256 is all
    // 0x00. An odd cluster takes bits 16 to 23 of the advancing state for each byte.
    out[i] = n % 2 == 0 ? static_cast<std::uint8_t>(n) : static_cast<std::uint8_t>(x >> 16);
  }
  return out;
}

// Log lines written while it is alive.
class LogLines : public winutil::SystemLogger {
 public:
  // The fixture holds this state through a shared_ptr, so it can still read the lines after the
  // logger itself has been handed to the Logger singleton. The mutex is needed because the sending
  // and stage threads log while the test thread reads.
  struct State {
    std::mutex mutex;
    std::vector<std::pair<unsigned, std::string>> lines;
  };
  explicit LogLines(std::shared_ptr<State> s) : SystemLogger("test"), state(std::move(s)) {}
  void log(unsigned level, const std::string& text) override {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->lines.emplace_back(level, text);
  }
  std::shared_ptr<State> state;
};

class BackupFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    winutil::loadCryptoProviders();
    logState = std::make_shared<LogLines::State>();
    storage = std::make_shared<platform::fake::FakeStorage>();
    listener = std::make_unique<Net::TcpListener>();
    // A fresh, uniquely named directory is made for each SetUp to hold the agent options, and
    // TearDown removes it.
    base = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("backup-%%%%%%%%");
    boost::filesystem::create_directories(base);
    theAgentOptions = std::make_shared<AgentOptions>(base.string());
    winutil::Logger::instance()->setSystemLogger(std::make_unique<LogLines>(logState));

    auto p = std::make_unique<platform::Platform>();
    p->storage = storage;
    p->process = std::make_shared<platform::FakeProcess>();
    // Installs a platform whose storage is the fake that tests add volumes to. A subclass may
    // install another platform over it that shares this storage.
    platform::install(std::move(p));

    // A fatal failure here returns from SetUp early, leaving the connection, message, session and
    // request null.
    ASSERT_NO_FATAL_FAILURE(openLoopback(*listener, peerConnection, agentSocket));
    connection = std::make_unique<Net::ServerSocket>(*agentSocket);
    connection->setServerVersion(Net::ServerSocket::agentProtocolVersion);
    backupKey = boost::make_shared<KeyMsg>(1, 128);
    connection->setBackupKey(backupKey);
    message = std::make_unique<EncryptedMessage>(*connection);
    // The peer side builds its session over the other loopback end, using a server copy of the
    // agent connection's session key, so each side can read the other's encrypted envelopes.
    session_ = std::make_unique<peer::Session>(*peerConnection, serverCopy(connection->getSessionKey()));
    // The request reads and writes through the agent-side message, so it must be destroyed before
    // the message, connection and socket.
    request = std::make_unique<BackupRequest>(*message);
  }

  // Resets members in reverse order of dependency: request, then message, then connection, then
  // its socket. Tests that loop over cases call TearDown and then SetUp, so each case starts on a
  // fresh connection and temp directory.
  void TearDown() override {
    request.reset();
    session_.reset();
    message.reset();
    connection.reset();
    agentSocket.reset();
    peerConnection.reset();
    listener.reset();
    platform::install(nullptr);
    winutil::Logger::instance()->setSystemLogger(nullptr);
    theAgentOptions.reset();
    boost::filesystem::remove_all(base);
  }

  // A volume of `clusters` clusters with the given clusters in use.
  static platform::fake::FakeVolume makeVolume(std::uint64_t clusters,
                                               const std::vector<std::uint64_t>& inUse) {
    platform::fake::FakeVolume v;
    v.guidPath = device + "\\";
    v.ntfs = platform::NtfsGeometry{clusters, 512, clusterSize};
    // The bitmap is LSB-first: cluster n is bit n%8 of byte n/8. For example, 13 clusters need 2
    // bytes, and cluster 12 sets 0x10 in byte 1.
    v.bitmap.assign((clusters + 7) / 8, 0);
    for (std::uint64_t n : inUse) v.bitmap[n / 8] |= static_cast<std::uint8_t>(1u << (n % 8));
    // Content is written for every cluster, used or free, so bytes holds clusters*512 bytes.
    for (std::uint64_t n = 0; n < clusters; ++n) {
      const auto bytes = clusterBytes(n);
      v.bytes.insert(v.bytes.end(), bytes.begin(), bytes.end());
    }
    return v;
  }
  void addVolume(std::uint64_t clusters, const std::vector<std::uint64_t>& inUse) {
    const platform::fake::FakeVolume v = makeVolume(clusters, inUse);
    storage->addVolume(v);
    // Widens the path one char at a time, which is exact for the ASCII path built here.
    volume = std::make_unique<Volume>(std::wstring(v.guidPath.begin(), v.guidPath.end()));
    // The Volume sizes and fills the used map from the fake's bitmap, not from the inUse list
    // directly.
    used = std::make_unique<BlockMap>(volume->getBlockCount());
    volume->getBlockMap(*used);
  }

  peer::SessionKey serverBackupKey() const { return serverCopy(*backupKey); }

  // Runs sendBlocks on its own thread, whose log records go to `netLogger`
  // when one is given, while the server reads the stream up to the
  // journal-key envelope, which the test sends in its place.
  struct Transfer {
    std::string error;  // the text sendBlocks raised, "" when it returned
    std::vector<peer::StreamBlock> blocks;
    std::vector<std::uint16_t> batchSizes;
  };
  // unsent, sums and changed go straight to sendBlocks, which updates them; the tests then inspect
  // them.
  Transfer transfer(BlockMap& unsent, BlockSumManager& sums, MapBitmap* changed,
                    std::uint32_t encryptionType = 0,
                    std::shared_ptr<winutil::NetLogger> netLogger = nullptr) {
    // The lambda captures by reference. The future returned by std::async waits in its destructor,
    // so the captured references stay valid even if reader.read throws.
    auto run = std::async(std::launch::async, [&] {
      winutil::Logger::instance()->setNetLogger(netLogger);
      std::string error;
      try {
        request->sendBlocks(*volume, *used, unsent, sums, changed);
      } catch (const std::exception& e) {
        error = e.what();
      }
      // Marks the end of the stream for the reader.
      message->clear();
      *message << std::uint32_t{0};
      message->send();
      return error;
    });
    // The reader decrypts with the server's copy of the backup key only when encryptionType is 1.
    peer::BlockStreamReader reader(
        *session_, clusterSize,
        encryptionType == 1 ? std::optional<peer::SessionKey>(serverBackupKey()) : std::nullopt);
    Transfer t;
    // Reads on the test thread up to the closing zero envelope, and only then collects the
    // sender's error.
    reader.read();
    t.error = run.get();
    t.blocks = reader.blocks();
    t.batchSizes = reader.batchSizes();
    return t;
  }

  // Copies the matching lines under the lock, in the order they were logged, so it can be called
  // while other threads still log.
  std::vector<std::string> logged(unsigned level) {
    std::lock_guard<std::mutex> lock(logState->mutex);
    std::vector<std::string> out;
    for (const auto& l : logState->lines)
      if (l.first == level) out.push_back(l.second);
    return out;
  }

  boost::filesystem::path base;
  std::shared_ptr<LogLines::State> logState;
  std::shared_ptr<platform::fake::FakeStorage> storage;
  std::unique_ptr<Net::TcpListener> listener;
  std::unique_ptr<peer::Connection> peerConnection;
  std::unique_ptr<Net::TcpSocket> agentSocket;
  std::unique_ptr<Net::ServerSocket> connection;
  boost::shared_ptr<KeyMsg> backupKey;
  std::unique_ptr<EncryptedMessage> message;
  std::unique_ptr<peer::Session> session_;
  std::unique_ptr<BackupRequest> request;
  std::unique_ptr<Volume> volume;
  std::unique_ptr<BlockMap> used;
};

}  // namespace backuptest
