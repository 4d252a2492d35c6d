// What the stand-in machine costs on the I/O path: 4 KiB sequential volume
// writes (a restore's) with change tracking off and on while a monitor thread
// fetches as the agent's does, the recording of one write alone, 4 KiB reads
// with and without a fault table, and event-log appends to a long log.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/change_device.h"
#include "platform/linux/change_feed.h"
#include "platform/linux/kv_device_dir.h"
#include "platform/linux/linux_change_device.h"
#include "platform/linux/linux_event_log.h"
#include "platform/linux/linux_storage.h"
#include "platform/linux/ntfs_reader.h"

namespace {

namespace fs = std::filesystem;
namespace kv = platform::kv;

constexpr std::size_t blockSize = 4096;
constexpr std::uint64_t span = 32u << 20;  // bytes of the volume the writes cycle over

// Spawns argv[0] with its standard output sent to a temp file, waits for it, copies that output
// into *out when given, then deletes the file. Throws if the spawn fails or the child does not
// exit with status 0. The temp path depends only on this process's id, so two calls must not
// overlap.
void run(std::vector<std::string> argv, std::string* out = nullptr) {
  const fs::path capture = fs::temp_directory_path() / ("kbench-" + std::to_string(::getpid()));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only descriptor 1 is redirected; the child's standard error still goes to this process's.
  posix_spawn_file_actions_addopen(&actions, 1, capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does no PATH search, so argv[0] must be a path; km passes an absolute one.
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
    throw std::runtime_error("cannot run " + argv[0]);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (out) {
    std::ifstream in(capture);
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  fs::remove(capture);
  // With km's three prepended arguments, argv[3] is the first kmachine word, such as "disk" for
  // {"disk", "add", ...}.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[3] + " failed");
}

// One disk with one 48 MiB volume, the change-tracking device loaded.
class Machine {
 public:
  // Makes a fresh temp root and exports it as KESTRAD_MACHINE. Through kmachine it then creates
  // the machine, adds a disk, and lays out one partition. The volume's device name is taken from
  // the first word of "vol list".
  Machine() {
    std::string tmpl = (fs::temp_directory_path() / "kbench-machine-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    root = tmpl;
    ::setenv("KESTRAD_MACHINE", root.c_str(), 1);
    km({"init", root.string()});
    km({"disk", "add", "0", "--size", "64M"});
    km({"disk", "mbr", "0", "7:2048:98304"});
    std::string list;
    km({"vol", "list"}, &list);
    volume = list.substr(0, list.find(' '));
    volume.pop_back();  // the device name has no trailing backslash
    storage = std::make_unique<platform::host::LinuxStorage>(
        std::make_shared<platform::host::NtfsReader>(), root);
  }
  ~Machine() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void km(std::vector<std::string> args, std::string* out = nullptr) const {
    // kmachine is found beside this binary's directory: a bench at build/bench/x resolves to
    // build/tools/kmachine.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    args.insert(args.begin(), {(self.parent_path().parent_path() / "tools" / "kmachine").string(),
                               "--machine", root.string()});
    run(args, out);
  }
  // Every handle shares read and write, so a writer and a reader can be open at once; an empty
  // result throws instead of returning null.
  std::unique_ptr<platform::VolumeHandle> open(platform::Access access) const {
    auto v = storage->openVolume(volume, access, platform::Share::ReadWrite, {});
    if (!v) throw std::runtime_error("cannot open " + volume);
    return std::move(*v);
  }
  // Each call reloads the device directory from disk; only `on` sets state 1, so track(false) just
  // reloads.
  void track(bool on) const {
    platform::KvDeviceDir dir(platform::KvDeviceDir::in(root));
    dir.reload();
    if (on) dir.setState(1);
  }

  fs::path root;
  std::string volume;
  std::unique_ptr<platform::host::LinuxStorage> storage;
};

// Built once, on first use by any benchmark, and shared by all of them; its destructor removes the
// root at program exit.
Machine& machine() {
  static Machine m;
  return m;
}

// The agent's monitor while it monitors: a state check and a fetch of up to
// 1,024 records, pass after pass.
class Monitor {
 public:
  // The thread starts in the initializer list, so thread_ must stay declared after stop_ and
  // records_, which loop() reads and writes.
  explicit Monitor(const fs::path& root) : thread_([this, root] { loop(root); }) {}
  ~Monitor() {
    stop_ = true;
    thread_.join();
  }
  std::uint64_t records() const { return records_; }

 private:
  void loop(const fs::path& root) {
    // If the device cannot be opened the thread returns at once and records() stays 0.
    auto h = platform::LinuxChangeDevice(root).open(kv::deviceName);
    if (!h) return;
    // Room for 1,024 records; the byte count a fetch returns divided by the record size gives the
    // records taken.
    std::vector<std::uint8_t> buf(1024 * platform::ChangeRecord::size);
    std::uint8_t state[4];
    while (!stop_) {
      (*h)->control(kv::GetState, nullptr, 0, state, sizeof state);
      auto got = (*h)->control(kv::GetChanges, nullptr, 0, buf.data(), buf.size());
      if (got) records_ += *got / platform::ChangeRecord::size;
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> records_{0};
  std::thread thread_;
};

void BM_RestoreWrites(benchmark::State& state) {
  const bool tracking = state.range(0) != 0;
  Machine& m = machine();
  m.track(tracking);
  auto v = m.open(platform::Access::Write);
  std::unique_ptr<Monitor> monitor;
  // The monitor exists only with tracking on, and is destroyed before track(false) so that its
  // fetches stop first.
  if (tracking) monitor = std::make_unique<Monitor>(m.root);
  std::vector<std::uint8_t> block(blockSize, 0x5A);
  std::uint64_t at = 0;
  for (auto _ : state) {
    // Writes run on sequentially from the handle's position; 8,192 blocks of 4096 bytes fill the
    // 32 MiB span, and the next write seeks back to 0.
    if (at == 0) v->seek(0);
    if (!v->write(block.data(), block.size())) state.SkipWithError("write failed");
    at = (at + blockSize) % span;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blockSize));
  monitor.reset();
  m.track(false);
}
BENCHMARK(BM_RestoreWrites)->ArgName("tracking")->Arg(0)->Arg(1)->UseRealTime();

void BM_RecordWrite(benchmark::State& state) {
  Machine& m = machine();
  m.track(true);
  std::unique_ptr<Monitor> monitor;
  // With 1, a monitor thread fetches concurrently, so each recorded write contends with its
  // fetches.
  if (state.range(0)) monitor = std::make_unique<Monitor>(m.root);
  const std::string name = m.volume;
  std::uint64_t at = 0;
  for (auto _ : state) {
    // Records a write at offset `at` without touching the volume, so only the recording's cost is
    // timed.
    platform::recordVolumeWrite(name, at, blockSize);
    at = (at + blockSize) % span;
  }
  monitor.reset();
  m.track(false);
}
BENCHMARK(BM_RecordWrite)->ArgName("monitor")->Arg(0)->Arg(1)->UseRealTime();

void BM_ReadWithFaultTable(benchmark::State& state) {
  Machine& m = machine();
  // The fault is added before timing starts, so kmachine's own run is not measured.
  if (state.range(0)) m.km({"fault", "add", "*ShadowCopy*", "read", "23"});
  auto v = m.open(platform::Access::Read);
  std::vector<std::uint8_t> block(blockSize);
  std::uint64_t at = 0;
  for (auto _ : state) {
    // Unlike the write benchmark, every read seeks, cycling over the same 32 MiB span.
    v->seek(at);
    if (!v->read(block.data(), block.size())) state.SkipWithError("read failed");
    at = (at + blockSize) % span;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blockSize));
  // Clears the table so benchmarks that run later on the shared machine read without faults.
  m.km({"fault", "clear"});
}
BENCHMARK(BM_ReadWithFaultTable)->ArgName("faults")->Arg(0)->Arg(1);

void BM_EventLogAppend(benchmark::State& state) {
  const fs::path file = machine().root / "eventlog" / "Bench.evt";
  fs::create_directories(file.parent_path());
  // Starting from an empty file makes the history exactly range(0) records long.
  fs::remove(file);
  // The log is pre-filled (0 or 2,000 records) outside the timed loop, so only appends to a log of
  // that length are measured.
  for (std::int64_t i = 0; i < state.range(0); ++i)
    platform::appendEventRecord(file, {0, 1, platform::EventKind::Information, 0, "VSS", {"history"}, 0, 0});
  for (auto _ : state)
    platform::appendEventRecord(file, {0, 2, platform::EventKind::Warning, 0, "kestrad", {"a log line"}, 0, 0});
}
BENCHMARK(BM_EventLogAppend)->ArgName("history")->Arg(0)->Arg(2000);

}  // namespace
