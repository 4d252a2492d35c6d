/*
 * Tests the pipeline's stages on their own: a gated producer or the disk reader feeds a block
 * channel, which the network sender drains onto the fixture's agent connection. Each test builds a
 * Pipeline, makes its stages with the pipeline's shared latch, and starts each stage before
 * running the pipeline. The pipeline runs on a separate thread whenever the test must act while it
 * runs, for example to read from the peer side or to open the gate.
 */
#include "backup_fixture.h"

#include "engine/disk_producer.h"
#include "engine/net_consumer.h"
#include "engine/pipeline.h"
#include "peer/codes.h"
#include "volume/block_map.h"
#include "volume/block.h"
#include "winutil/service_state.h"

#include <sys/socket.h>

#include <gmock/gmock.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using backuptest::BackupFixture;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// A reader that hands on `blocks` blocks, then nothing until the test opens
// its gate.
class GatedProducer : public RequestStage<qon::Producer<BlockPtr>> {
 public:
  GatedProducer(BlockChannel& out, qon::Latch& start, std::shared_future<void> gate,
                std::uint64_t blocks = 0)
      : RequestStage(nullptr, start, out), gate(std::move(gate)), blocks(blocks) {}
  // Hands out blocks 0 to blocks-1 with their digests computed, then blocks on the gate. The throw
  // that follows ends production, and in the keep-alive test the pipeline reports no failure from
  // it.
  BlockPtr produce() override {
    if (next < blocks) {
      auto block = std::make_shared<Block>(backuptest::clusterSize, next, backuptest::clusterBytes(next),
                                           false, false);
      block->computeDigest();
      ++next;
      return block;
    }
    gate.wait();
    throw qon::pc_exception("finished");
  }

 private:
  std::shared_future<void> gate;
  const std::uint64_t blocks;
  std::uint64_t next = 0;
};

class StagesTest : public BackupFixture {};

TEST_F(StagesTest, SenderKeepsTheConnectionAliveWhileItsInputStaysEmpty) {
  std::promise<void> open;
  Pipeline pipeline;
  BlockChannel& channel = pipeline.addChannel();
  auto& reader = pipeline.make<GatedProducer>(channel, pipeline.latch(), open.get_future().share());
  // A 20 ms keep-alive interval makes three keep-alives arrive quickly while the producer, holding
  // no blocks, waits at the gate.
  auto& sender = pipeline.make<NetConsumer>(*connection, *message, channel, pipeline.latch(), nullptr,
                                            std::chrono::milliseconds(20));
  pipeline.start(reader);
  pipeline.start(sender);
  auto run = std::async(std::launch::async, [&] { pipeline.run(); });

  for (int k = 0; k < 3; ++k) EXPECT_EQ(peerConnection->readCode(), peer::PROT_KEEP_ALIVE);
  // Opening the gate lets the producer end, so the pipeline's run returns.
  open.set_value();
  run.get();
  EXPECT_FALSE(pipeline.anyFailed());
  EXPECT_EQ(sender.getBlocksSent(), 0u);
  EXPECT_THAT(logged(winutil::INFO), Contains("Blocks sent: 0"));
}

// The connection refuses every send: while blocks keep coming, and when the
// input has run dry with a full batch still to send.
TEST_F(StagesTest, FailedSendFailsTheSenderWithItsErrorLine) {
  struct Case {
    const char* name;
    std::uint64_t blocks;
    unsigned workers;
  };
  for (const Case& c : {Case{"blocks arriving", 3000, 1}, Case{"blocks arriving", 3000, 4},
                        Case{"input dry", NetConsumer::batchLimit, 4}}) {
    SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(c.workers));
    TearDown();
    SetUp();
    // Shutting the agent socket's write side makes every later send fail.
    ASSERT_EQ(::shutdown(agentSocket->getDescriptor(), SHUT_WR), 0);
    std::promise<void> open;
    Pipeline pipeline;
    BlockChannel& channel = pipeline.addChannel();
    auto& reader = pipeline.make<GatedProducer>(channel, pipeline.latch(), open.get_future().share(),
                                                c.blocks);
    auto& sender = pipeline.make<NetConsumer>(*connection, *message, channel, pipeline.latch(),
                                              nullptr, NetConsumer::keepAliveInterval, c.workers);
    pipeline.start(reader);
    pipeline.start(sender);
    auto run = std::async(std::launch::async, [&] { pipeline.run(); });
    // Polls for up to ten seconds for the sender to fail, then opens the gate so the producer ends
    // and the pipeline returns.
    for (int waited = 0; !sender.failed() && waited < 10000; waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    open.set_value();
    run.get();

    EXPECT_TRUE(sender.failed());
    EXPECT_EQ(sender.getBlocksSent(), 0u);
    // Exactly one error line is expected, even with four workers.
    EXPECT_THAT(logged(winutil::ERROR),
                ElementsAre(StartsWith("Error while sending blocks to network: Failed to send data")));
    EXPECT_THAT(logged(winutil::INFO), Contains("Blocks sent: 0"));
  }
}

TEST_F(StagesTest, ReaderEndsQuietlyWhenTheServiceStops) {
  addVolume(16, {1, 2, 3});
  Pipeline pipeline;
  BlockChannel& channel = pipeline.addChannel();
  auto& reader = pipeline.make<DiskProducer>(*volume, *used, channel, pipeline.latch(), nullptr, nullptr);
  auto& sender = pipeline.make<NetConsumer>(*connection, *message, channel, pipeline.latch(), nullptr);
  pipeline.start(reader);
  pipeline.start(sender);
  // With serviceRunning at 0, the reader stops before anything is sent, neither finished nor
  // failed. The flag is set back afterwards so later tests run with it on.
  serviceRunning = 0;
  pipeline.run();
  serviceRunning = 1;

  EXPECT_FALSE(reader.isFinished());
  EXPECT_FALSE(pipeline.anyFailed());
  EXPECT_EQ(sender.getBlocksSent(), 0u);
}

}  // namespace
