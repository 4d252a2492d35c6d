// The machine that tools/default-machine builds for `make run`: the agent
// started on it serves a full backup of its C: volume.
#include "session_fixture.h"

#include "peer/backup_exchange.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using DefaultMachineE2e = e2e::SessionTest;

TEST_F(DefaultMachineE2e, AgentServesAFullBackupOfC) {
  buildDefaultMachine();
  e2e::serverKeys().writeAllowFile(serverAllowDir().string(), "server");
  start();

  auto client = connect();
  ASSERT_EQ(client->authenticate(), peer::HandshakeOutcome::SessionUp) << e2e::describe(client->connection());
  peer::BackupOptions options;
  options.fields.deviceId = "Disk 0 Partition 0";
  const auto result = peer::backup(client->session(), options);
  ASSERT_EQ(result.reply, peer::PROT_REQUEST_ACCEPTED) << e2e::describe(client->connection());
  client->session().finish();

  EXPECT_EQ(result.blockSize, 4096u);
  EXPECT_EQ(result.blockCount, (256u << 20) / 4096 - 1);
  EXPECT_EQ(result.driveLetterPath, "C:\\");
  // Exactly the blocks of the in-use map are sent: data.bin's 512 at least,
  // and not the page file's 4096 nor the hibernation file's 2048.
  const auto numbers = result.blockNumbers();
  const std::set<std::uint64_t> sent(numbers.begin(), numbers.end());
  std::set<std::uint64_t> used;
  for (const auto n : result.used.setBits())
    if (n < result.blockCount) used.insert(n);
  EXPECT_EQ(sent, used);
  EXPECT_GT(sent.size(), 512u);
  EXPECT_LT(sent.size() + 4096 + 2048, result.blockCount);

  const std::string log = machine->log();
  EXPECT_EQ(e2e::linesWith(log, "Data from the Window's page file (pagefile.sys) is being skipped").size(), 1u) << log;
  EXPECT_EQ(e2e::linesWith(log, "Data from the Window's hibernation (hiberfil.sys) is being skipped").size(), 1u)
      << log;
  EXPECT_EQ(e2e::linesWith(log, "Blocks sent: " + std::to_string(numbers.size())).size(), 1u) << log;
}

}  // namespace
