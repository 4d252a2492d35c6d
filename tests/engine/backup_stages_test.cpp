#include "backup_fixture.h"

#include "engine/disk_producer.h"
#include "engine/net_consumer.h"
#include "engine/pipeline.h"
#include "peer/codes.h"
#include "volume/block_map.h"
#include "winutil/service_state.h"

#include <gmock/gmock.h>

#include <future>

namespace {

using backuptest::BackupFixture;
using ::testing::Contains;

// A reader that has nothing to hand on until the test opens its gate.
class GatedProducer : public RequestStage<qon::Producer<BlockPtr>> {
 public:
  GatedProducer(BlockChannel& out, qon::Latch& start, std::shared_future<void> gate)
      : RequestStage(nullptr, start, out), gate(std::move(gate)) {}
  BlockPtr produce() override {
    gate.wait();
    throw qon::pc_exception("finished");
  }

 private:
  std::shared_future<void> gate;
};

class StagesTest : public BackupFixture {};

TEST_F(StagesTest, SenderKeepsTheConnectionAliveWhileItsInputStaysEmpty) {
  std::promise<void> open;
  Pipeline pipeline;
  BlockChannel& channel = pipeline.addChannel();
  auto& reader = pipeline.make<GatedProducer>(channel, pipeline.latch(), open.get_future().share());
  auto& sender = pipeline.make<NetConsumer>(*connection, *message, channel, pipeline.latch(), nullptr,
                                            std::chrono::milliseconds(20));
  pipeline.start(reader);
  pipeline.start(sender);
  auto run = std::async(std::launch::async, [&] { pipeline.run(); });

  for (int k = 0; k < 3; ++k) EXPECT_EQ(peerConnection->readCode(), peer::PROT_KEEP_ALIVE);
  open.set_value();
  run.get();
  EXPECT_FALSE(pipeline.anyFailed());
  EXPECT_EQ(sender.getBlocksSent(), 0u);
  EXPECT_THAT(logged(winutil::INFO), Contains("Blocks sent: 0"));
}

TEST_F(StagesTest, ReaderEndsQuietlyWhenTheServiceStops) {
  addVolume(16, {1, 2, 3});
  Pipeline pipeline;
  BlockChannel& channel = pipeline.addChannel();
  auto& reader = pipeline.make<DiskProducer>(*volume, *used, channel, pipeline.latch(), nullptr, nullptr);
  auto& sender = pipeline.make<NetConsumer>(*connection, *message, channel, pipeline.latch(), nullptr);
  pipeline.start(reader);
  pipeline.start(sender);
  serviceRunning = 0;
  pipeline.run();
  serviceRunning = 1;

  EXPECT_FALSE(reader.isFinished());
  EXPECT_FALSE(pipeline.anyFailed());
  EXPECT_EQ(sender.getBlocksSent(), 0u);
}

}  // namespace
