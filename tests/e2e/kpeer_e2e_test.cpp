// kpeer, the command-line backup server, through the real agent on the
// machine of `make run`: images it backs up hold the volume's blocks, an
// incremental image holds the change, a restore writes the image back
// byte for byte, and file restores land under the machine root's drive.
#include "session_fixture.h"

#include "peer/bytes.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kBlock = 4096;
constexpr std::uint64_t kPartitionOffset = 2048 * 512;
const std::string kVolume = "Disk 0 Partition 0";

fs::path kpeerBinary() { return fs::path(e2e::binDir()) / "tests" / "peer" / "kpeer"; }

std::string bytesAt(const fs::path& file, std::uint64_t offset, std::uint64_t count) {
  std::ifstream in(file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string out(count, '\0');
  in.read(&out[0], static_cast<std::streamsize>(count));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

using e2e::writeFile;

// The last line kpeer wrote about itself: why the command failed.
std::string errorLine(const std::string& output) {
  const auto lines = e2e::linesWith(output, "kpeer: ");
  return lines.empty() ? "" : lines.back();
}

// A copy of an image with the files beside it.
fs::path copyImage(const fs::path& image, const std::string& name) {
  const fs::path copy = image.parent_path() / name;
  for (const std::string side : {"", ".info", ".map", ".sums", ".key"})
    fs::copy_file(image.string() + side, copy.string() + side);
  return copy;
}

// Flips the low bit of the byte at `offset` of `file`.
void flipBit(const fs::path& file, std::uint64_t offset) {
  std::fstream image(file, std::ios::in | std::ios::out | std::ios::binary);
  image.seekg(static_cast<std::streamoff>(offset));
  const char byte = static_cast<char>(image.get() ^ 1);
  image.seekp(static_cast<std::streamoff>(offset));
  image.put(byte);
}

// The in-use blocks of an image, from its map.
std::vector<std::uint64_t> usedBlocks(const fs::path& image) {
  const std::string map = e2e::readFile(image.string() + ".map");
  const std::uint64_t count = fs::file_size(image) / kBlock;
  std::vector<std::uint64_t> out;
  for (std::uint64_t n = 0; n < count && n / 8 < map.size(); ++n)
    if (static_cast<unsigned char>(map[n / 8]) >> (n % 8) & 1) out.push_back(n);
  return out;
}

// An image's files as they stand: the side files' bytes, and the image's
// inode, size and change time (an image replaced or written differs).
std::map<std::string, std::string> imageState(const fs::path& image) {
  std::map<std::string, std::string> out;
  for (const std::string side : {".info", ".map", ".sums", ".key"}) out[side] = e2e::readFile(image.string() + side);
  struct stat st = {};
  ::stat(image.c_str(), &st);
  out[""] = std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_ctim.tv_sec) +
            "." + std::to_string(st.st_ctim.tv_nsec);
  return out;
}

// The names in a directory.
std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The names of an image's files.
std::set<std::string> imageNames(const std::string& image) {
  return {image, image + ".info", image + ".map", image + ".sums", image + ".key"};
}

// The temporary files of backups to `image` (IMAGE.part.PID...) that are there.
std::vector<std::string> partFiles(const fs::path& image) {
  std::vector<std::string> out;
  const std::string prefix = image.filename().string() + ".part";
  for (const auto& name : namesIn(image.parent_path()))
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  return out;
}

// The names of an image's files and of the lock file kept beside them.
std::set<std::string> withLock(std::set<std::string> names) {
  const std::string image = *names.begin();
  names.insert(image + ".lock");
  return names;
}

// An image's files as they stand, but for change times (keeping the old
// files aside links them): the side files' bytes, the image's inode, size
// and modification time.
std::map<std::string, std::string> imageContent(const fs::path& image) {
  auto out = imageState(image);
  struct stat st = {};
  ::stat(image.c_str(), &st);
  out[""] = std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) +
            "." + std::to_string(st.st_mtim.tv_nsec);
  return out;
}

std::uint64_t pages(std::uint64_t bytes) { return (bytes + 4095) / 4096 * 4096; }

// A small tmpfs of the test's own, in a mount namespace of the test
// process's own (nothing shows outside it); unmounted at the end.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir);
    mounted_ = ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount("none", dir.c_str(), "tmpfs", 0, "size=1g") == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Leaves `free` bytes (whole pages) beside what is there.
  bool shrinkTo(std::uint64_t free) const {
    struct statvfs s = {};
    if (::statvfs(dir_.c_str(), &s) != 0) return false;
    const std::uint64_t size = (std::uint64_t{s.f_blocks} - s.f_bfree) * s.f_frsize + pages(free);
    return ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT, ("size=" + std::to_string(size)).c_str()) == 0;
  }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

// The bytes a file takes on its file system.
std::uint64_t allocated(const fs::path& file) {
  struct stat st = {};
  ::stat(file.c_str(), &st);
  return std::uint64_t(st.st_blocks) * 512;
}

// Relays one connection from a port of its own on 127.0.0.1 to `to`, the
// bytes towards `to` at about `rate` bytes a second, through a small
// receive buffer. Once cut, it passes and reads nothing either way, as a
// network that has gone, and closes nothing.
class PacingProxy {
 public:
  PacingProxy(std::uint16_t to, std::size_t rate) : rate_(rate) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 8192;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 1);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, to] {
      client_ = ::accept(listener_, nullptr, nullptr);
      if (client_ < 0) return;
      agent_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in b = {};
      b.sin_family = AF_INET;
      b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      b.sin_port = htons(to);
      if (::connect(agent_, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) return;
      std::thread back([this] { relay(agent_, client_, 0); });
      relay(client_, agent_, rate_);
      back.join();
    });
  }
  ~PacingProxy() {
    closing_ = true;
    for (const int fd : {listener_, client_.load(), agent_.load()})
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
    for (const int fd : {listener_, client_.load(), agent_.load()})
      if (fd >= 0) ::close(fd);
  }
  std::uint16_t port() const { return port_; }
  void cut() { cut_ = true; }

 private:
  void relay(int from, int to, std::size_t rate) {
    char bytes[4096];
    for (;;) {
      const ssize_t n = ::recv(from, bytes, sizeof bytes, 0);
      if (n <= 0) break;
      while (cut_ && !closing_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (cut_) return;
      if (::send(to, bytes, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      if (rate) std::this_thread::sleep_for(std::chrono::microseconds(n * 1000000 / static_cast<ssize_t>(rate)));
    }
    ::shutdown(to, SHUT_WR);
  }

  std::size_t rate_;
  std::atomic<bool> cut_{false}, closing_{false};
  int listener_ = -1;
  std::atomic<int> client_{-1}, agent_{-1};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

class KpeerE2e : public e2e::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    if (IsSkipped()) return;
    buildDefaultMachine();
    std::filesystem::create_directories(serverAllowDir());
    std::filesystem::create_directories(backupAllowDir());
    const auto key = kpeer({"pubkey"});
    ASSERT_EQ(key.status, 0) << key.output;
    writeFile(serverAllowDir() / "kpeer", key.output);
    start();
  }

  fs::path disk(int n) const { return machine->root() / "disks" / (std::to_string(n) + ".img"); }

  // kpeer on this machine's agent with the test's own key file.
  std::vector<std::string> kpeerCommand(std::vector<std::string> args, const std::string& keyFile = "server.pem") const {
    args.insert(args.begin(), {kpeerBinary().string(), "--port", std::to_string(machine->localPort()), "--key",
                               (machine->dir() / keyFile).string()});
    return args;
  }
  e2e::Outcome kpeer(std::vector<std::string> args, const std::string& keyFile = "server.pem") const {
    return machine->run(kpeerCommand(std::move(args), keyFile), machine->dir());
  }
  void kpeerOk(const std::vector<std::string>& args) const {
    const auto o = kpeer(args);
    ASSERT_EQ(o.status, 0) << o.output;
  }
  fs::path file(const std::string& name) const { return machine->dir() / name; }
  // kpeer run by `script`, a shell command in which "$@" is kpeer and its
  // arguments.
  e2e::Outcome kpeerIn(const std::string& script, std::vector<std::string> args,
                       std::chrono::milliseconds limit = std::chrono::seconds(120)) const {
    auto argv = kpeerCommand(std::move(args));
    argv.insert(argv.begin(), {"/bin/sh", "-c", script, "sh"});
    return machine->run(argv, machine->dir(), limit);
  }
  // kpeer with the variables `env` ("NAME=VALUE") set.
  std::vector<std::string> kpeerWith(const std::vector<std::string>& env, std::vector<std::string> args) const {
    auto command = kpeerCommand(std::move(args));
    command.insert(command.begin(), env.begin(), env.end());
    command.insert(command.begin(), "/usr/bin/env");
    return command;
  }
  // A backup of C: to `image` killed once `renames` renames of its
  // replacement are done (KPEER_KILL_RENAME), with the variables `env`.
  void killedBackup(const fs::path& image, int renames, std::vector<std::string> env = {}) const {
    env.push_back("KPEER_KILL_RENAME=" + std::to_string(renames));
    auto killed = machine->start(kpeerWith(env, {"backup", kVolume, "-o", image.string()}), machine->dir());
    EXPECT_EQ(killed.wait(std::chrono::seconds(60)), -1) << killed.output();
    ASSERT_EQ(killed.endingSignal(), SIGKILL) << killed.output();
  }
  // Writes anew a block of C: in use in its image `image`, so that the
  // next image differs.
  void changeVolume(const fs::path& image) {
    writeFile(file("patch.bin"), std::string(kBlock, static_cast<char>('a' + changes_++ % 26)));
    kmachine({"kv", "write", "C:\\", std::to_string(usedBlocks(image).at(40) * kBlock), file("patch.bin").string()});
  }

 private:
  int changes_ = 0;
};

TEST_F(KpeerE2e, BackupIncrementalAndRestoreRoundTrip) {
  const fs::path full = file("full.img"), incremental = file("inc.img");
  kpeerOk({"backup", kVolume, "-o", full.string(), "--compress", "--encrypt"});
  ASSERT_EQ(kpeer({"verify", full.string()}).status, 0);

  // Every in-use block of the image is the volume's block.
  const auto used = usedBlocks(full);
  ASSERT_GT(used.size(), 512u);
  for (const auto n : used)
    ASSERT_EQ(bytesAt(full, n * kBlock, kBlock), bytesAt(disk(0), kPartitionOffset + n * kBlock, kBlock)) << n;

  // Change the first block of numbers.txt ("1\n2\n3\n..." from seq).
  std::ostringstream numbers;
  for (int i = 1; numbers.tellp() < static_cast<std::streamoff>(kBlock); ++i) numbers << i << "\n";
  const std::string first = numbers.str().substr(0, kBlock);
  std::uint64_t changed = 0;
  for (const auto n : used)
    if (bytesAt(full, n * kBlock, kBlock) == first) changed = n;
  ASSERT_NE(changed, 0u);
  const std::string patch(kBlock, 'k');
  writeFile(file("patch.bin"), patch);
  kmachine({"kv", "write", "C:\\", std::to_string(changed * kBlock), file("patch.bin").string()});

  const auto inc = kpeer({"backup", kVolume, "--output=" + incremental.string(), "--base", full.string()});
  ASSERT_EQ(inc.status, 0) << inc.output;
  EXPECT_NE(inc.output.find("backup: sent 1 blocks"), std::string::npos) << inc.output;
  EXPECT_EQ(bytesAt(incremental, changed * kBlock, kBlock), patch);
  for (const auto n : usedBlocks(incremental)) {
    if (n == changed) continue;
    ASSERT_EQ(bytesAt(incremental, n * kBlock, kBlock), bytesAt(full, n * kBlock, kBlock)) << n;
  }
  ASSERT_EQ(kpeer({"verify", incremental.string()}).status, 0);

  kmachine({"disk", "add", "1", "--size", "300M"});
  kmachine({"disk", "mbr", "1", "7:2048:524288"});
  // Encoded while sent, and encoded into a spool before the request.
  kmachine({"disk", "add", "2", "--size", "300M"});
  kmachine({"disk", "mbr", "2", "7:2048:524288"});
  kpeerOk({"restore", incremental.string(), "Disk 1 Partition 0", "--compress", "--encrypt"});
  kpeerOk({"restore", incremental.string(), "Disk 2 Partition 0", "--compress", "--encrypt", "--encode-first"});
  const auto size = fs::file_size(incremental);
  for (const int n : {1, 2}) EXPECT_TRUE(bytesAt(disk(n), kPartitionOffset, size) == bytesAt(incremental, 0, size)) << n;
  for (const auto& entry : fs::directory_iterator(machine->dir()))
    EXPECT_EQ(entry.path().filename().string().find(".spool"), std::string::npos) << entry.path();

  // A block that no longer matches its digest fails the check.
  {
    std::fstream image(incremental, std::ios::in | std::ios::out | std::ios::binary);
    image.seekp(static_cast<std::streamoff>(used.back() * kBlock));
    image.put('\x5a');
  }
  const auto bad = kpeer({"verify", incremental.string()});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.output.find("block " + std::to_string(used.back()) + ": digest differs"), std::string::npos)
      << bad.output;
}

TEST_F(KpeerE2e, ListShowsTheDiskAndCAndRefusesAStranger) {
  const auto list = kpeer({"list"});
  ASSERT_EQ(list.status, 0) << list.output;
  EXPECT_NE(list.output.find("\nDisk 0 "), std::string::npos) << list.output;
  EXPECT_EQ(e2e::linesWith(list.output, "  Disk 0 Partition 0").size(), 1u) << list.output;
  EXPECT_NE(list.output.find("NTFS    256 MiB     C:\\"), std::string::npos) << list.output;

  const auto stranger = kpeer({"list"}, "stranger.pem");
  EXPECT_EQ(stranger.status, 1);
  EXPECT_NE(stranger.output.find("refused this server's key"), std::string::npos) << stranger.output;
}

TEST_F(KpeerE2e, FilesRestoreLandsUnderTheDrive) {
  const fs::path source = file("files");
  fs::create_directories(source / "docs");
  writeFile(source / "hello.txt", "hello\n");
  writeFile(source / "docs" / "notes.bin", std::string(3 << 20, 'n') + "end");
  const auto o = kpeer({"files-restore", source.string(), "C:\\restored"});
  ASSERT_EQ(o.status, 0) << o.output;
  EXPECT_NE(o.output.find("files-restore: 3 restored, 0 failed"), std::string::npos) << o.output;
  const fs::path landed = machine->root() / "drives" / "C" / "restored";
  EXPECT_EQ(e2e::readFile(landed / "hello.txt"), "hello\n");
  EXPECT_EQ(e2e::readFile(landed / "docs" / "notes.bin"), std::string(3 << 20, 'n') + "end");
}

// The README's way to single files of a backup: the ntfs-3g tools read the
// image, and files-restore puts what they took out on the machine.
TEST_F(KpeerE2e, AFileTakenOutOfABackupByTheNtfsToolsIsRestored) {
  const fs::path image = file("c-full.img"), taken = file("from-backup");
  kpeerOk({"backup", kVolume, "-o", image.string(), "--compress", "--encrypt"});
  fs::create_directories(taken);
  const auto cat = machine->run(
      {"/bin/sh", "-c", "ntfscat \"$1\" /numbers.txt > \"$2\"", "sh", image.string(), (taken / "numbers.txt").string()});
  ASSERT_EQ(cat.status, 0) << cat.output;
  const std::string numbers = e2e::readFile(taken / "numbers.txt");
  EXPECT_EQ(numbers.rfind("1\n2\n3\n", 0), 0u);
  kpeerOk({"files-restore", taken.string(), "C:\\from-backup"});
  EXPECT_EQ(e2e::readFile(machine->root() / "drives" / "C" / "from-backup" / "numbers.txt"), numbers);
}

TEST_F(KpeerE2e, FilesRestoreRefusesBackslashNamesCountsWhatItSkipsAndStaysOnTheDrive) {
  const fs::path source = file("files");
  fs::create_directories(source / "dir\\name");
  writeFile(source / "fine.txt", "fine\n");
  writeFile(source / "a\\b.txt", "would be a folder\n");
  writeFile(source / "dir\\name" / "inner.txt", "inner\n");
  fs::create_symlink("fine.txt", source / "link.txt");
  ASSERT_EQ(::mkfifo((source / "fifo").c_str(), 0600), 0);
  const auto o = kpeer({"files-restore", source.string(), "C:\\restored"});
  EXPECT_EQ(o.status, 1) << o.output;
  EXPECT_NE(o.output.find("files-restore: 1 restored, 3 failed, 2 skipped"), std::string::npos) << o.output;
  EXPECT_EQ(e2e::linesWith(o.output, "kpeer: refusing ").size(), 3u) << o.output;
  EXPECT_NE(o.output.find("kpeer: refusing " + (source / "a\\b.txt").string() + ": a backslash in a name"),
            std::string::npos)
      << o.output;
  const fs::path landed = machine->root() / "drives" / "C" / "restored";
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(landed)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"fine.txt"});

  // A destination through a link in the drive is refused before anything is created.
  const fs::path outside = file("outside");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, machine->root() / "drives" / "C" / "escape");
  const auto escape = kpeer({"files-restore", source.string(), "C:\\escape\\x"});
  EXPECT_EQ(escape.status, 1) << escape.output;
  EXPECT_NE(escape.output.find("Refused destination path (C:\\escape\\x): it passes through a symbolic link"),
            std::string::npos)
      << escape.output;
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(KpeerE2e, CommandLineConventions) {
  for (const std::string command : {"backup", "restore", "verify", "list", "partitions-backup", "partitions-restore",
                                    "files-restore", "keys", "allow", "echo", "info", "pubkey", "status", "handshake"}) {
    const auto help = kpeer({command, "--help"});
    EXPECT_EQ(help.status, 0) << command;
    EXPECT_EQ(help.output.rfind("usage: kpeer " + command, 0), 0u) << help.output;
  }
  EXPECT_EQ(kpeer({"--help"}).status, 0);

  struct Bad {
    std::vector<std::string> args;
    std::string named;
  };
  for (const Bad& b : {Bad{{"frob"}, "'frob'"}, Bad{{"backup", kVolume, "-o", "x", "--frob"}, "--frob"},
                       Bad{{"backup", kVolume}, "-o IMAGE is required"}, Bad{{"restore", "x"}, "missing arguments"},
                       Bad{{"list", "--port=0"}, "--port"}, Bad{{"backup", kVolume, "-o", "x", "--level=10"}, "--level"},
                       Bad{{"backup", kVolume, "-o", "x", "--checksum"}, "--checksum needs --base"},
                       Bad{{"info"}, "info: missing arguments"}}) {
    const auto o = kpeer(b.args);
    EXPECT_EQ(o.status, 2) << o.output;
    EXPECT_NE(o.output.find(b.named), std::string::npos) << o.output;
  }
  // A request the agent fails: exit status 1 with its reason.
  const auto missing = kpeer({"backup", "Disk 7 Partition 0", "-o", file("none.img").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.output.find("unknown device 'Disk 7 Partition 0'"), std::string::npos) << missing.output;
  EXPECT_FALSE(fs::exists(file("none.img")));
  EXPECT_TRUE(partFiles(file("none.img")).empty());
}

// kpeer restore checks the image as verify does and the target's size from
// the agent's list; an image or a target that fails leaves the target as it
// was, and the agent never hears of the restore. A target that is mounted,
// or the image's own volume, is refused alike until --force is given.
TEST_F(KpeerE2e, RestoreRefusesADamagedImageOrASmallOrLiveTargetAndSendsNothing) {
  const fs::path full = file("full.img");
  kpeerOk({"backup", kVolume, "-o", full.string()});
  const auto used = usedBlocks(full);
  ASSERT_GT(used.size(), 2u);

  const std::uint64_t flippedBlock = used[used.size() / 2];
  const fs::path flipped = copyImage(full, "flipped.img");
  flipBit(flipped, flippedBlock * kBlock + 7);
  // Cut inside the middle in-use block: the blocks before it are restorable.
  const std::size_t cut = used.size() / 2;
  const fs::path truncated = copyImage(full, "truncated.img");
  fs::resize_file(truncated, used[cut] * kBlock + kBlock / 2);

  kmachine({"disk", "add", "1", "--size", "300M"});
  kmachine({"disk", "mbr", "1", "7:2048:524288"});
  kmachine({"disk", "add", "2", "--size", "64M"});
  kmachine({"disk", "mbr", "2", "7:2048:100000"});
  // A volume that is not mounted, and its own image.
  kmachine({"disk", "add", "3", "--size", "64M"});
  kmachine({"disk", "mbr", "3", "7:2048:100000"});
  kmachine({"vol", "format", "3:0", "ntfs"});
  const fs::path own = file("own.img");
  kpeerOk({"backup", "Disk 3 Partition 0", "-o", own.string()});
  // Changes since the backups, which a restore would undo.
  const std::string changed(kBlock, 'c');
  for (const auto& [n, image] : {std::pair{0, full}, {3, own}}) {
    const auto blocks = usedBlocks(image);
    std::fstream volume(disk(n), std::ios::in | std::ios::out | std::ios::binary);
    volume.seekp(static_cast<std::streamoff>(kPartitionOffset + blocks[blocks.size() / 2] * kBlock));
    volume.write(changed.data(), static_cast<std::streamsize>(changed.size()));
  }
  const std::string force = "; nothing was sent (--force restores onto it all the same)";
  // The volume serial number of the NTFS boot sector, at its byte 0x48.
  std::string serial;
  for (const char c : bytesAt(own, 0x48, 8)) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned char>(c));
    serial = digits + serial;
  }

  struct Case {
    std::string what;
    fs::path image;
    int disk;
    std::string fault;  // the block the check names
    std::string refusal;
  };
  const auto checkFails = [&](const fs::path& image, std::size_t bad) {
    return "restore: image " + image.string() + " fails its check: " + std::to_string(bad) + " of " +
           std::to_string(used.size()) + " blocks";
  };
  const std::string missing = "block " + std::to_string(used[cut]) + ": missing";
  for (const Case& c :
       {Case{"one flipped byte", flipped, 1, "block " + std::to_string(flippedBlock) + ": digest differs",
             checkFails(flipped, 1)},
        Case{"a truncated image", truncated, 1, missing, checkFails(truncated, used.size() - cut)},
        Case{"a small target", full, 2, "",
             "restore: Disk 2 Partition 0 (50000 KiB) is smaller than the image's volume (262140 KiB); "
             "nothing was sent"},
        Case{"the mounted C:", full, 0, "",
             "restore: Disk 0 Partition 0 is mounted as C:\\: a restore would overwrite a volume in use" + force},
        Case{"the image's own volume", own, 3, "",
             "restore: Disk 3 Partition 0 may be the volume " + own.string() +
                 " was backed up from (both NTFS: the image's is NTFS, serial number " + serial +
                 ", and the agent's list gives none for Disk 3 Partition 0): a restore would undo every change "
                 "made to it since" + force},
        Case{"a missing partition", full, 4, "", "restore: the agent lists no partition Disk 4 Partition 0"}}) {
    SCOPED_TRACE(c.what);
    const auto target = [&] {
      std::string bytes;
      for (const auto n : usedBlocks(c.image)) bytes += bytesAt(disk(c.disk), kPartitionOffset + n * kBlock, kBlock);
      return bytes;
    };
    const std::string before = target();
    const std::string device = "Disk " + std::to_string(c.disk) + " Partition 0";
    const auto o = kpeer({"restore", c.image.string(), device, "--compress"});
    EXPECT_EQ(o.status, 1) << o.output;
    EXPECT_NE(errorLine(o.output).find(c.refusal), std::string::npos) << o.output;
    if (!c.fault.empty()) {
      EXPECT_NE(o.output.find(c.fault), std::string::npos) << o.output;
    }
    EXPECT_TRUE(target() == before);
  }
  // With --encode-first the target is refused before any block is encoded.
  const auto early = kpeer({"restore", full.string(), "Disk 2 Partition 0", "--encode-first"});
  EXPECT_EQ(early.status, 1) << early.output;
  EXPECT_NE(errorLine(early.output).find("is smaller than the image's volume"), std::string::npos) << early.output;
  EXPECT_EQ(early.output.find("encoded ahead"), std::string::npos) << early.output;
  EXPECT_EQ(machine->log().find("Restore request accepted"), std::string::npos) << machine->log();
  // kpeer finished the sessions whose restore it refused after the list.
  EXPECT_TRUE(e2e::linesWith(machine->log(), " ERROR ").empty()) << machine->log();

  // Forced, each restore puts the image back.
  for (const auto& [n, image] : {std::pair{0, full}, {3, own}}) {
    SCOPED_TRACE(n);
    kpeerOk({"restore", image.string(), "Disk " + std::to_string(n) + " Partition 0", "--force"});
    for (const auto block : usedBlocks(image))
      ASSERT_TRUE(bytesAt(disk(n), kPartitionOffset + block * kBlock, kBlock) == bytesAt(image, block * kBlock, kBlock))
          << block;
  }

  const auto verify = kpeer({"verify", truncated.string()});
  EXPECT_EQ(verify.status, 1);
  EXPECT_NE(verify.output.find(missing), std::string::npos) << verify.output;
}

// A refusal is one line that names its cause in the operator's words:
// no protocol code, no source location of the agent's.
TEST_F(KpeerE2e, RefusalsAreOneLineNamingTheirCause) {
  kpeerOk({"list"});  // the agent's first-use key lines come and go here
  kmachine({"disk", "add", "1", "--size", "100M"});
  kmachine({"disk", "mbr", "1", "7:2048:100000"});
  writeFile(file("garbage.pem"), "garbage\n");
  const fs::path dirHome = file("dir-home"), readOnlyHome = file("read-only-home");
  fs::create_directories(dirHome / ".kpeer" / "server.pem");
  fs::create_directories(readOnlyHome);
  fs::permissions(readOnlyHome, fs::perms::owner_read | fs::perms::owner_exec);
  const std::string port = std::to_string(machine->localPort());
  const std::string idle = std::to_string(e2e::freePort());
  // kpeer with HOME at `home` and no --key, as root without the
  // capabilities that let it write anywhere.
  const auto withHome = [&](const fs::path& home) {
    return std::vector<std::string>{"/usr/bin/setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--",
                                    "/usr/bin/env", "HOME=" + home.string(), kpeerBinary().string(), "--port", port,
                                    "list"};
  };
  struct Case {
    std::string what;
    std::vector<std::string> argv;
    std::string cause;
  };
  for (const Case& c : {
           Case{"a missing directory", kpeerCommand({"backup", kVolume, "-o", "nodir/x.img"}),
                "backup: the directory nodir of nodir/x.img does not exist"},
           Case{"the status port for a request", kpeerCommand({"--port", "1159", "list"}),
                "port 1159 is the agent's status port ('kpeer status' reads it)"},
           Case{"the request port for the status", kpeerCommand({"status"}),
                "port " + port + " is not the agent's status port"},
           Case{"a port no agent listens on", kpeerCommand({"--port", idle, "list"}),
                "cannot connect to 127.0.0.1:" + idle + ": Connection refused (check that the agent runs there and "
                "listens on port " + idle + ")"},
           Case{"an item the agent refuses", kpeerCommand({"info", "7=x"}),
                "the agent ended the request with an error: Uknown server info code (0x7)"},
           Case{"a missing partition-table file", kpeerCommand({"partitions-restore", "nope.bin", "Disk 0"}),
                "cannot read nope.bin: No such file or directory"},
           Case{"a key file without a key", kpeerCommand({"list"}, "garbage.pem"),
                "the key file " + file("garbage.pem").string() + " holds no RSA private key"},
           Case{"a directory server.pem", withHome(dirHome),
                "cannot read " + (dirHome / ".kpeer" / "server.pem").string() + ": it is a directory"},
           Case{"an unwritable HOME", withHome(readOnlyHome),
                "cannot make the key directory " + (readOnlyHome / ".kpeer").string() + ": Permission denied"},
           Case{"a drive letter", kpeerCommand({"backup", "C:", "-o", "c.img"}),
                "unknown device 'C:': the agent has no volume of that name ('kpeer list' shows its devices)"},
           Case{"a disk for a volume", kpeerCommand({"backup", "Disk 0", "-o", "c.img"}),
                "unknown device 'Disk 0': the agent has no volume of that name ('kpeer list' shows its devices)"},
           Case{"a partition without NTFS", kpeerCommand({"backup", "Disk 1 Partition 0", "-o", "c.img"}),
                "Disk 1 Partition 0 is not an NTFS volume"},
       }) {
    SCOPED_TRACE(c.what);
    const auto o = machine->run(c.argv, machine->dir());
    EXPECT_EQ(o.status, 1) << o.output;
    EXPECT_EQ(o.output.rfind("kpeer: ", 0), 0u) << o.output;
    EXPECT_EQ(o.output.find('\n'), o.output.size() - 1) << o.output;
    EXPECT_NE(o.output.find(c.cause), std::string::npos) << o.output;
    EXPECT_EQ(o.output.find("PROT_"), std::string::npos) << o.output;
    EXPECT_FALSE(std::regex_search(o.output, std::regex(":[0-9]+\\)"))) << o.output;
  }

  // The agent's own failure before it took kpeer's key reaches kpeer as a
  // bare error: kpeer says where the reason is.
  const fs::path rsaKey = machine->programDir() / "config" / "rsa.key";
  fs::rename(rsaKey, file("rsa.key.kept"));
  fs::create_symlink("/nonexistent", rsaKey);
  const auto o = machine->run(kpeerCommand({"list"}), machine->dir());
  fs::remove(rsaKey);
  fs::rename(file("rsa.key.kept"), rsaKey);
  EXPECT_EQ(o.status, 1) << o.output;
  EXPECT_EQ(o.output, "kpeer: the agent ended the handshake on an error of its own before it took this server's "
                      "key; the agent's log (kestrad.log) says why\n");
}

// Failures that kpeer used to report by their symptom name their cause, and
// an interrupted backup leaves no IMAGE.part behind.
TEST_F(KpeerE2e, FailuresNameTheirCause) {
  // The image of a volume larger than C:.
  kmachine({"disk", "add", "1", "--size", "400M"});
  kmachine({"disk", "mbr", "1", "7:2048:700000"});
  kmachine({"vol", "format", "1:0", "ntfs"});
  const fs::path larger = file("larger.img");
  kpeerOk({"backup", "Disk 1 Partition 0", "-o", larger.string()});
  // A volume whose clusters the agent does not back up.
  kmachine({"disk", "add", "2", "--size", "100M"});
  kmachine({"disk", "mbr", "2", "7:2048:100000"});
  kmachine({"vol", "format", "2:0", "ntfs", "--cluster", "65536"});
  // A partition table far more than the socket buffers hold: the agent that
  // fails before the first sector closes while kpeer still sends.
  peer::Writer table;
  constexpr std::uint32_t kSectors = 32768;
  table.u32(0x4B505431).u32(512).u32(kSectors);
  for (std::uint32_t i = 0; i < kSectors; ++i) table.u64(i * 512ull).raw(std::string(512, 's'));
  writeFile(file("table.kpt"), table.bytes());

  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string line;
  };
  const fs::path image = file("new.img");
  for (const Case& c :
       {Case{"a base of another volume (its block sums go past C:'s bitmap)",
             {"backup", kVolume, "-o", image.string(), "--base", larger.string(), "--checksum"},
             "kpeer: the base image is of another volume: its "},
        Case{"a backup the agent fails", {"backup", "Disk 2 Partition 0", "-o", image.string()},
             "kpeer: the agent ended the request with an error: Error while reading blocks from disk: "
             "Block size too large"},
        Case{"a partition table for a disk the agent does not have",
             {"partitions-restore", file("table.kpt").string(), "Disk 7"},
             "kpeer: the agent ended the request with an error: unknown device 'Disk 7'"}}) {
    SCOPED_TRACE(c.what);
    const auto o = kpeer(c.args);
    EXPECT_EQ(o.status, 1) << o.output;
    EXPECT_EQ(errorLine(o.output).rfind(c.line, 0), 0u) << o.output;
    EXPECT_TRUE(partFiles(image).empty());
  }

  // SIGINT while the agent takes the snapshot.
  kmachine({"vss", "fault", "DoSnapshotSet", "delay", "60s"});
  const auto requests = [&] { return e2e::linesWith(machine->log(), "Accepting new backup request").size(); };
  const auto earlier = requests();
  auto backup = machine->start(kpeerCommand({"backup", kVolume, "-o", image.string()}), machine->dir());
  ASSERT_TRUE(e2e::waitUntil([&] { return requests() > earlier; })) << backup.output();
  ASSERT_FALSE(partFiles(image).empty());
  backup.signal(SIGINT);
  EXPECT_EQ(backup.wait(std::chrono::seconds(20)), -1);
  EXPECT_FALSE(backup.running());
  EXPECT_TRUE(partFiles(image).empty()) << backup.output();
  EXPECT_EQ(errorLine(backup.output()), "kpeer: backup interrupted: " + image.string() + " is as it was")
      << backup.output();
}

// A backup or a restore that the agent, the network or kpeer's own disk
// ends early: kpeer's last line says, after the cause, what stands (the
// older image as it was, the target partly written).
TEST_F(KpeerE2e, AnEarlyEndSaysWhatStands) {
  const fs::path image = file("c.img");
  kpeerOk({"backup", kVolume, "-o", image.string()});
  const auto before = imageState(image);
  const std::string asItWas = "; " + image.string() + " is as it was";
  const auto logged = [&](const std::string& line) { return e2e::linesWith(machine->log(), line).size(); };
  // A backup started, once the agent has taken its request.
  const auto backupTaken = [&](std::vector<std::string> args) {
    const auto earlier = logged("Accepting new backup request");
    args.insert(args.end(), {"backup", kVolume, "-o", image.string()});
    auto run = machine->start(kpeerCommand(args), machine->dir());
    EXPECT_TRUE(e2e::waitUntil([&] { return logged("Accepting new backup request") > earlier || !run.running(); }));
    EXPECT_TRUE(run.running()) << run.output();
    return run;
  };
  const auto asBefore = [&](e2e::Background& run, const std::string& cause) {
    EXPECT_EQ(run.wait(), 1) << run.output();
    EXPECT_EQ(errorLine(run.output()), "kpeer: " + cause + asItWas) << run.output();
    EXPECT_TRUE(imageState(image) == before);
    EXPECT_TRUE(partFiles(image).empty());
  };
  {
    SCOPED_TRACE("the network cut while the agent takes the snapshot");
    kmachine({"vss", "fault", "DoSnapshotSet", "delay", "1s"});
    PacingProxy proxy(machine->localPort(), 0);
    auto run = backupTaken({"--port", std::to_string(proxy.port()), "--timeout", "3"});
    proxy.cut();
    asBefore(run, "nothing received from the agent within 3000 ms");
  }
  {
    SCOPED_TRACE("the agent killed while it takes the snapshot");
    kmachine({"vss", "fault", "DoSnapshotSet", "delay", "60s"});
    auto run = backupTaken({});
    agent->signal(SIGKILL);
    asBefore(run, "the agent closed the connection (0 of 4 bytes received)");
  }
  kmachine({"vss", "fault", "clear"});
  EXPECT_EQ(kpeer({"verify", image.string()}).status, 0);
  const auto restart = [&] {
    agent.reset();
    start();
  };
  restart();

  // Restores of an image large enough to be under way when the agent is
  // killed or stopped, or the network cut.
  kmachine({"disk", "add", "1", "--size", "300M"});
  kmachine({"disk", "mbr", "1", "7:2048:524288"});
  kmachine({"disk", "add", "2", "--size", "100M"});
  kmachine({"disk", "mbr", "2", "7:2048:200000"});
  kmachine({"vol", "format", "2:0", "ntfs"});
  writeFile(file("data.bin"), e2e::randomBytes(48 << 20, 7));
  kmachine({"vol", "put", "2:0", file("data.bin").string(), "\\data.bin"});
  const fs::path data = file("data.img");
  kpeerOk({"backup", "Disk 2 Partition 0", "-o", data.string()});
  const std::string partly = "; Disk 1 Partition 0 is partly written and must be restored again before use";
  struct Case {
    std::string what;
    int signal;  // to the agent; 0: the network is cut
    std::string cause;
  };
  for (const Case& c : {Case{"the agent killed", SIGKILL, "kpeer: "},
                        Case{"the agent stopped", SIGTERM, "kpeer: the agent ended the request with an error: "},
                        Case{"the network cut", 0, "kpeer: the agent took no bytes within 10000 ms"}}) {
    SCOPED_TRACE(c.what);
    std::optional<PacingProxy> proxy;
    std::vector<std::string> args = {"restore", data.string(), "Disk 1 Partition 0"};
    if (!c.signal) {
      proxy.emplace(machine->localPort(), 0);
      args.insert(args.begin(), {"--port", std::to_string(proxy->port()), "--timeout", "10"});
    }
    const auto earlier = logged("Starting restore.");
    auto command = kpeerCommand(args);
    command.insert(command.begin(), {"/usr/bin/env", "KPEER_PROGRESS_MS=50"});
    auto run = machine->start(command, machine->dir());
    // The network is cut once blocks are on their way ("restore: N/M blocks").
    const auto sending = [&] {
      for (const auto& l : e2e::linesWith(run.output(), "restore: "))
        if (l.size() > 9 && std::isdigit(static_cast<unsigned char>(l[9]))) return true;
      return false;
    };
    const auto under = [&] { return c.signal ? logged("Starting restore.") > earlier : sending(); };
    ASSERT_TRUE(e2e::waitUntil([&] { return under() || !run.running(); }));
    ASSERT_TRUE(run.running()) << run.output();
    if (c.signal) agent->signal(c.signal);
    else proxy->cut();
    EXPECT_EQ(run.wait(), 1) << run.output();
    const std::string line = errorLine(run.output());
    EXPECT_EQ(line.rfind(c.cause, 0), 0u) << run.output();
    EXPECT_GT(line.size(), partly.size()) << run.output();
    EXPECT_EQ(line.substr(line.size() - std::min(line.size(), partly.size())), partly) << run.output();
    if (c.signal) agent->wait();
    restart();
  }
}

// partitions-restore writes a table that reaches beyond the end of the disk
// (a larger disk's) only when forced; before that the disk is as it was.
TEST_F(KpeerE2e, PartitionsRestoreRefusesATableBeyondTheDiskUntilForced) {
  kmachine({"disk", "add", "1", "--size", "300M"});
  kmachine({"disk", "mbr", "1", "7:2048:524288"});
  kmachine({"disk", "add", "2", "--size", "100M"});
  kmachine({"disk", "add", "3", "--size", "300M"});
  const fs::path table = file("table.kpt");
  kpeerOk({"partitions-backup", "Disk 1", "-o", table.string()});
  const auto head = [&](int n) { return bytesAt(disk(n), 0, 2048 * 512); };
  const std::string blank = head(2);

  const auto refused = kpeer({"partitions-restore", table.string(), "Disk 2"});
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_EQ(errorLine(refused.output), "kpeer: partitions-restore: the table in " + table.string() +
                                           " reaches 263168 KiB into its disk, beyond the end of Disk 2 (102400 KiB); "
                                           "nothing was written (--force writes it all the same)")
      << refused.output;
  EXPECT_TRUE(head(2) == blank);
  EXPECT_EQ(machine->log().find("Starting partition table restore"), std::string::npos) << machine->log();

  // Onto a disk it fits it goes without --force; forced, onto the small one.
  for (const auto& [n, args] : {std::pair{3, std::vector<std::string>{}}, {2, {"--force"}}}) {
    std::vector<std::string> command = {"partitions-restore", table.string(), "Disk " + std::to_string(n)};
    command.insert(command.end(), args.begin(), args.end());
    const auto o = kpeer(command);
    EXPECT_EQ(o.status, 0) << o.output;
    EXPECT_NE(o.output.find("2048 sectors written"), std::string::npos) << o.output;
    EXPECT_TRUE(head(n) == head(1)) << n;
  }
}

// Every file of a directory as it stands: a link by where it points, a
// small file by its bytes, a large one (an image) by its inode, size and
// modification time.
std::map<std::string, std::string> filesOf(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().lexically_relative(dir).string();
    struct stat st = {};
    ::lstat(e.path().c_str(), &st);
    if (S_ISLNK(st.st_mode)) out[name] = "-> " + fs::read_symlink(e.path()).string();
    else if (S_ISDIR(st.st_mode)) out[name] = "(directory)";
    else if (st.st_size < (1 << 20)) out[name] = e2e::readFile(e.path());
    else
      out[name] = std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
                  std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  }
  return out;
}

// partitions-backup -o and keys -o write over nothing they cannot show is
// a file of their own kind, through no link, and whole or not at all.
TEST_F(KpeerE2e, PartitionsBackupAndKeysWriteOverNothingTheyDidNotMake) {
  const fs::path dir = file("out");
  fs::create_directories(dir / "kd");
  const std::string image = (dir / "c.img").string();
  kpeerOk({"backup", kVolume, "-o", image});
  writeFile(dir / "precious.txt", "precious\n");
  fs::create_symlink("precious.txt", dir / "link.kpt");
  writeFile(dir / "kd" / "rsa.key", "the operator's own key\n");
  fs::create_directories(dir / "kl");
  fs::create_symlink("../precious.txt", dir / "kl" / "backup.key");
  // An image moved away without its side files.
  const std::string moved = (dir / "moved.img").string();
  kpeerOk({"backup", kVolume, "-o", moved});
  fs::create_directories(dir / "elsewhere");
  fs::rename(moved, dir / "elsewhere" / "moved.img");
  const auto before = filesOf(dir);

  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string refusal;
  };
  const std::string none = "; nothing was written";
  for (const Case& c : {
           Case{"an image", {"partitions-backup", "Disk 0", "-o", image}, image + " is a kpeer image"},
           Case{"a side file", {"partitions-backup", "Disk 0", "-o", image + ".sums"},
                image + ".sums belongs to the image " + image},
           Case{"a link", {"partitions-backup", "Disk 0", "-o", (dir / "link.kpt").string()},
                (dir / "link.kpt").string() + " is a symbolic link, and kpeer writes through none"},
           Case{"another file", {"partitions-backup", "Disk 0", "-o", (dir / "precious.txt").string()},
                (dir / "precious.txt").string() +
                    " is there and is no partition-table file of 'kpeer partitions-backup'"},
           Case{"an existing key", {"keys", "-o", (dir / "kd").string()},
                (dir / "kd" / "rsa.key").string() + " is there and may be a key kpeer did not write"},
           Case{"a key name that is a link", {"keys", "-o", (dir / "kl").string()},
                (dir / "kl" / "backup.key").string() + " is a symbolic link"},
           Case{"the name of an image moved away from its side files",
                {"partitions-backup", "Disk 0", "-o", moved},
                moved + " is not there, but side files of an image of that name are (" + moved + ".info, " + moved +
                    ".map, " + moved + ".sums, " + moved + ".key)"},
       }) {
    SCOPED_TRACE(c.what);
    const auto o = kpeer(c.args);
    EXPECT_EQ(o.status, 2) << o.output;
    EXPECT_NE(errorLine(o.output).find(c.refusal), std::string::npos) << o.output;
    EXPECT_NE(errorLine(o.output).find(none), std::string::npos) << o.output;
    EXPECT_TRUE(filesOf(dir) == before);
  }
  EXPECT_EQ(kpeer({"verify", image}).status, 0);

  // A table of its own it replaces, and new keys it writes, each through a
  // temporary that is gone once the file is in place.
  const fs::path table = dir / "disk0.kpt";
  writeFile(table, "");
  EXPECT_EQ(kpeer({"partitions-backup", "Disk 0", "-o", table.string()}).status, 2);
  fs::remove(table);
  kpeerOk({"partitions-backup", "Disk 0", "-o", table.string()});
  const std::string saved = e2e::readFile(table);
  kmachine({"disk", "add", "1", "--size", "16M"});
  kmachine({"disk", "mbr", "1", "7:2048:8192"});
  kpeerOk({"partitions-backup", "Disk 1", "-o", table.string()});
  EXPECT_NE(e2e::readFile(table), saved);
  EXPECT_EQ(e2e::readFile(table).rfind("KPT1", 0), 0u);
  kpeerOk({"keys", "-o", (dir / "new").string()});
  EXPECT_EQ(e2e::readFile(dir / "new" / "rsa.key").rfind("-----BEGIN", 0), 0u);
  EXPECT_FALSE(e2e::readFile(dir / "new" / "backup.key").empty());
  for (const auto& [name, content] : filesOf(dir)) EXPECT_EQ(name.find(".part."), std::string::npos) << name;
}

// Restores and partition tables go onto nothing that may carry a mounted
// volume, as far as the agent's list shows, unless forced: not onto the
// disk of C:, and not onto any partition or disk while a volume of several
// parts is mounted, since the list does not show where its parts lie.
TEST_F(KpeerE2e, NothingIsWrittenUnderAMountedVolumeUnlessForced) {
  kmachine({"disk", "add", "3", "--size", "16M"});
  kmachine({"disk", "mbr", "3", "7:2048:16384"});
  kmachine({"vol", "format", "3:0", "ntfs"});
  const fs::path small = file("small.img"), table = file("table.kpt");
  kpeerOk({"backup", "Disk 3 Partition 0", "-o", small.string()});
  kpeerOk({"partitions-backup", "Disk 3", "-o", table.string()});
  for (const int n : {4, 5}) {
    kmachine({"disk", "add", std::to_string(n), "--size", "16M"});
    kmachine({"disk", "mbr", std::to_string(n), "7:2048:16384"});
  }
  kmachine({"vol", "spanned", "span", "4:1M:8M", "5:1M:8M"});
  kmachine({"vol", "format", "span", "ntfs"});
  kmachine({"vol", "mount", "span", "S:\\"});
  const std::string spanned = "may hold a part of the dynamic volume \\\\?\\Volume{";
  const std::string mounted = ", mounted as S:\\ (the agent's list does not show where its parts lie)";

  struct Case {
    std::string what;
    std::vector<std::string> args;
    int disk;
    std::vector<std::string> refusal;  // in this order
  };
  const std::string restoreForce = ": a restore would overwrite a volume in use; nothing was sent (--force restores "
                                   "onto it all the same)";
  const std::string tableForce = ": a new table would change the disk under a volume in use; nothing was written "
                                 "(--force writes it all the same)";
  for (const Case& c : {
           Case{"a part of the spanned volume",
                {"restore", small.string(), "Disk 4 Partition 0"},
                4,
                {"restore: Disk 4 Partition 0 " + spanned, mounted + restoreForce}},
           Case{"the disk of C:",
                {"partitions-restore", table.string(), "Disk 0"},
                0,
                {"partitions-restore: Disk 0 holds Disk 0 Partition 0, mounted as C:\\" + tableForce}},
           Case{"a disk of the spanned volume",
                {"partitions-restore", table.string(), "Disk 5"},
                5,
                {"partitions-restore: Disk 5 " + spanned, mounted + tableForce}},
       }) {
    SCOPED_TRACE(c.what);
    // The table sectors and the 8 MiB of a partition.
    const auto head = [&] { return bytesAt(disk(c.disk), 0, 9 << 20); };
    const std::string before = head();
    const auto o = kpeer(c.args);
    EXPECT_EQ(o.status, 1) << o.output;
    std::size_t at = 0;
    for (const std::string& part : c.refusal) {
      at = errorLine(o.output).find(part, at);
      EXPECT_NE(at, std::string::npos) << part << "\n" << o.output;
    }
    EXPECT_TRUE(head() == before);
  }
  EXPECT_EQ(machine->log().find("Restore request accepted"), std::string::npos) << machine->log();
  EXPECT_EQ(machine->log().find("Starting partition table restore"), std::string::npos) << machine->log();

  kpeerOk({"restore", small.string(), "Disk 4 Partition 0", "--force"});
  for (const auto n : usedBlocks(small))
    ASSERT_TRUE(bytesAt(disk(4), kPartitionOffset + n * kBlock, kBlock) == bytesAt(small, n * kBlock, kBlock)) << n;
}

// A volume is told from another by what it holds, not by its device name:
// a new blank disk in the place of the one backed up takes its restore.
TEST_F(KpeerE2e, ARestoreGoesOntoANewDiskInTheFailedOnesPlace) {
  kmachine({"disk", "add", "3", "--size", "16M"});
  kmachine({"disk", "mbr", "3", "7:2048:16384"});
  kmachine({"vol", "format", "3:0", "ntfs"});
  const fs::path image = file("d3.img"), table = file("d3.kpt");
  kpeerOk({"backup", "Disk 3 Partition 0", "-o", image.string()});
  kpeerOk({"partitions-backup", "Disk 3", "-o", table.string()});
  kmachine({"disk", "add", "3", "--size", "16M", "--force"});
  kpeerOk({"partitions-restore", table.string(), "Disk 3"});
  kpeerOk({"restore", image.string(), "Disk 3 Partition 0"});
  const auto size = fs::file_size(image);
  EXPECT_TRUE(bytesAt(disk(3), kPartitionOffset, size) == bytesAt(image, 0, size));
}

// A backup that fails or is stopped before its files are all written
// leaves the image it would replace as it was, and removes what it wrote.
class KpeerPartE2e : public KpeerE2e {
 protected:
  void SetUp() override {
    KpeerE2e::SetUp();
    if (IsSkipped() || HasFailure()) return;
    // A volume larger than C:, whose block digests fill more than C:'s.
    kmachine({"disk", "add", "1", "--size", "400M"});
    kmachine({"disk", "mbr", "1", "7:2048:700000"});
    kmachine({"vol", "format", "1:0", "ntfs"});
  }
  const std::string larger = "Disk 1 Partition 0";
};

TEST_F(KpeerPartE2e, OutOfSpaceAmongTheSideFiles) {
  const fs::path dir = file("small");
  SmallFileSystem small(dir);
  if (!small.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  const fs::path probe = dir / "probe.img", image = dir / "c.img";
  kpeerOk({"backup", larger, "-o", probe.string()});
  // Room for the new image's blocks, .info and .map, not for its .sums.
  const std::uint64_t room = allocated(probe) + pages(fs::file_size(probe.string() + ".info")) +
                             pages(fs::file_size(probe.string() + ".map")) + (64 << 10);
  ASSERT_GT(fs::file_size(probe.string() + ".sums"), room - allocated(probe));
  for (const auto& name : withLock(imageNames("probe.img"))) fs::remove(dir / name);
  kpeerOk({"backup", kVolume, "-o", image.string()});
  const auto before = imageState(image);
  // The line names the image's own files, never the run's temporaries.
  for (const auto& [free, file] : {std::pair<std::uint64_t, std::string>{room, ".sums"}, {64 << 10, ""}}) {
    SCOPED_TRACE(free);
    ASSERT_TRUE(small.shrinkTo(free));
    const auto o = kpeer({"backup", larger, "-o", image.string()});
    EXPECT_EQ(o.status, 1) << o.output;
    EXPECT_EQ(errorLine(o.output), "kpeer: cannot write the new " + image.string() + file +
                                       ": No space left on device; " + image.string() + " is as it was")
        << o.output;
    EXPECT_TRUE(imageState(image) == before);
    EXPECT_EQ(kpeer({"verify", image.string()}).status, 0);
    EXPECT_EQ(namesIn(dir), withLock(imageNames("c.img")));
  }
}

// kpeer is held at its second side file by a pipe in its place, put there
// once its image file shows the run's names, while the agent takes the
// snapshot.
TEST_F(KpeerPartE2e, SignalAmongTheSideFiles) {
  const fs::path image = file("c.img");
  kpeerOk({"backup", kVolume, "-o", image.string()});
  const auto before = imageState(image);
  kmachine({"vss", "fault", "DoSnapshotSet", "delay", "5s"});
  auto backup = machine->start(kpeerCommand({"backup", larger, "-o", image.string()}), machine->dir());
  ASSERT_TRUE(e2e::waitUntil([&] { return !partFiles(image).empty() || !backup.running(); })) << backup.output();
  ASSERT_EQ(partFiles(image).size(), 1u) << backup.output();
  const fs::path partImage = image.parent_path() / partFiles(image).front();
  const auto part = [&](const std::string& side) { return fs::path(partImage.string() + side); };
  ASSERT_EQ(::mkfifo(part(".sums").c_str(), 0644), 0);
  ASSERT_TRUE(e2e::waitUntil([&] { return fs::exists(part(".map")) || !backup.running(); })) << backup.output();
  ASSERT_TRUE(backup.running()) << backup.output();
  backup.signal(SIGTERM);
  EXPECT_EQ(backup.wait(std::chrono::seconds(20)), -1);
  EXPECT_EQ(backup.endingSignal(), SIGTERM) << backup.output();
  EXPECT_TRUE(imageState(image) == before);
  EXPECT_EQ(kpeer({"verify", image.string()}).status, 0);
  EXPECT_TRUE(partFiles(image).empty());
}

// A backup whose standard output and error go to a pipe nobody reads any
// more: the agent's records it shows with --verbose, before the side files
// are written, meet the closed pipe. Whatever stops it removes its files;
// what stands verifies.
TEST_F(KpeerPartE2e, ABackupWhoseOutputGoesAway) {
  const fs::path image = file("c.img");
  kpeerOk({"backup", kVolume, "-o", image.string()});
  auto command = kpeerCommand({"backup", larger, "-o", image.string(), "--verbose"});
  command.insert(command.begin(), {"/bin/bash", "-c", "set -o pipefail; \"$@\" 2>&1 | true", "bash"});
  const auto o = machine->run(command, machine->dir());
  EXPECT_NE(o.status, 0) << o.output;
  EXPECT_TRUE(partFiles(image).empty());
  const auto verify = kpeer({"verify", image.string()});
  EXPECT_EQ(verify.status, 0) << verify.output;
}

// A journal that cannot be written: nothing has moved, the image is as it
// was, and the run's new files go with it.
TEST_F(KpeerPartE2e, AJournalThatCannotBeWrittenLeavesNoFileOfItsRun) {
  const fs::path image = file("c.img");
  kpeerOk({"backup", kVolume, "-o", image.string()});
  const auto before = imageContent(image);
  auto command = kpeerCommand({"backup", larger, "-o", image.string()});
  command.insert(command.begin(), {"/usr/bin/env", "KPEER_FAIL_JOURNAL=1"});
  const auto o = machine->run(command, machine->dir());
  EXPECT_EQ(o.status, 1) << o.output;
  EXPECT_NE(errorLine(o.output).find(": Input/output error; " + image.string() + " is as it was"), std::string::npos)
      << o.output;
  EXPECT_TRUE(partFiles(image).empty());
  EXPECT_TRUE(imageContent(image) == before);
  const auto next = kpeer({"backup", kVolume, "-o", image.string()});
  EXPECT_EQ(next.status, 0) << next.output;
  EXPECT_EQ(next.output.find("left alone"), std::string::npos) << next.output;
  EXPECT_EQ(kpeer({"verify", image.string()}).status, 0);
}

// A rename that fails while the new files take the image's places: those
// already moved are put back, and the image stands whole as it was (or
// does not stand, when there was none).
TEST_F(KpeerPartE2e, ARenameThatFailsLeavesTheOldSetWhole) {
  const fs::path image = file("c.img");
  kpeerOk({"backup", kVolume, "-o", image.string()});
  const auto before = imageContent(image);
  const auto failing = [&](const std::string& renames, const fs::path& output) {
    auto command = kpeerCommand({"backup", larger, "-o", output.string()});
    command.insert(command.begin(), {"/usr/bin/env", "KPEER_FAIL_RENAME=" + renames});
    return machine->run(command, machine->dir());
  };
  // The image, .map, .sums, .key, then .info.
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    const auto o = failing(std::to_string(n), image);
    EXPECT_EQ(o.status, 1) << o.output;
    EXPECT_NE(errorLine(o.output).find(": Input/output error; " + image.string() + " is as it was"),
              std::string::npos)
        << o.output;
    EXPECT_TRUE(imageContent(image) == before);
    EXPECT_EQ(kpeer({"verify", image.string()}).status, 0);
    for (const auto& name : namesIn(machine->dir()))
      EXPECT_TRUE(name.rfind("c.img", 0) != 0 || withLock(imageNames("c.img")).count(name)) << name;
  }
  const fs::path fresh = file("new.img");
  const auto o = failing("3", fresh);
  EXPECT_EQ(o.status, 1) << o.output;
  for (const auto& name : namesIn(machine->dir()))
    EXPECT_TRUE(name == "new.img.lock" || name.rfind("new.img", 0) != 0) << name;

  // .sums fails, and so does putting the old image back: what stands is
  // told, and the next kpeer puts the old set back.
  const auto mixed = failing("3,4", image);
  EXPECT_EQ(mixed.status, 1) << mixed.output;
  EXPECT_NE(errorLine(mixed.output).find(image.string() + " is not whole, the old files are under"), std::string::npos)
      << mixed.output;
  const auto verify = kpeer({"verify", image.string()});
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_NE(verify.output.find("verify: " + image.string() + ": a replacement by kpeer run "), std::string::npos)
      << verify.output;
  EXPECT_NE(verify.output.find(" was cut off; the old set is put back\n"), std::string::npos) << verify.output;
  EXPECT_TRUE(imageContent(image) == before);
}

// A backup killed at each step of its replacement (KPEER_KILL_RENAME: once
// N renames are done): the next kpeer to open the image, whichever command
// it runs, puts the old set back, or keeps the new one when all of it was
// in place, and says which; even when it is killed itself while it does so.
// After the next backup no file of a killed run stays, nor of one killed
// before its replacement began.
TEST_F(KpeerE2e, AReplacementCutOffIsSettledByTheNextKpeer) {
  const fs::path image = file("c.img");
  kpeerOk({"backup", kVolume, "-o", image.string()});
  const auto withHook = [&](const std::string& kill, std::vector<std::string> args) {
    auto command = kpeerCommand(std::move(args));
    command.insert(command.begin(), {"/usr/bin/env", "KPEER_KILL_RENAME=" + kill});
    return machine->start(command, machine->dir());
  };
  const auto killed = [&](const std::string& kill, const std::vector<std::string>& args) {
    auto run = withHook(kill, args);
    EXPECT_EQ(run.wait(std::chrono::seconds(60)), -1) << run.output();
    EXPECT_EQ(run.endingSignal(), SIGKILL) << run.output();
  };
  // The names of c.img's files but its own.
  const auto strays = [&] {
    std::set<std::string> out;
    for (const auto& name : namesIn(machine->dir()))
      if (name.rfind("c.img", 0) == 0 && !withLock(imageNames("c.img")).count(name)) out.insert(name);
    return out;
  };
  const std::vector<std::string> backup = {"backup", kVolume, "-o", image.string()};
  struct Case {
    int renames;  // done when the backup is killed
    std::vector<std::string> next;
    std::string killNextAt;  // the next kpeer is killed too, once it has made so many renames
  };
  // A block of C: written anew before each killed backup: its new image
  // differs from the old one.
  const std::uint64_t changing = usedBlocks(image)[40];
  int changes = 0;
  for (const Case& c : {Case{0, {"verify", image.string()}, ""},
                        Case{1, backup, ""},
                        Case{2, {"restore", image.string(), "Disk 9 Partition 0"}, ""},
                        Case{3, {"backup", kVolume, "-o", file("d.img").string(), "--base", image.string()}, ""},
                        Case{4, {"verify", image.string()}, ""},
                        Case{5, {"verify", image.string()}, ""},
                        Case{5, backup, ""},
                        Case{3, {"verify", image.string()}, "1"}}) {
    SCOPED_TRACE(std::to_string(c.renames) + " renames, then " + c.next[0] + (c.killNextAt.empty() ? "" : " killed"));
    const auto before = imageContent(image);
    writeFile(file("patch.bin"), std::string(kBlock, static_cast<char>('a' + changes++)));
    kmachine({"kv", "write", "C:\\", std::to_string(changing * kBlock), file("patch.bin").string()});
    killed(std::to_string(c.renames), backup);
    EXPECT_FALSE(strays().empty());
    if (!c.killNextAt.empty()) killed(c.killNextAt, c.next);
    auto next = machine->start(kpeerCommand(c.next), machine->dir());
    next.wait(std::chrono::seconds(60));
    const std::string kept = c.renames == 5 ? "was cut off once its new set was in place; the new set is kept"
                                            : "was cut off; the old set is put back";
    EXPECT_EQ(e2e::linesWith(next.output(), c.next[0] + ": " + image.string() + ": a replacement by kpeer run ").size(),
              1u)
        << next.output();
    EXPECT_EQ(e2e::linesWith(next.output(), kept).size(), 1u) << next.output();
    if (c.next != backup) {
      EXPECT_EQ(imageContent(image) == before, c.renames < 5);
      EXPECT_TRUE(strays().empty());
    }
    const auto verify = kpeer({"verify", image.string()});
    EXPECT_EQ(verify.status, 0) << verify.output;
    EXPECT_EQ(verify.output.find("replacement"), std::string::npos) << verify.output;
    if (c.next != backup) kpeerOk(backup);
    EXPECT_EQ(strays(), std::set<std::string>{});
  }

  // Killed while the agent takes the snapshot: its files go with the next
  // backup; files named like an earlier kpeer's files aside, which no
  // journal names, are left alone with a line that says so.
  kmachine({"vss", "fault", "DoSnapshotSet", "delay", "3s"});
  auto early = machine->start(kpeerCommand(backup), machine->dir());
  ASSERT_TRUE(e2e::waitUntil([&] { return !partFiles(image).empty() || !early.running(); })) << early.output();
  early.signal(SIGKILL);
  early.wait();
  EXPECT_FALSE(partFiles(image).empty());
  std::set<std::string> earlier;
  for (const std::string side : {"", ".info", ".map", ".sums", ".key"}) {
    writeFile(image.string() + ".old.4-0123456789abcdef" + side, "an earlier kpeer's" + side);
    earlier.insert("c.img.old.4-0123456789abcdef" + side);
  }
  const auto o = kpeer(backup);
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_EQ(e2e::linesWith(o.output, "no run of kpeer left it there: it is left alone").size(), 5u) << o.output;
  EXPECT_EQ(strays(), earlier);
  for (const auto& name : earlier) EXPECT_EQ(e2e::readFile(file(name)).rfind("an earlier kpeer's", 0), 0u) << name;
}

// The bytes of the blocks `blocks` of `file` from `offset` on, read at once.
std::string blocksAt(const fs::path& file, const std::vector<std::uint64_t>& blocks, std::uint64_t offset = 0) {
  std::ifstream in(file, std::ios::binary);
  std::string out, block(kBlock, '\0');
  for (const auto n : blocks) {
    in.seekg(static_cast<std::streamoff>(offset + n * kBlock));
    in.read(&block[0], static_cast<std::streamsize>(kBlock));
    out.append(block, 0, static_cast<std::size_t>(in.gcount()));
    in.clear();
  }
  return out;
}

// Every file in a directory: its size and, for a large one (an image), the
// bytes of the blocks `blocks`, or all of them ("<dir>" for a directory).
std::map<std::string, std::string> filesIn(const fs::path& dir, const std::vector<std::uint64_t>& blocks) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const fs::path path = e.path();
    if (e.is_directory()) out[path.filename().string()] = "<dir>";
    else if (fs::file_size(path) < (16u << 20)) out[path.filename().string()] = e2e::readFile(path);
    else out[path.filename().string()] = std::to_string(fs::file_size(path)) + ":" + blocksAt(path, blocks);
  }
  return out;
}

// The bytes of an image's side files, and of its image file's in-use
// blocks and size.
std::map<std::string, std::string> setBytes(const fs::path& image) {
  std::map<std::string, std::string> out;
  for (const std::string side : {".info", ".map", ".sums", ".key"}) out[side] = e2e::readFile(image.string() + side);
  out[""] = std::to_string(fs::file_size(image)) + ":" + blocksAt(image, usedBlocks(image));
  return out;
}

// The run (".PID-RANDOM") whose files aside stand beside `image`.
std::string runAside(const fs::path& image) {
  const std::string prefix = image.filename().string() + ".old";
  for (const auto& name : namesIn(image.parent_path()))
    if (name.rfind(prefix + ".", 0) == 0 && name.find('.', prefix.size() + 1) == std::string::npos)
      return name.substr(prefix.size());
  return "";
}

// A backup killed once N renames of its replacement are done, then its
// directory copied, snapshot by hard links, or its files moved, put back or
// replaced by hand: the next kpeer settles by the files' content wherever
// they stand, so that what it leaves verifies and is the set it says, byte
// for byte, and restores onto a disk as such; or, when the files show no
// set, it refuses and changes no file.
TEST_F(KpeerE2e, ACutOffReplacementIsSettledByContentWhereverItsFilesStand) {
  kmachine({"disk", "add", "1", "--size", "300M"});
  kmachine({"disk", "mbr", "1", "7:2048:524288"});
  // A good set of its own, of C: as it was before the other backups.
  const fs::path good = file("good.img");
  kpeerOk({"backup", kVolume, "-o", good.string()});
  const auto goodSet = setBytes(good);
  const auto used = usedBlocks(good);
  const std::uint64_t changing = used[40];
  int changes = 0;
  const auto changeVolume = [&] {
    writeFile(file("patch.bin"), std::string(kBlock, static_cast<char>('a' + changes++)));
    kmachine({"kv", "write", "C:\\", std::to_string(changing * kBlock), file("patch.bin").string()});
  };
  const auto run = [&](const std::string& script) {
    const auto o = machine->run({"/bin/sh", "-c", script}, machine->dir());
    ASSERT_EQ(o.status, 0) << script << "\n" << o.output;
  };
  const auto setNames = [](const fs::path& dir, const std::string& stem) {
    std::string out;
    for (const std::string side : {"", ".info", ".map", ".sums", ".key"}) out += " '" + (dir / stem).string() + side + "'";
    return out;
  };
  enum Outcome { OldPutBack, KeptAsItStands, Refused };
  struct Case {
    std::string what;
    // Done to the directory `dir` of the cut-off image; gives the
    // directory the next kpeer opens.
    std::function<fs::path(const fs::path& dir)> after;
    Outcome outcome;
  };
  const Case cases[] = {
      {"cp -a of the directory",
       [&](const fs::path& dir) {
         run("cp -a '" + dir.string() + "' '" + dir.string() + ".copy'");
         return fs::path(dir.string() + ".copy");
       },
       OldPutBack},
      {"a hard-link snapshot",
       [&](const fs::path& dir) {
         run("cp -al '" + dir.string() + "' '" + dir.string() + ".snap'");
         return fs::path(dir.string() + ".snap");
       },
       OldPutBack},
      {"the set moved away, the lock and the run's files kept",
       [&](const fs::path& dir) {
         fs::create_directories(dir / "away");
         run("mv" + setNames(dir, "c.img") + " '" + (dir / "away").string() + "'");
         return dir;
       },
       OldPutBack},
      {"the old files copied back over the files in place by hand, then removed",
       [&](const fs::path& dir) {
         const std::string aside = (dir / ("c.img.old" + runAside(dir / "c.img"))).string();
         for (const std::string side : {"", ".info", ".map", ".sums", ".key"})
           run("a='" + aside + side + "' b='" + (dir / "c.img").string() + side +
               "'; { [ \"$a\" -ef \"$b\" ] || cp \"$a\" \"$b\"; } && rm \"$a\"");
         return dir;
       },
       OldPutBack},
      {"a good set copied over the cut-off one, the run's files removed",
       [&](const fs::path& dir) {
         run("rm -f" + setNames(dir, "c.img") + " '" + dir.string() + "'/c.img.part.* '" + dir.string() +
             "'/c.img.old.* && for s in '' .info .map .sums .key; do cp '" + good.string() + "'$s '" +
             (dir / "c.img").string() + "'$s; done");
         return dir;
       },
       KeptAsItStands},
      {"a good set copied over the cut-off one, the run's files kept",
       [&](const fs::path& dir) {
         run("rm -f" + setNames(dir, "c.img") + " && for s in '' .info .map .sums .key; do cp '" + good.string() +
             "'$s '" + (dir / "c.img").string() + "'$s; done");
         return dir;
       },
       Refused},
  };
  int round = 0;
  for (const Case& c : cases)
    for (const int renames : {1, 2, 3, 4}) {
      SCOPED_TRACE(c.what + ", killed once " + std::to_string(renames) + " renames were done");
      const fs::path dir = file("round" + std::to_string(++round));
      fs::create_directories(dir);
      const fs::path image = dir / "c.img";
      changeVolume();
      kpeerOk({"backup", kVolume, "-o", image.string()});
      const auto oldSet = setBytes(image);
      changeVolume();
      auto command = kpeerCommand({"backup", kVolume, "-o", image.string()});
      command.insert(command.begin(), {"/usr/bin/env", "KPEER_KILL_RENAME=" + std::to_string(renames)});
      auto killed = machine->start(command, machine->dir());
      EXPECT_EQ(killed.wait(std::chrono::seconds(60)), -1) << killed.output();
      ASSERT_EQ(killed.endingSignal(), SIGKILL) << killed.output();
      const fs::path there = c.after(dir);
      const fs::path settled = there / "c.img";
      const auto liveBefore = filesIn(dir, used);
      const auto thereBefore = filesIn(there, used);
      const auto verify = kpeer({"verify", settled.string()});
      if (c.outcome == Refused) {
        EXPECT_EQ(verify.status, 1) << verify.output;
        EXPECT_NE(errorLine(verify.output).find("nothing is changed"), std::string::npos) << verify.output;
        // From the third rename on, the new .sums was in place and is gone
        // (the good set's .map, of the same in-use map, is the new one's).
        EXPECT_NE(errorLine(verify.output)
                      .find(settled.string() + (renames < 3 ? " is a file of neither set"
                                                            : " is not the old set's file, and could not be checked "
                                                              "against the new set (no file holds its .sums)")),
                  std::string::npos)
            << verify.output;
        EXPECT_NE(errorLine(verify.output).find("remove " + settled.string() + ".lock"), std::string::npos)
            << verify.output;
        EXPECT_TRUE(filesIn(there, used) == thereBefore);
        continue;
      }
      EXPECT_EQ(verify.status, 0) << verify.output;
      if (verify.status != 0) continue;
      EXPECT_EQ(e2e::linesWith(verify.output, "verify: " + settled.string() + ": a replacement by kpeer run ").size(), 1u)
          << verify.output;
      EXPECT_TRUE(setBytes(settled) == (c.outcome == OldPutBack ? oldSet : goodSet));
      for (const auto& name : namesIn(there))
        EXPECT_TRUE(name.rfind("c.img", 0) != 0 || withLock(imageNames("c.img")).count(name)) << name;
      // The directory copied from keeps its own files and journal.
      if (there != dir) {
        EXPECT_TRUE(filesIn(dir, used) == liveBefore);
        const auto live = kpeer({"verify", image.string()});
        EXPECT_EQ(live.status, 0) << live.output;
        EXPECT_NE(live.output.find("was cut off; the old set is put back"), std::string::npos) << live.output;
        EXPECT_TRUE(setBytes(image) == oldSet);
      }
      kpeerOk({"restore", settled.string(), "Disk 1 Partition 0"});
      const auto inUse = usedBlocks(settled);
      EXPECT_TRUE(blocksAt(disk(1), inUse, kPartitionOffset) == blocksAt(settled, inUse));
    }
}

// A replacement cut off that this kpeer cannot settle: an IMAGE.lock the
// user may not read, a read-only file system. The refusal says so, names
// the replacement, and nothing changes.
TEST_F(KpeerE2e, AReplacementThisKpeerCannotSettleIsNamed) {
  const fs::path dir = file("small");
  SmallFileSystem small(dir);
  if (!small.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  const fs::path image = dir / "c.img", lock = dir / "c.img.lock";
  kpeerOk({"backup", kVolume, "-o", image.string()});
  auto command = kpeerCommand({"backup", kVolume, "-o", image.string()});
  command.insert(command.begin(), {"/usr/bin/env", "KPEER_KILL_RENAME=2"});
  auto killed = machine->start(command, machine->dir());
  killed.wait(std::chrono::seconds(60));
  ASSERT_EQ(killed.endingSignal(), SIGKILL) << killed.output();
  const auto before = namesIn(dir);
  for (const fs::path& d : {machine->dir(), dir})
    fs::permissions(d, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(lock, fs::perms::none);
  const auto unreadable = kpeerIn("exec setpriv --reuid=65534 --regid=65534 --clear-groups \"$@\"", {"verify", image.string()});
  EXPECT_EQ(unreadable.status, 1) << unreadable.output;
  EXPECT_EQ(errorLine(unreadable.output), "kpeer: cannot read " + lock.string() + ": Permission denied; a replacement of " +
                                              image.string() + " by kpeer may have been cut off, and this kpeer cannot tell")
      << unreadable.output;
  fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  for (const auto& args : {std::vector<std::string>{"verify", image.string()},
                           std::vector<std::string>{"backup", kVolume, "-o", image.string()}}) {
    SCOPED_TRACE(args[0]);
    const auto o = kpeer(args);
    EXPECT_EQ(o.status, 1) << o.output;
    EXPECT_NE(errorLine(o.output).find(lock.string() + ": Read-only file system; " + image.string() +
                                       ": a replacement by kpeer run "),
              std::string::npos)
        << o.output;
    EXPECT_NE(errorLine(o.output).find(" was cut off, and this kpeer cannot settle it"), std::string::npos) << o.output;
  }
  EXPECT_EQ(namesIn(dir), before);
}

// A first backup killed at a rename of its replacement, whose image is then
// moved away: there was no set before and the new one does not stand whole,
// so the next kpeer changes nothing and says what stands where; no file of
// the run is removed.
TEST_F(KpeerE2e, AFirstBackupCutOffWhoseImageIsMovedAwayLosesNothing) {
  for (const int renames : {1, 3, 5}) {
    SCOPED_TRACE(std::to_string(renames) + " renames done");
    const fs::path dir = file("first" + std::to_string(renames)), away = dir / "away";
    fs::create_directories(away);
    const fs::path image = dir / "c.img";
    killedBackup(image, renames);
    fs::rename(image, away / "c.img");
    const auto before = filesIn(dir, {});
    const auto moved = fs::file_size(away / "c.img");
    for (const auto& args : {std::vector<std::string>{"verify", image.string()},
                             std::vector<std::string>{"backup", kVolume, "-o", image.string()}}) {
      SCOPED_TRACE(args[0]);
      const auto o = kpeer(args);
      EXPECT_EQ(o.status, 1) << o.output;
      EXPECT_NE(errorLine(o.output).find(" was cut off, there was no whole set before it, and its new set does not "
                                         "stand whole (no file holds its image): nothing is changed; "),
                std::string::npos)
          << o.output;
      EXPECT_NE(errorLine(o.output).find(".info is the new set's file"), std::string::npos) << o.output;
      EXPECT_TRUE(filesIn(dir, {}) == before);
    }
    EXPECT_EQ(fs::file_size(away / "c.img"), moved);
  }
}

// A replacement killed once the new image and .map are in place, then a
// file of it removed by hand: the next kpeer names each file's set as it
// is, or says why it could not check it.
TEST_F(KpeerE2e, SettlingNamesEachFilesSetTruly) {
  struct Case {
    std::string what;
    std::string removed;  // the kind of name (".part", ".old") and the suffix of the file removed
    int status;
    std::string line;
  };
  const Case cases[] = {
      {"the new .sums removed: the new image cannot be checked", ".part.sums", 1,
       "c.img is not the old set's file, and could not be checked against the new set (no file holds its .sums)"},
      {"the old image removed: the old set cannot be put back", ".old", 0,
       "was cut off, and the old set cannot be put back (no file holds its image); the new set is put in place"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = file("names" + std::to_string(++round));
    fs::create_directories(dir);
    const fs::path image = dir / "c.img";
    kpeerOk({"backup", kVolume, "-o", image.string()});
    changeVolume(image);
    killedBackup(image, 2);
    const std::string kind = c.removed.substr(0, c.removed.find('.', 1));
    const std::string run = runAside(image);
    ASSERT_TRUE(fs::remove(image.string() + kind + run + c.removed.substr(kind.size())));
    const auto before = filesIn(dir, {});
    const auto o = kpeer({"verify", image.string()});
    EXPECT_EQ(o.status, c.status) << o.output;
    EXPECT_EQ(e2e::linesWith(o.output, c.line).size(), 1u) << o.output;
    EXPECT_EQ(o.output.find("neither"), std::string::npos) << o.output;
    if (c.status != 0) {
      EXPECT_TRUE(filesIn(dir, {}) == before);
    }
  }
}

// Sets or clears the immutable flag of `path`; false when it cannot.
bool setImmutable(const fs::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = 0;
  bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  if (fd >= 0) ::close(fd);
  return done;
}

// A replacement killed once its new set is in place, one of whose files
// aside cannot be removed (immutable): the set in place is still verified,
// restored and taken as a base, each with a line naming the file that
// stays; a backup to it is refused while the file stays, and removes it
// once it can.
TEST_F(KpeerE2e, ALeftoverThatCannotBeRemovedLeavesTheSetReadable) {
  const fs::path dir = file("small");
  SmallFileSystem small(dir);
  if (!small.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  kmachine({"disk", "add", "1", "--size", "300M"});
  kmachine({"disk", "mbr", "1", "7:2048:524288"});
  // A side file aside, and the old image, whose side files then stay too.
  for (const std::string leaf : {".map", ""}) {
    SCOPED_TRACE("the old set's " + (leaf.empty() ? std::string("image") : leaf));
    const fs::path sets = dir / ("set" + leaf);
    fs::create_directories(sets);
    const fs::path image = sets / "c.img";
    kpeerOk({"backup", kVolume, "-o", image.string()});
    changeVolume(image);
    killedBackup(image, 5);
    const fs::path stays = image.string() + ".old" + runAside(image) + leaf;
    if (!setImmutable(stays, true)) GTEST_SKIP() << "no file can be made immutable here";
    const auto inPlace = setBytes(image);
    for (const auto& args : {std::vector<std::string>{"verify", image.string()},
                             std::vector<std::string>{"restore", image.string(), "Disk 1 Partition 0"},
                             std::vector<std::string>{"backup", kVolume, "-o", file("d.img").string(), "--base",
                                                      image.string()}}) {
      SCOPED_TRACE(args[0]);
      const auto o = kpeer(args);
      EXPECT_EQ(o.status, 0) << o.output;
      EXPECT_EQ(e2e::linesWith(o.output, stays.string() + " is left of the replacement by kpeer run ").size(), 1u)
          << o.output;
      EXPECT_NE(o.output.find("cannot remove it: Operation not permitted; " + image.string() + " stands whole"),
                std::string::npos)
          << o.output;
      EXPECT_TRUE(setBytes(image) == inPlace);
    }
    const auto inUse = usedBlocks(image);
    EXPECT_TRUE(blocksAt(disk(1), inUse, kPartitionOffset) == blocksAt(image, inUse));
    const auto refused = kpeer({"backup", kVolume, "-o", image.string()});
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(errorLine(refused.output).find(image.string() + " stands whole, but files of its replacement by kpeer run "),
              std::string::npos)
        << refused.output;
    EXPECT_TRUE(setBytes(image) == inPlace);
    ASSERT_TRUE(setImmutable(stays, false));
    kpeerOk({"backup", kVolume, "-o", image.string()});
    EXPECT_EQ(namesIn(sets), withLock(imageNames("c.img")));
    kpeerOk({"verify", image.string()});
  }
}

// On a file system without hard links (KPEER_FAIL_LINK makes every link
// fail as on exFAT) a backup replaces an image by renaming its files aside
// first; one killed on the way is settled as anywhere.
TEST_F(KpeerE2e, AReplacementWithoutHardLinks) {
  const fs::path image = file("c.img");
  kpeerOk({"backup", kVolume, "-o", image.string()});
  // Renames: the five old files aside, then the five new ones in.
  for (const int renames : {3, 7}) {
    SCOPED_TRACE(std::to_string(renames) + " renames done");
    const auto before = setBytes(image);
    changeVolume(image);
    killedBackup(image, renames, {"KPEER_FAIL_LINK=1"});
    const auto verify = kpeer({"verify", image.string()});
    EXPECT_EQ(verify.status, 0) << verify.output;
    EXPECT_EQ(e2e::linesWith(verify.output, "was cut off; the old set is put back").size(), 1u) << verify.output;
    EXPECT_TRUE(setBytes(image) == before);
  }
  const auto before = setBytes(image);
  const auto o = machine->run(kpeerWith({"KPEER_FAIL_LINK=1"}, {"backup", kVolume, "-o", image.string()}),
                              machine->dir());
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_FALSE(setBytes(image) == before);
  EXPECT_EQ(namesIn(machine->dir()).count("c.img.lock"), 1u);
  for (const auto& name : namesIn(machine->dir()))
    EXPECT_TRUE(name.rfind("c.img", 0) != 0 || withLock(imageNames("c.img")).count(name)) << name;
  kpeerOk({"verify", image.string()});
}

// kpeer's temporary names stay kpeer's: an -o of their form is refused
// (BackupRefusesABadBaseOrADirectoryBeforeTheRequest), and a file or a
// directory of their form that no run of kpeer left is left alone with a
// line that says so; a backup that fails before it makes an image leaves no
// IMAGE.lock, and keeps one it did not create.
TEST_F(KpeerE2e, TemporaryNamesAndLocksOfNoImage) {
  const fs::path image = file("c.img");
  kpeerOk({"backup", kVolume, "-o", file("other.img").string()});
  const fs::path named = file("c.img.part.1-0123456789abcdef");
  for (const std::string side : {"", ".info", ".map", ".sums", ".key"})
    fs::copy_file(file("other.img").string() + side, named.string() + side);
  fs::create_directories(file("c.img.old.2-0123456789abcdef"));
  const auto used = usedBlocks(file("other.img"));
  const auto before = filesIn(machine->dir(), used);
  for (int n = 0; n < 2; ++n) {
    const auto o = kpeer({"backup", kVolume, "-o", image.string()});
    EXPECT_EQ(o.status, 0) << o.output;
    EXPECT_EQ(e2e::linesWith(o.output, "no run of kpeer left it there: it is left alone").size(), 6u) << o.output;
  }
  auto after = filesIn(machine->dir(), used);
  for (const auto& [name, bytes] : before) {
    if (name.rfind("c.img.", 0) == 0) {
      EXPECT_TRUE(after[name] == bytes) << name;
    }
  }
  kpeerOk({"verify", named.string()});
  kpeerOk({"verify", image.string()});

  for (const std::string& device : {std::string("Disk 9 Partition 0"), kVolume}) {
    SCOPED_TRACE(device);
    auto args = std::vector<std::string>{"backup", device, "-o", file("none.img").string()};
    if (device == kVolume) args.insert(args.end(), {"--base", file("missing.img").string()});
    const auto o = kpeer(args);
    EXPECT_NE(o.status, 0) << o.output;
    for (const auto& name : namesIn(machine->dir())) EXPECT_EQ(name.rfind("none.img", 0), std::string::npos) << name;
  }
  writeFile(file("kept.img.lock"), "");
  EXPECT_NE(kpeer({"backup", "Disk 9 Partition 0", "-o", file("kept.img").string()}).status, 0);
  EXPECT_TRUE(fs::exists(file("kept.img.lock")));
}

// Files under the names an earlier kpeer of the same process number would
// have used (one killed while it replaced the image leaves the old image
// aside): a backup neither removes nor writes them.
TEST_F(KpeerE2e, ABackupLeavesTheNamesOfAnEarlierRunOfItsProcessNumber) {
  const fs::path image = file("c.img");
  kpeerOk({"backup", kVolume, "-o", image.string()});
  kmachine({"vss", "fault", "DoSnapshotSet", "delay", "3s"});
  auto backup = machine->start(kpeerCommand({"backup", kVolume, "-o", image.string()}), machine->dir());
  std::map<fs::path, std::string> earlier;
  for (const std::string kind : {".old.", ".part."})
    for (const std::string side : {"", ".info", ".map", ".sums", ".key"}) {
      const fs::path name = image.string() + kind + std::to_string(backup.pid()) + side;
      earlier[name] = "an earlier run's" + kind + side;
      writeFile(name, earlier[name]);
    }
  EXPECT_EQ(backup.wait(std::chrono::seconds(60)), 0) << backup.output();
  for (const auto& [name, content] : earlier) {
    ASSERT_TRUE(fs::exists(name)) << name;
    EXPECT_EQ(e2e::readFile(name), content) << name;
  }
  const auto verify = kpeer({"verify", image.string()});
  EXPECT_EQ(verify.status, 0) << verify.output;
}

// Two backups to one image: the second refuses at once and touches
// nothing; the first, with a block changed since it began, leaves a whole
// image.
TEST_F(KpeerE2e, OneBackupAtATimeWritesAnImage) {
  const fs::path image = file("c.img");
  kpeerOk({"backup", kVolume, "-o", image.string()});
  kmachine({"vss", "fault", "DoSnapshotSet", "delay", "10s"});
  const auto requests = [&] { return e2e::linesWith(machine->log(), "Accepting new backup request").size(); };
  const auto earlier = requests();
  auto first = machine->start(kpeerCommand({"backup", kVolume, "-o", image.string()}), machine->dir());
  ASSERT_TRUE(e2e::waitUntil([&] { return requests() > earlier || !first.running(); })) << first.output();
  ASSERT_TRUE(first.running()) << first.output();
  writeFile(file("patch.bin"), std::string(kBlock, 'k'));
  kmachine({"kv", "write", "C:\\", std::to_string(usedBlocks(image)[40] * kBlock), file("patch.bin").string()});
  // The image's names but the first run's own.
  const auto names = [&] {
    std::set<std::string> out;
    for (const auto& name : namesIn(machine->dir()))
      if (name.rfind("c.img", 0) == 0 && name.rfind("c.img.part.", 0) != 0) out.insert(name);
    return out;
  };
  const auto before = names();
  const auto state = imageState(image);
  for (const auto& args : {std::vector<std::string>{"backup", kVolume, "-o", image.string()},
                           std::vector<std::string>{"backup", kVolume, "-o", "./c.img"}}) {
    const auto second = kpeer(args);
    EXPECT_EQ(second.status, 2) << second.output;
    EXPECT_EQ(errorLine(second.output), "kpeer: another kpeer is writing " + args[3]) << second.output;
    EXPECT_EQ(names(), before);
    EXPECT_TRUE(imageState(image) == state);
  }
  EXPECT_EQ(first.wait(std::chrono::seconds(60)), 0) << first.output();
  EXPECT_EQ(requests(), earlier + 1);
  const auto verify = kpeer({"verify", image.string()});
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_EQ(namesIn(machine->dir()).count("c.img.lock"), 1u);
}

// A file of the set that is a FIFO or a link is refused at once, naming it:
// IMAGE.lock by verify, --base and a backup, and nothing is made where the
// link points; the image and its side files by verify, restore and --base.
TEST_F(KpeerE2e, AFileOfTheSetThatIsNotARegularFileIsRefused) {
  const fs::path image = file("c.img");
  kpeerOk({"backup", kVolume, "-o", image.string()});
  const auto before = imageState(image);
  const fs::path lock = image.string() + ".lock";
  const fs::path elsewhere = file("elsewhere");
  fs::create_directories(elsewhere);
  const struct {
    std::string what;
    std::function<bool()> make;
  } kinds[] = {
      {"a FIFO", [&] { return ::mkfifo(lock.c_str(), 0644) == 0; }},
      {"a dangling link", [&] { return ::symlink((elsewhere / "made").c_str(), lock.c_str()) == 0; }},
      {"a link to the lock", [&] {
         writeFile(elsewhere / "real.lock", "");
         return ::symlink((elsewhere / "real.lock").c_str(), lock.c_str()) == 0;
       }},
  };
  const std::vector<std::string> commands[] = {
      {"verify", image.string()},
      {"backup", kVolume, "-o", image.string()},
      {"backup", kVolume, "-o", file("d.img").string(), "--base", image.string()},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.what);
    fs::remove(lock);
    ASSERT_TRUE(kind.make());
    const auto there = namesIn(elsewhere);
    for (const auto& args : commands) {
      SCOPED_TRACE(args[0] + " " + args.back());
      auto run = machine->start(kpeerCommand(args), machine->dir());
      EXPECT_EQ(run.wait(std::chrono::seconds(10)), 1) << run.output();
      EXPECT_EQ(errorLine(run.output()), "kpeer: " + lock.string() + " is not a regular file") << run.output();
      EXPECT_EQ(namesIn(elsewhere), there);
      EXPECT_TRUE(imageState(image) == before);
    }
  }
  fs::remove(lock);

  // The image and its side files, for the readers; a backup to the image
  // replaces a FIFO among them, and is not kept waiting by the readers.
  const fs::path real = file("real");
  const std::vector<std::string> readers[] = {
      {"verify", image.string()},
      {"restore", image.string(), "Disk 1 Partition 0"},
      {"backup", kVolume, "-o", file("d.img").string(), "--base", image.string()},
  };
  for (const std::string side : {"", ".map", ".sums", ".key", ".info"}) {
    const fs::path path = image.string() + side;
    for (const bool fifo : {false, true}) {
      SCOPED_TRACE(path.filename().string() + (fifo ? " as a FIFO" : " as a link to it"));
      fs::rename(path, real);
      if (fifo) ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
      else fs::create_symlink(real, path);
      // Kept until the backup is done: one that hangs holds the set.
      std::vector<e2e::Background> runs;
      for (const auto& args : readers) {
        runs.push_back(machine->start(kpeerCommand(args), machine->dir()));
        EXPECT_EQ(runs.back().wait(std::chrono::seconds(10)), 1) << args[0] << "\n" << runs.back().output();
        EXPECT_EQ(errorLine(runs.back().output()), "kpeer: " + path.string() + " is not a regular file") << args[0];
      }
      EXPECT_FALSE(fs::exists(file("d.img.lock")));
      if (!fifo) {
        fs::remove(path);
        fs::rename(real, path);
        continue;
      }
      const auto backup = kpeer({"backup", kVolume, "-o", image.string()});
      EXPECT_EQ(backup.status, 0) << backup.output;
      const auto verify = kpeer({"verify", image.string()});
      EXPECT_EQ(verify.status, 0) << verify.output;
      fs::remove(real);
    }
  }
}

// kpeer checks a base as verify does and refuses an -o that names a
// directory, a file of an existing image or a file that is no image, before
// the request: the agent never hears of the backup, and the files are as
// they were.
TEST_F(KpeerE2e, BackupRefusesABadBaseOrADirectoryBeforeTheRequest) {
  const fs::path full = file("full.img");
  kpeerOk({"backup", kVolume, "-o", full.string()});
  const auto used = usedBlocks(full);
  ASSERT_GT(used.size(), 2u);
  const std::uint64_t flippedBlock = used[used.size() / 2];
  const fs::path flipped = copyImage(full, "flipped.img");
  flipBit(flipped, flippedBlock * kBlock + 7);
  const fs::path truncated = copyImage(full, "truncated.img");
  fs::resize_file(truncated, used.back() * kBlock);
  const fs::path cut = copyImage(full, "cut.img");
  fs::resize_file(cut.string() + ".sums", 160);
  fs::create_directories(file("dir.img"));
  // An in-use bit cleared in the map; the key of a later image.
  const fs::path cleared = copyImage(full, "cleared.img");
  {
    std::string map = e2e::readFile(cleared.string() + ".map");
    map[used[1] / 8] = static_cast<char>(map[used[1] / 8] & ~(1 << used[1] % 8));
    writeFile(cleared.string() + ".map", map);
  }
  ASSERT_EQ(usedBlocks(cleared).size(), used.size() - 1);
  kpeerOk({"backup", kVolume, "-o", file("later.img").string()});
  ASSERT_NE(e2e::readFile(file("later.img").string() + ".key"), e2e::readFile(full.string() + ".key"));
  const fs::path laterKey = copyImage(full, "laterkey.img");
  fs::copy_file(file("later.img").string() + ".key", laterKey.string() + ".key", fs::copy_options::overwrite_existing);
  // The operator's own files, which no backup is to replace: one alone, one
  // beside a .info that is not kpeer's, one beside the lock of a backup
  // that failed before it wrote an image.
  const std::map<fs::path, std::string> operators = {{file("precious.txt"), "precious\n"},
                                                     {file("notes"), "notes\n"},
                                                     {file("notes.info"), "about the notes\n"},
                                                     {file("stale.txt"), "stale\n"},
                                                     {file("stale.txt.lock"), ""}};
  for (const auto& [path, bytes] : operators) writeFile(path, bytes);
  // A rotation that moved an image without its side files (and lock), and
  // a side file left alone.
  kpeerOk({"backup", kVolume, "-o", file("daily.1.img").string()});
  fs::rename(file("daily.1.img"), file("daily.3.img"));
  writeFile(file("lone.img.key"), "a key\n");
  const auto leftBehind = filesIn(machine->dir(), {});
  const auto noImage = [&](const std::string& name, const std::string& info) {
    return "kpeer: backup: " + file(name).string() + " is there and is no kpeer image (" + file(name).string() +
           ".info " + info + "); nothing was written: remove it, or give -o another name";
  };

  struct Case {
    std::string what;
    std::vector<std::string> args;
    int status;
    std::string fault;  // the block named
    std::string refusal;
  };
  const fs::path output = file("new.img");
  const auto onBase = [&](const fs::path& base) {
    return std::vector<std::string>{"backup", kVolume, "-o", output.string(), "--base", base.string()};
  };
  const auto checkFails = [&](const fs::path& base) {
    return "kpeer: backup: the base image " + base.string() + " fails its check: 1 of " +
           std::to_string(used.size()) + " blocks are missing or differ from their digests; nothing was sent";
  };
  const auto unbound = [&](const fs::path& image, const std::string& side) {
    return "kpeer: " + image.string() + side + " does not match its digest in " + image.string() +
           ".info: the image's files are of different backups, or damaged";
  };
  const auto requests = [&] { return e2e::linesWith(machine->log(), "Accepting new backup request").size(); };
  const auto earlier = requests();
  const auto fullState = imageState(full);
  for (const Case& c :
       {Case{"a flipped byte in an in-use block of the base", onBase(flipped), 1,
             "backup: block " + std::to_string(flippedBlock) + ": digest differs", checkFails(flipped)},
        Case{"a base cut before its last in-use block", onBase(truncated), 1,
             "backup: block " + std::to_string(used.back()) + ": missing", checkFails(truncated)},
        Case{"a base whose digests were cut", onBase(cut), 1, "", unbound(cut, ".sums")},
        Case{"a base whose map lost an in-use bit", onBase(cleared), 1, "", unbound(cleared, ".map")},
        Case{"a base with the key of a later image", onBase(laterKey), 1, "", unbound(laterKey, ".key")},
        Case{"an -o that names a directory", {"backup", kVolume, "-o", file("dir.img").string()}, 2, "",
             "kpeer: backup: " + file("dir.img").string() + " is a directory"},
        Case{"an -o that names the base's .map", {"backup", kVolume, "-o", "full.img.map"}, 2, "",
             "kpeer: backup: full.img.map belongs to the image full.img"},
        Case{"... its .sums", {"backup", kVolume, "-o", "full.img.sums"}, 2, "",
             "kpeer: backup: full.img.sums belongs to the image full.img"},
        Case{"... its .key", {"backup", kVolume, "-o", "full.img.key"}, 2, "",
             "kpeer: backup: full.img.key belongs to the image full.img"},
        Case{"... its .info", {"backup", kVolume, "-o", full.string() + ".info"}, 2, "",
             "kpeer: backup: " + full.string() + ".info belongs to the image " + full.string()},
        Case{"... its lock", {"backup", kVolume, "-o", "./full.img.lock"}, 2, "",
             "kpeer: backup: ./full.img.lock belongs to the image ./full.img"},
        Case{"... a run's new image", {"backup", kVolume, "-o", "full.img.part.7-0123456789abcdef"}, 2, "",
             "kpeer: backup: full.img.part.7-0123456789abcdef has the form of kpeer's temporary files"},
        Case{"... a run's old map", {"backup", kVolume, "-o", "full.img.old.7-0123456789abcdef.map"}, 2, "",
             "kpeer: backup: full.img.old.7-0123456789abcdef.map has the form of kpeer's temporary files"},
        Case{"a temporary's name of an image that is not there",
             {"backup", kVolume, "-o", "none.img.part.7-0123456789abcdef"}, 2, "",
             "kpeer: backup: none.img.part.7-0123456789abcdef has the form of kpeer's temporary files"},
        Case{"an -o that names a file that is no image", {"backup", kVolume, "-o", file("precious.txt").string()}, 2,
             "", noImage("precious.txt", "is missing")},
        Case{"... beside a .info that is not kpeer's", {"backup", kVolume, "-o", file("notes").string()}, 2, "",
             noImage("notes", "is not kpeer's")},
        Case{"... beside a lock", {"backup", kVolume, "-o", file("stale.txt").string()}, 2, "",
             noImage("stale.txt", "is missing")},
        Case{"an -o whose image was moved away without its side files", {"backup", kVolume, "-o", "daily.1.img"}, 2,
             "",
             "kpeer: backup: daily.1.img.info, daily.1.img.map, daily.1.img.sums, daily.1.img.key are there without "
             "daily.1.img: side files of an image moved or removed without them; nothing was written: move them "
             "with their image (every file of a set moves together), or give -o another name"},
        Case{"... one side file alone", {"backup", kVolume, "-o", "lone.img"}, 2, "",
             "kpeer: backup: lone.img.key is there without lone.img: "},
        Case{"an empty -o", {"backup", kVolume, "-o", ""}, 2, "", "kpeer: backup: -o names no image"}}) {
    SCOPED_TRACE(c.what);
    const auto names = namesIn(machine->dir());
    const auto o = kpeer(c.args);
    EXPECT_EQ(o.status, c.status) << o.output;
    EXPECT_NE(o.output.find(c.refusal), std::string::npos) << o.output;
    if (!c.fault.empty()) {
      EXPECT_NE(o.output.find(c.fault), std::string::npos) << o.output;
    }
    for (const auto& name : imageNames("new.img")) EXPECT_FALSE(fs::exists(file(name))) << name;
    for (const auto& name : imageNames("dir.img")) EXPECT_EQ(fs::exists(file(name)), name == "dir.img") << name;
    EXPECT_TRUE(partFiles(file("new.img")).empty());
    for (const auto& name : namesIn(machine->dir()))
      for (const std::string kept : {"full.img", "precious.txt", "notes", "stale.txt", "daily", "lone"})
        EXPECT_TRUE(name.rfind(kept, 0) != 0 || names.count(name)) << name;
    EXPECT_TRUE(imageState(full) == fullState);
  }
  for (const auto& [path, bytes] : operators) EXPECT_TRUE(e2e::readFile(path) == bytes) << path;
  const auto now = filesIn(machine->dir(), {});
  for (const auto& [name, bytes] : leftBehind)
    if (name.rfind("daily", 0) == 0 || name.rfind("lone", 0) == 0) {
      EXPECT_TRUE(now.count(name) && now.at(name) == bytes) << name;
    }
  EXPECT_EQ(requests(), earlier) << machine->log();
  // verify refuses the mixed sets alike.
  for (const auto& [image, side] : {std::pair{cut, ".sums"}, {cleared, ".map"}, {laterKey, ".key"}}) {
    const auto o = kpeer({"verify", image.string()});
    EXPECT_EQ(o.status, 1) << o.output;
    EXPECT_EQ(errorLine(o.output), unbound(image, side)) << o.output;
  }
  // The agent is still there to back up onto the good base; a side file's
  // name beside a directory is an image of its own.
  kpeerOk(onBase(full));
  kpeerOk({"backup", kVolume, "-o", "dir.img.map"});
  kpeerOk({"verify", "dir.img.map"});
}

// kpeer started with standard descriptors closed opens them on /dev/null:
// the connection never takes one of their numbers, so kpeer's own lines
// stay out of the exchange.
TEST_F(KpeerE2e, ClosedStandardDescriptorsStayOutOfTheExchange) {
  const fs::path source = file("many");
  fs::create_directories(source);
  constexpr int kFiles = 400;
  const auto content = [](int i) { return "file " + std::to_string(i) + "\n"; };
  for (int i = 0; i < kFiles; ++i) writeFile(source / ("file-" + std::to_string(i) + ".txt"), content(i));
  struct Case {
    std::string closed;
    std::string folder;
  };
  for (const Case& c : {Case{">&-", "out"}, Case{"<&- >&-", "in-out"}, Case{"<&- >&- 2>&-", "all"}}) {
    SCOPED_TRACE(c.closed);
    const auto o = kpeerIn("exec \"$@\" " + c.closed, {"files-restore", source.string(), "C:\\" + c.folder});
    EXPECT_EQ(o.status, 0) << o.output;
    const fs::path landed = machine->root() / "drives" / "C" / c.folder;
    int same = 0;
    for (int i = 0; i < kFiles; ++i) {
      const fs::path restored = landed / ("file-" + std::to_string(i) + ".txt");
      same += fs::exists(restored) && e2e::readFile(restored) == content(i);
    }
    EXPECT_EQ(same, kFiles);
  }
  EXPECT_EQ(machine->log().find("rotocol error"), std::string::npos) << machine->log();
  EXPECT_EQ(machine->log().find("unexpected value"), std::string::npos) << machine->log();
}

// Standard output that cannot be written ends kpeer with exit status 1 and
// says why on standard error (a files-restore's lines come from two
// threads); so does a key file that cannot be written.
TEST_F(KpeerE2e, AFailedWriteOfTheOutputFailsTheCommand) {
  const fs::path image = file("c.img");
  kpeerOk({"backup", kVolume, "-o", image.string()});
  const fs::path source = file("many");
  fs::create_directories(source);
  for (int i = 0; i < 400; ++i) writeFile(source / ("file-" + std::to_string(i)), "x");
  const auto filesRestore = [&](const std::string& folder) {
    return std::vector<std::string>{"files-restore", source.string(), "C:\\" + folder};
  };
  const std::string full = "kpeer: cannot write to standard output: No space left on device";
  const std::string pipe = "kpeer: cannot write to standard output: Broken pipe";
  // The reader of the pipe has gone before kpeer starts, or goes after a line.
  const std::string closedPipe = "(sleep 1; \"$@\"; echo \"exit $?\" >&2) | true";
  const std::string oneLine = "(\"$@\"; echo \"exit $?\" >&2) | head -1";
  struct Case {
    std::string script;
    std::vector<std::string> args;
    std::string line;
  };
  for (const Case& c : {Case{"exec \"$@\" > /dev/full", {"pubkey"}, full},
                        Case{"exec \"$@\" > /dev/full", {"list"}, full},
                        Case{"exec \"$@\" > /dev/full", {"verify", image.string()}, full},
                        Case{"exec \"$@\" > /dev/full", {"keys"}, full},
                        Case{"exec \"$@\" > /dev/full", {"keys", "-o", file("keys").string()}, full},
                        Case{"exec \"$@\" > /dev/full", {"--help"}, full},
                        Case{"exec \"$@\" > /dev/full", filesRestore("full"), full},
                        Case{closedPipe, {"pubkey"}, pipe}, Case{closedPipe, {"list"}, pipe},
                        Case{closedPipe, filesRestore("closed"), pipe}, Case{oneLine, filesRestore("one"), pipe}}) {
    SCOPED_TRACE(c.script + " " + c.args[0]);
    const auto o = kpeerIn(c.script, c.args);
    if (c.script.find('|') != std::string::npos) {
      EXPECT_EQ(o.status, 0) << o.output;
      EXPECT_NE(o.output.find("exit 1\n"), std::string::npos) << o.output;
    } else {
      EXPECT_EQ(o.status, 1) << o.output;
    }
    EXPECT_EQ(errorLine(o.output), c.line) << o.output;
  }

  const fs::path dir = file("small");
  SmallFileSystem small(dir);
  if (!small.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  // Room for rsa.key, not for backup.key.
  ASSERT_TRUE(small.shrinkTo(4096));
  const auto keys = kpeer({"keys", "-o", dir.string()});
  EXPECT_EQ(keys.status, 1) << keys.output;
  EXPECT_EQ(errorLine(keys.output), "kpeer: cannot write " + (dir / "backup.key").string() +
                                        ": No space left on device; nothing was written")
      << keys.output;
}

// The agent reports at most 50 failures: kpeer sends every item without
// waiting for reports, reads them as they come until the end of the
// restore, and counts the items left without one as failed.
TEST_F(KpeerE2e, FilesRestoreGoesOnPastTheFailuresTheAgentDoesNotReport) {
  const fs::path source = file("files");
  fs::create_directories(source);
  constexpr int kRefused = 60, kGood = 5;
  // A stream name, which the agent refuses; they sort before the good ones.
  for (int i = 0; i < kRefused; ++i) writeFile(source / ("a-" + std::to_string(100 + i) + ":s"), "stream\n");
  for (int i = 0; i < kGood; ++i) writeFile(source / ("b-" + std::to_string(i) + ".txt"), "good " + std::to_string(i));
  const auto o = machine->run(kpeerCommand({"--timeout", "600", "files-restore", source.string(), "C:\\restored"}),
                              machine->dir(), std::chrono::seconds(30));
  EXPECT_EQ(o.status, 1) << o.output;
  EXPECT_NE(o.output.find("files-restore: 5 restored, 60 failed, 10 of them not reported by the agent, 0 skipped\n"),
            std::string::npos)
      << o.output;
  EXPECT_EQ(e2e::linesWith(o.output, ": Could not restore file (a-1").size(), 50u) << o.output;
  const auto unreported = e2e::linesWith(o.output, ": the agent sent no report");
  ASSERT_EQ(unreported.size(), 10u) << o.output;
  EXPECT_EQ(unreported.front(), "failed a-150:s: the agent sent no report");
  const fs::path landed = machine->root() / "drives" / "C" / "restored";
  for (int i = 0; i < kGood; ++i)
    EXPECT_EQ(e2e::readFile(landed / ("b-" + std::to_string(i) + ".txt")), "good " + std::to_string(i)) << i;
}

// The image of an earlier kpeer, whose .info has no digests, still verifies
// and serves as a base, with a line that its side files are not bound.
TEST_F(KpeerE2e, AnImageOfAnEarlierKpeerStillServes) {
  const fs::path full = file("full.img");
  kpeerOk({"backup", kVolume, "-o", full.string()});
  std::istringstream info(e2e::readFile(full.string() + ".info"));
  std::string earlier;
  for (std::string line; std::getline(info, line);)
    if (line.find("-sha256 ") == std::string::npos) earlier += line + "\n";
  ASSERT_NE(earlier, e2e::readFile(full.string() + ".info"));
  writeFile(full.string() + ".info", earlier);
  const std::string note = full.string() + ": its side files are not bound to it (an image of an earlier kpeer: " +
                           full.string() + ".info has no digests of them)";
  const auto verify = kpeer({"verify", full.string()});
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_NE(verify.output.find("verify " + note + "\n"), std::string::npos) << verify.output;
  const auto inc = kpeer({"backup", kVolume, "-o", file("inc.img").string(), "--base", full.string()});
  EXPECT_EQ(inc.status, 0) << inc.output;
  EXPECT_NE(inc.output.find("backup: " + note + "\n"), std::string::npos) << inc.output;
  EXPECT_EQ(kpeer({"verify", file("inc.img").string()}).output.find("not bound"), std::string::npos);
}

// A non-blocking standard output whose pipe is full takes kpeer's lines
// once the reader drains it: a full pipe is no failure.
TEST_F(KpeerE2e, ANonBlockingStandardOutputWaitsForItsReader) {
  const auto help = kpeer({"--help"});
  ASSERT_EQ(help.status, 0) << help.output;
  // The pipe is filled with NULs before kpeer writes; the reader drops them.
  const std::string fullNonBlocking =
      "{ python3 -c 'import fcntl, os, sys\n"
      "fcntl.fcntl(1, fcntl.F_SETFL, fcntl.fcntl(1, fcntl.F_GETFL) | os.O_NONBLOCK)\n"
      "try:\n"
      "    while True: os.write(1, bytes(4096))\n"
      "except BlockingIOError: pass\n"
      "os.execv(sys.argv[1], sys.argv[1:])' \"$@\"; echo \"exit $?\" >&2; } | (sleep 3; tr -d '\\000')";
  const auto o = kpeerIn(fullNonBlocking, {"--help"});
  EXPECT_EQ(o.output, "exit 0\n" + help.output);
}

// A connection that fails mid-restore still ends with the summary: every
// item without the agent's report counts as failed, then the error.
TEST_F(KpeerE2e, FilesRestoreCutOffMidwaySaysWhatWasRestored) {
  const fs::path source = file("many");
  fs::create_directories(source);
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) writeFile(source / ("file-" + std::to_string(1000 + i)), "x");
  auto run = machine->start(kpeerCommand({"files-restore", source.string(), "C:\\many"}), machine->dir());
  const fs::path landed = machine->root() / "drives" / "C" / "many";
  ASSERT_TRUE(e2e::waitUntil([&] { return fs::exists(landed / "file-1020") || !run.running(); }));
  agent->signal(SIGKILL);
  ASSERT_EQ(run.wait(std::chrono::seconds(60)), 1) << run.output();
  const std::string out = run.output();
  const auto summary = e2e::linesWith(out, "files-restore: ");
  ASSERT_EQ(summary.size(), 1u) << out;
  unsigned restored = 0, failed = 0, unreported = 0;
  ASSERT_EQ(std::sscanf(summary[0].c_str(), "files-restore: %u restored, %u failed, %u of them not reported", &restored,
                        &failed, &unreported),
            3)
      << summary[0];
  EXPECT_EQ(restored + failed, unsigned{kFiles}) << out;
  EXPECT_EQ(unreported, failed) << out;
  EXPECT_GT(unreported, 0u) << out;
  EXPECT_EQ(e2e::linesWith(out, "restored file-").size(), restored) << out;
  EXPECT_EQ(e2e::linesWith(out, ": the agent sent no report").size(), unreported) << out;
  // The error comes after the summary.
  EXPECT_GT(out.find(errorLine(out)), out.find(summary[0])) << out;
  EXPECT_NE(errorLine(out), "") << out;
}

// The time-out counts time in which no byte moves either way: a file that
// goes out slower than a chunk per time-out is restored.
TEST_F(KpeerE2e, FilesRestoreOverASlowLinkOutlastsTheTimeOut) {
  const fs::path source = file("slow");
  fs::create_directories(source);
  const std::string bytes = e2e::randomBytes(1 << 20, 7);
  writeFile(source / "big.bin", bytes);
  // About 5 s for the file, 2 s of time-out.
  PacingProxy proxy(machine->localPort(), 200 * 1024);
  const auto o = machine->run({kpeerBinary().string(), "--port", std::to_string(proxy.port()), "--key",
                               (machine->dir() / "server.pem").string(), "--timeout", "2", "files-restore",
                               source.string(), "C:\\slow"},
                              machine->dir(), std::chrono::seconds(60));
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_NE(o.output.find("files-restore: 1 restored, 0 failed, 0 skipped\n"), std::string::npos) << o.output;
  EXPECT_TRUE(e2e::readFile(machine->root() / "drives" / "C" / "slow" / "big.bin") == bytes);
}

// A file kpeer cannot open fails by itself and the items after it go on;
// kpeer runs without the capabilities that let root read any file.
TEST_F(KpeerE2e, FilesRestoreFailsAnUnreadableFileAlone) {
  const fs::path source = file("mixed");
  fs::create_directories(source);
  writeFile(source / "a.txt", "a");
  writeFile(source / "b.txt", "b");
  writeFile(source / "c.txt", "c");
  fs::permissions(source / "b.txt", fs::perms::none);
  const auto o = kpeerIn("exec setpriv --bounding-set -dac_override,-dac_read_search -- \"$@\"",
                         {"files-restore", source.string(), "C:\\mixed"});
  EXPECT_EQ(o.status, 1) << o.output;
  EXPECT_EQ(e2e::linesWith(o.output, "failed b.txt: ").size(), 1u) << o.output;
  EXPECT_NE(o.output.find("failed b.txt: cannot read " + (source / "b.txt").string() + ": Permission denied\n"),
            std::string::npos)
      << o.output;
  EXPECT_NE(o.output.find("files-restore: 2 restored, 1 failed, 0 skipped\n"), std::string::npos) << o.output;
  const fs::path landed = machine->root() / "drives" / "C" / "mixed";
  EXPECT_EQ(e2e::readFile(landed / "c.txt"), "c");
  EXPECT_FALSE(fs::exists(landed / "b.txt"));
}

// Thousands of items, every fifth unreadable (kpeer runs without the
// capabilities that let root read any file): the lines of the agent's
// reports and of the files that fail by themselves come from two threads,
// yet every item has one whole line of the kind the summary counts.
TEST_F(KpeerE2e, FilesRestoreGivesEveryItemOneWholeLine) {
  const fs::path source = file("lines");
  fs::create_directories(source);
  constexpr int kFiles = 3000;
  std::set<std::string> expected;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "file-" + std::to_string(10000 + i);
    writeFile(source / name, name);
    if (i % 5 != 4) {
      expected.insert("restored " + name);
      continue;
    }
    fs::permissions(source / name, fs::perms::none);
    expected.insert("failed " + name + ": cannot read " + (source / name).string() + ": Permission denied");
  }
  const auto o = kpeerIn("exec setpriv --bounding-set -dac_override,-dac_read_search -- \"$@\" 2>errors",
                         {"files-restore", source.string(), "C:\\lines"});
  EXPECT_EQ(o.status, 1) << e2e::readFile(file("errors"));
  std::istringstream out(o.output);
  std::map<std::string, int> lines;
  std::string last;
  for (std::string line; std::getline(out, line); last = line) ++lines[line];
  EXPECT_EQ(last, "files-restore: 2400 restored, 600 failed, 0 skipped");
  lines.erase(last);
  std::vector<std::string> wrong;
  for (const auto& [line, count] : lines)
    if (count != 1 || !expected.count(line)) wrong.push_back(std::to_string(count) + "x " + line);
  for (const auto& line : expected)
    if (!lines.count(line)) wrong.push_back("0x " + line);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, the first: " << wrong.front();
}

// A directory kpeer cannot list (kpeer runs without the capabilities that
// let root read any directory) fails as one item, in plain words, and the
// items after it go on.
TEST_F(KpeerE2e, FilesRestoreFailsAnUnlistableDirectoryAlone) {
  const fs::path source = file("tree");
  fs::create_directories(source / "locked");
  fs::create_directories(source / "open");
  writeFile(source / "a.txt", "a");
  writeFile(source / "locked" / "hidden.txt", "hidden");
  writeFile(source / "open" / "b.txt", "b");
  writeFile(source / "z.txt", "z");
  fs::permissions(source / "locked", fs::perms::none);
  const auto o = kpeerIn("exec setpriv --bounding-set -dac_override,-dac_read_search -- \"$@\"",
                         {"files-restore", source.string(), "C:\\tree"});
  fs::permissions(source / "locked", fs::perms::owner_all);
  EXPECT_EQ(o.status, 1) << o.output;
  EXPECT_EQ(e2e::linesWith(o.output, "failed ").size(), 1u) << o.output;
  EXPECT_NE(o.output.find("failed locked: cannot list " + (source / "locked").string() + ": Permission denied\n"),
            std::string::npos)
      << o.output;
  EXPECT_NE(o.output.find("files-restore: 4 restored, 1 failed, 0 skipped\n"), std::string::npos) << o.output;
  const fs::path landed = machine->root() / "drives" / "C" / "tree";
  EXPECT_EQ(e2e::readFile(landed / "z.txt"), "z");
  EXPECT_EQ(e2e::readFile(landed / "open" / "b.txt"), "b");
  EXPECT_FALSE(fs::exists(landed / "locked"));
}

// The bytes of a shown name: each "%HH" is the byte 0xHH.
std::string unescaped(const std::string& shown) {
  std::string out;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] == '%' && i + 2 < shown.size() && std::isxdigit(static_cast<unsigned char>(shown[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(shown[i + 2]))) {
      out += static_cast<char>(std::stoi(shown.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += shown[i];
    }
  }
  return out;
}

// Names that hold line ends, tabs and the escape character: every item
// still has one line, whose name reads back as the item's; a link says
// what it is.
TEST_F(KpeerE2e, FilesRestoreShowsEveryNameOnOneLine) {
  const fs::path source = file("names");
  const std::vector<std::string> names = {"new\nline.txt", "carriage\rreturn.txt", "tab\there.txt", "100%.txt",
                                          "line\xe2\x80\xa8sep.txt", "dir\nname"};
  fs::create_directories(source / "dir\nname");
  for (const auto& name : names)
    if (name != "dir\nname") writeFile(source / name, name);
  writeFile(source / "dir\nname" / "in\n.txt", "inner");
  fs::create_symlink("tab\there.txt", source / "link\n");
  const auto o = kpeerIn("exec \"$@\" 2>errors", {"files-restore", source.string(), "C:\\names"});
  std::set<std::string> expected(names.begin(), names.end());
  expected.insert("dir\nname\\in\n.txt");
  std::istringstream out(o.output);
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), expected.size() + 1) << o.output;
  std::set<std::string> read;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.rfind("restored ", 0) == 0) read.insert(unescaped(line.substr(9)));
    else if (line.rfind("failed ", 0) == 0) read.insert(unescaped(line.substr(7, line.find(": ") - 7)));
    else ADD_FAILURE() << line;
  }
  EXPECT_EQ(read, expected) << o.output;
  EXPECT_NE(o.output.find("restored 100%25.txt\n"), std::string::npos) << o.output;
  EXPECT_EQ(lines.back().rfind("files-restore: ", 0), 0u) << o.output;
  const std::string errors = e2e::readFile(file("errors"));
  EXPECT_EQ(e2e::linesWith(errors, "kpeer: skipping "),
            std::vector<std::string>{"kpeer: skipping " + source.string() + "/link%0A (a symbolic link)"})
      << errors;
}

// A files-restore stopped on the way says how many items stand: the
// small files are restored, the large one goes out slowly, showing its
// progress (KPEER_PROGRESS_MS=0: at each step).
TEST_F(KpeerE2e, AnInterruptedFilesRestoreSaysHowFarItGot) {
  const fs::path source = file("slow");
  fs::create_directories(source);
  for (const std::string name : {"a.txt", "b.txt", "c.txt"}) writeFile(source / name, name);
  writeFile(source / "z.bin", e2e::randomBytes(8 << 20, 3));
  PacingProxy proxy(machine->localPort(), 200 * 1024);
  auto run = machine->start({"/bin/sh", "-c", "KPEER_PROGRESS_MS=0 exec \"$@\"", "sh", kpeerBinary().string(),
                             "--port", std::to_string(proxy.port()), "--key", (machine->dir() / "server.pem").string(),
                             "files-restore", source.string(), "C:\\slow"},
                            machine->dir());
  ASSERT_TRUE(e2e::waitUntil([&] {
    const std::string out = run.output();
    return (e2e::linesWith(out, "restored ").size() == 3 && out.find("files-restore: z.bin: ") != std::string::npos) ||
           !run.running();
  })) << run.output();
  const auto shown = e2e::linesWith(run.output(), "files-restore: z.bin: ");
  ASSERT_FALSE(shown.empty()) << run.output();
  EXPECT_NE(shown[0].find("/8.4 MB"), std::string::npos) << shown[0];
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(std::chrono::seconds(20)), -1);
  EXPECT_EQ(run.endingSignal(), SIGINT) << run.output();
  EXPECT_EQ(errorLine(run.output()), "kpeer: files-restore interrupted after 3 of 4 items") << run.output();
}

// Off a terminal, the image checks and the encoding ahead show lines of
// progress (KPEER_PROGRESS_MS=0: at each step).
TEST_F(KpeerE2e, LongStepsShowTheirProgress) {
  const fs::path image = file("c.img");
  kpeerOk({"backup", kVolume, "-o", image.string()});
  const std::string blocks = std::to_string(usedBlocks(image).size());
  // The lines "STEP: N/BLOCKS blocks, ..." of a step.
  const auto progressLines = [&](const std::string& output, const std::string& step) {
    std::size_t count = 0;
    for (const auto& line : e2e::linesWith(output, "/" + blocks + " blocks, "))
      count += line.rfind(step, 0) == 0 && std::isdigit(static_cast<unsigned char>(line[step.size()]));
    return count;
  };
  const auto verify = kpeerIn("KPEER_PROGRESS_MS=0 exec \"$@\"", {"verify", image.string()});
  ASSERT_EQ(verify.status, 0) << verify.output;
  EXPECT_GT(progressLines(verify.output, "verify: "), 1u) << verify.output;

  kmachine({"disk", "add", "1", "--size", "300M"});
  kmachine({"disk", "mbr", "1", "7:2048:524288"});
  const auto restore = kpeerIn("KPEER_PROGRESS_MS=0 exec \"$@\"",
                               {"restore", image.string(), "Disk 1 Partition 0", "--compress", "--encode-first"});
  ASSERT_EQ(restore.status, 0) << restore.output;
  for (const std::string step : {"restore: checking the image: ", "restore: encoding: ", "restore: "})
    EXPECT_GT(progressLines(restore.output, step), 1u) << step << "\n" << restore.output;
  const auto encoded = e2e::linesWith(restore.output, " blocks encoded ahead into ");
  ASSERT_EQ(encoded.size(), 1u) << restore.output;
  double seconds = 0;
  char unit[4] = {};
  const std::size_t in = encoded[0].find(" bytes in ");
  ASSERT_NE(in, std::string::npos) << encoded[0];
  const std::string figure = encoded[0].substr(in + 10);
  ASSERT_EQ(std::sscanf(figure.c_str(), "%lf %3s", &seconds, unit), 2) << encoded[0];
  EXPECT_EQ(figure.find('.'), figure.find(' ') - 4) << "three decimals: " << encoded[0];

  // The wait for a slow snapshot.
  kmachine({"vss", "fault", "DoSnapshotSet", "delay", "2s"});
  const auto backup = kpeerIn("KPEER_PROGRESS_MS=0 exec \"$@\"", {"backup", kVolume, "-o", file("d.img").string()});
  ASSERT_EQ(backup.status, 0) << backup.output;
  EXPECT_FALSE(e2e::linesWith(backup.output, "backup: waiting for the agent's snapshot: 1 s").empty())
      << backup.output;
}

// kpeer's first uses, each with a HOME of its own, without an agent.
using KpeerFirstUseE2e = e2e::SessionTest;

// First uses at once in a new HOME: every one prints the key kept in
// ~/.kpeer/server.pem, none reads a key half written, and nothing else
// stays beside it.
TEST_F(KpeerFirstUseE2e, ConcurrentFirstUsesAllPrintTheOneKeyKept) {
  constexpr int kRounds = 4, kUses = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const fs::path home = machine->dir() / ("home-" + std::to_string(round));
    fs::create_directories(home);
    std::vector<e2e::Background> uses;
    for (int i = 0; i < kUses; ++i)
      uses.push_back(machine->start({"/usr/bin/env", "HOME=" + home.string(), kpeerBinary().string(), "pubkey"}));
    for (auto& use : uses) EXPECT_EQ(use.wait(), 0) << use.output();
    const std::string kept = peer::ServerKeys::load((home / ".kpeer" / "server.pem").string()).publicPem();
    for (auto& use : uses) EXPECT_EQ(use.output(), kept);
    EXPECT_EQ(namesIn(home / ".kpeer"), std::set<std::string>{"server.pem"});
  }
}

// A first use killed at each step of writing its key (KPEER_KILL_KEY) leaves
// its temporary; the next use removes it, and leaves alone every other name:
// a temporary whose process lives or whose lock is held (a run in another
// PID namespace), and names not of a temporary's exact form.
TEST_F(KpeerFirstUseE2e, TheNextUseRemovesTheKeyTemporaryOfAKilledFirstUse) {
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const auto tag = [](pid_t pid, const std::string& random = "0123456789abcdef") {
    return "server.pem.new." + std::to_string(pid) + "-" + random;
  };
  const std::set<std::string> others = {tag(::getpid()), tag(dead, "fedcba9876543210"), tag(dead, "0123456789ABCDEF"),
                                        "server.pem.new.0" + tag(dead).substr(15), tag(dead) + ".x",
                                        "other.pem.new." + tag(dead).substr(15), tag(dead, "0123")};
  const std::string directory = tag(dead, "00000000ffffffff");
  for (int step = 1; step <= 4; ++step) {
    SCOPED_TRACE("killed after step " + std::to_string(step));
    const fs::path home = machine->dir() / ("home-" + std::to_string(step)), keys = home / ".kpeer";
    fs::create_directories(home);
    const auto use = [&](const std::vector<std::string>& hook) {
      std::vector<std::string> argv = {"/usr/bin/env", "HOME=" + home.string()};
      argv.insert(argv.end(), hook.begin(), hook.end());
      argv.insert(argv.end(), {kpeerBinary().string(), "pubkey"});
      return machine->run(argv);
    };
    const auto killed = use({"KPEER_KILL_KEY=" + std::to_string(step)});
    EXPECT_EQ(killed.status, -1) << killed.output;
    auto names = namesIn(keys);
    EXPECT_EQ(names.size(), step == 4 ? 2u : 1u);
    EXPECT_EQ(names.count("server.pem"), step == 4 ? 1u : 0u);
    for (const auto& name : others) writeFile(keys / name, "");
    fs::create_directory(keys / directory);
    // The one of a dead process number whose lock is held.
    const int held = ::open((keys / tag(dead, "fedcba9876543210")).c_str(), O_RDWR | O_CLOEXEC);
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &whole), 0);

    const auto next = use({});
    ::close(held);
    EXPECT_EQ(next.status, 0) << next.output;
    EXPECT_EQ(next.output, peer::ServerKeys::load((keys / "server.pem").string()).publicPem());
    auto expected = others;
    expected.insert({"server.pem", directory});
    EXPECT_EQ(namesIn(keys), expected);
  }
}

// A key that cannot be written is named, and nothing is left beside it
// (kpeer runs without the capabilities that let root write anywhere).
TEST_F(KpeerFirstUseE2e, AKeyThatCannotBeWrittenIsNamed) {
  const fs::path readOnly = machine->dir() / "read-only";
  fs::create_directories(readOnly);
  fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec);
  for (const auto& [key, reason] : {std::pair{machine->dir() / "missing" / "server.pem", "No such file or directory"},
                                    std::pair{readOnly / "server.pem", "Permission denied"}}) {
    const auto o = machine->run({"/usr/bin/setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--",
                                 kpeerBinary().string(), "--key", key.string(), "pubkey"});
    EXPECT_EQ(o.status, 1) << o.output;
    EXPECT_EQ(o.output, "kpeer: cannot write " + key.string() + ": " + reason + "\n");
  }
  EXPECT_TRUE(fs::is_empty(readOnly));
}

}  // namespace
