// A file restore of many small files over a loopback connection into a
// drive directory of the benchmark's own, with the machine's file times:
// what a restore of a tree of documents costs per file.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/filesystem.hpp>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "engine/file_restore_request.h"
#include "net/encrypted_message.h"
#include "net/key_msg.h"
#include "net/server_socket.h"
#include "net/socket.h"
#include "peer/connection.h"
#include "peer/file_restore_exchange.h"
#include "peer/session.h"
#include "platform/fake/fake_process.h"
#include "platform/fake/fake_storage.h"
#include "platform/linux/linux_files.h"
#include "platform/platform.h"
#include "winutil/agent_options.h"
#include "winutil/crypto_providers.h"
#include "winutil/logger.h"

namespace {

namespace bfs = boost::filesystem;

constexpr int directories = 100;
constexpr int filesPerDirectory = 100;
// 2021-06-01 12:00:00 UTC as FILETIME.
constexpr std::uint64_t fileTime = 132669072000000000ULL;

// Builds 100 directories of 100 files each, 10,100 items, with every directory pushed before its
// own files. Counters run from 1 to 10,100 in push order, so directory d gets 1 + 101·d and its
// files take the next 100. Each file carries one 200-byte chunk and its record gives that size,
// while a directory's record gives 0 and the flag true.
std::vector<peer::FileItem> tree() {
  std::vector<peer::FileItem> items;
  const std::string data(200, 'x');
  for (int d = 0; d < directories; ++d) {
    const std::string dir = "docs/d" + std::to_string(d);
    peer::FileItem directory;
    directory.record = peer::fileAttributes(dir, 0, true, {fileTime, fileTime, fileTime}).bytes();
    directory.counter = items.size() + 1;
    items.push_back(directory);
    for (int f = 0; f < filesPerDirectory; ++f) {
      peer::FileItem file;
      file.record = peer::fileAttributes(dir + "/f" + std::to_string(f) + ".txt", data.size(), false,
                                         {fileTime, fileTime, fileTime})
                        .bytes();
      file.counter = items.size() + 1;
      file.chunks = {data};
      items.push_back(file);
    }
  }
  return items;
}

// Installs a platform whose files are rooted at a fresh temporary base and whose storage has one
// fake volume mounted at C:\, with the agent options pointing at the same base, then times whole
// restores of the tree over loopback with one new connection per iteration.
void BM_FileRestore(benchmark::State& state) {
  winutil::loadCryptoProviders();
  const bfs::path base = bfs::temp_directory_path() / bfs::unique_path("file-restore-bench-%%%%%%%%");
  bfs::create_directories(base / "drives" / "C");
  theAgentOptions = std::make_shared<AgentOptions>(base.string());
  auto p = std::make_unique<platform::Platform>();
  p->process = std::make_shared<platform::FakeProcess>();
  p->files = std::make_shared<platform::LinuxFiles>(base.string());
  auto storage = std::make_shared<platform::fake::FakeStorage>();
  platform::fake::FakeVolume c;
  c.guidPath = "\\\\?\\Volume{c0000000-0000-0000-0000-000000000000}\\";
  c.mountPoints = {"C:\\"};
  storage->addVolume(c);
  p->storage = storage;
  platform::install(std::move(p));
  const std::vector<peer::FileItem> items = tree();

  int run = 0;
  for (auto _ : state) {
    Net::TcpListener listener;
    // Port 0 lets the system choose a free port, which getsockname then reads back for the
    // connecting side.
    listener.bind(htonl(INADDR_LOOPBACK), 0);
    listener.listen();
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(listener.getDescriptor(), reinterpret_cast<sockaddr*>(&a), &n);
    // The connection is made before accept is called, so the listen backlog already holds it and
    // this single thread does not block in accept.
    peer::Connection server("127.0.0.1", ntohs(a.sin_port));
    std::unique_ptr<Net::TcpSocket> agentSocket = listener.accept();
    Net::ServerSocket connection(*agentSocket);
    const KeyMsg& key = connection.getSessionKey();
    peer::Session session(server, {1, key.getIV(), key.getKey()});
    // The agent side runs on its own thread because fileRestore below drives the exchange from
    // this one and each side waits on the other; it reads the opening code, the encrypted message
    // and its request code, then executes the restore.
    auto agent = std::async(std::launch::async, [&connection] {
      Net::Code code;
      connection >> code;
      EncryptedMessage message(connection);
      message.receive();
      std::uint32_t requestCode = 0;
      message >> requestCode;
      FileRestoreRequest request(message);
      request.execute();
    });
    peer::FileRestoreFields fields;
    // Incrementing run gives each iteration its own destination, restore1, restore2 and so on.
    fields.destPath = "C:\\restore" + std::to_string(++run);
    const peer::FileRestoreResult r = peer::fileRestore(session, fields, items);
    // get waits for the agent thread and rethrows anything it threw.
    agent.get();
    if (r.done != peer::PROT_FILE_RESTORE_DONE || r.outcomes.size() != items.size())
      state.SkipWithError("the restore did not finish");
    for (const auto& o : r.outcomes)
      if (!o.restored) state.SkipWithError(("an item failed: " + o.reason).c_str());
    // The restored tree under base/drives/C is removed with the timer paused, so the deletion is
    // not counted.
    state.PauseTiming();
    bfs::remove_all(base / "drives" / "C" / ("restore" + std::to_string(run)));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items.size()));
  platform::install(nullptr);
  theAgentOptions.reset();
  bfs::remove_all(base);
}
BENCHMARK(BM_FileRestore)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
