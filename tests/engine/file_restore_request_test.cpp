// File restores over a loopback connection into a drives directory of the
// test's own.
#include "engine/file_restore_request.h"

#include "loopback_request.h"
#include "peer/codes.h"
#include "peer/file_restore_exchange.h"
#include "peer/reply.h"
#include "platform/fake/fake_files.h"
#include "platform/fake/fake_storage.h"
#include "platform/linux/linux_files.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

namespace {

namespace bfs = boost::filesystem;

// 2020-01-02 03:04:05 UTC as FILETIME, and as seconds since 1970.
constexpr std::uint64_t fileTime2020 = 132224078450000000ULL;
constexpr std::uint64_t unixTime2020 = 1577934245ULL;
// A FILETIME counts 100 ns ticks, and fileTime1970 is the Unix epoch on that scale. A Unix second
// s therefore maps to fileTime1970 + s * 10,000,000, and unixTime2020 is the same instant as
// fileTime2020.
constexpr std::uint64_t fileTime1970 = 116444736000000000ULL;

// Creates missing parent directories, then writes the text as raw bytes.
void writeText(const bfs::path& path, const std::string& text) {
  bfs::create_directories(path.parent_path());
  std::ofstream(path.string(), std::ios::binary) << text;
}

// Entry names of one directory, not recursive. Tests compare these sets to show that no temporary
// or stray file was left.
std::set<std::string> names(const bfs::path& directory) {
  std::set<std::string> out;
  for (const auto& e : bfs::directory_iterator(directory)) out.insert(e.path().filename().string());
  return out;
}

std::string contents(const bfs::path& path) {
  std::ifstream in(path.string(), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class FileRestoreRequestTest : public LoopbackRequestTest {
 protected:
  // The error counter is reset because it carries over between requests (see the fifty-failure
  // test). FakeFiles is rooted at base/drives and installed with the one-drive machine.
  void SetUp() override {
    LoopbackRequestTest::SetUp();
    fileRestoreErrorCount = 0;
    files = std::make_shared<platform::FakeFiles>((base / "drives").string());
    auto p = machinePlatform();
    p->files = files;
    platform::install(std::move(p));
  }

  // A machine whose one drive is C:.
  static std::unique_ptr<platform::Platform> machinePlatform() {
    // One volume mounted at C:\, which drive() maps to base/drives/C.
    auto p = newPlatform();
    auto storage = std::make_shared<platform::fake::FakeStorage>();
    platform::fake::FakeVolume c;
    c.guidPath = "\\\\?\\Volume{c0000000-0000-0000-0000-000000000000}\\";
    c.mountPoints = {"C:\\"};
    storage->addVolume(c);
    p->storage = storage;
    return p;
  }

  bfs::path drive() const { return base / "drives" / "C"; }
  bfs::path root() const { return drive() / "restore"; }

  // A file restore into C:\restore that the agent has accepted.
  void accepted() {
    // Sends the request and reads the accept, leaving the session where a test can send the file
    // list by hand.
    serveOne<FileRestoreRequest>();
    peer::FileRestoreFields f;
    f.destPath = "C:\\restore";
    session_->send(peer::fileRestorePayload(f));
    ASSERT_EQ(peer::readReplyCode(*session_), peer::PROT_REQUEST_ACCEPTED);
  }

  // The whole exchange: request, accept, every item and its outcome, and the closing code.
  peer::FileRestoreResult run(const std::vector<peer::FileItem>& items) {
    serveOne<FileRestoreRequest>();
    peer::FileRestoreFields f;
    f.destPath = "C:\\restore";
    return peer::fileRestore(*session_, f, items);
  }

  static peer::FileItem file(const std::string& path, const std::vector<std::string>& chunks,
                             std::uint64_t counter, const peer::Bytes& srcfs = "ntfs") {
    // The size is summed from the chunks so the record matches the data, unless a test replaces
    // the record.
    std::uint64_t size = 0;
    for (const auto& c : chunks) size += c.size();
    peer::FileItem item;
    // The times go in as {accessed, written, created}, as the directory checks below show with +3,
    // +4 and +5.
    item.record = peer::fileAttributes(path, size, false, {fileTime2020, fileTime2020 + 1, fileTime2020 + 2}, srcfs)
                      .bytes();
    item.counter = counter;
    item.chunks = chunks;
    return item;
  }
  static peer::FileItem directory(const std::string& path, std::uint64_t counter) {
    peer::FileItem item;
    item.record = peer::fileAttributes(path, 0, true, {fileTime2020 + 3, fileTime2020 + 4, fileTime2020 + 5}).bytes();
    item.counter = counter;
    return item;
  }

  std::shared_ptr<platform::FakeFiles> files;
};

TEST_F(FileRestoreRequestTest, RestoresFilesAndDirectoriesWithTheirTimes) {
  peer::FileItem chunked = file("docs\\report.txt", {"hello ", "world"}, 2);
  // Keep-alives sent before this item's data must not disturb its restore.
  chunked.keepAlivesBefore = 2;
  peer::FileItem unixFile = file("docs/unix.txt", {"u"}, 4, "ext4");
  unixFile.record = peer::fileAttributes("docs/unix.txt", 1, false, {0, unixTime2020, 1}, "ext4").bytes();
  // Only "ntfs" names an NTFS source: its times are seconds, and it needs no flags.
  peer::FileItem upperFile = file("docs/upper.txt", {"n"}, 5, "NTFS");
  upperFile.record = peer::fileAttributes("docs/upper.txt", 1, false, {0, 0, 0}, "NTFS").bytes();
  // Five items with counters 1 to 5 in order. The directory comes first, so its times must wait
  // until the files in it are written.
  const auto r = run({directory("docs", 1), chunked, file("docs\\sub\\empty.bin", {}, 3), unixFile, upperFile});

  EXPECT_EQ(outcome(), "") << records();
  EXPECT_EQ(r.accepted, peer::PROT_REQUEST_ACCEPTED);
  ASSERT_EQ(r.outcomes.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(r.outcomes[i].restored) << r.outcomes[i].reason;
    EXPECT_EQ(r.outcomes[i].counter, i + 1);
  }
  EXPECT_EQ(r.done, peer::PROT_FILE_RESTORE_DONE);
  EXPECT_EQ(contents(root() / "docs" / "report.txt"), "hello world");
  EXPECT_TRUE(bfs::is_regular_file(root() / "docs" / "sub" / "empty.bin"));
  EXPECT_EQ(bfs::file_size(root() / "docs" / "sub" / "empty.bin"), 0u);

  // File times as they are written; the directory's after every file; the
  // seconds of a non-NTFS source converted.
  ASSERT_EQ(files->timesSet.size(), 5u);
  const auto& dirTimes = files->timesSet.back();
  EXPECT_TRUE(dirTimes.directory);
  // Paths are compared in canonical form, as the fake records the resolved path.
  EXPECT_EQ(dirTimes.path, std::filesystem::canonical((root() / "docs").string()));
  EXPECT_EQ(dirTimes.times.created, fileTime2020 + 5);
  EXPECT_EQ(dirTimes.times.accessed, fileTime2020 + 3);
  EXPECT_EQ(dirTimes.times.written, fileTime2020 + 4);
  // A file's times go on it before it takes its name, in the same directory.
  const auto& first = files->timesSet.front();
  EXPECT_FALSE(first.directory);
  EXPECT_EQ(first.path.parent_path(), std::filesystem::canonical((root() / "docs").string()));
  // The first times set went to a temporary name beside report.txt, not to report.txt itself.
  EXPECT_NE(first.path.filename(), "report.txt") << first.path;
  EXPECT_EQ(first.times.created, fileTime2020 + 2);
  const auto& unix = files->timesSet[2];
  EXPECT_EQ(unix.times.accessed, fileTime1970);
  EXPECT_EQ(unix.times.written, fileTime2020);
  // The record's created time of 1 second maps to fileTime1970 + 10,000,000 ticks.
  EXPECT_EQ(unix.times.created, fileTime1970 + 10000000);
  const auto& upper = files->timesSet[3];
  EXPECT_EQ(upper.times.written, fileTime1970);
}

TEST_F(FileRestoreRequestTest, EmptyListCreatesNothing) {
  const auto r = run({});
  EXPECT_EQ(outcome(), "");
  EXPECT_EQ(r.done, peer::PROT_FILE_RESTORE_DONE);
  // Nothing is created, not even the restore root.
  EXPECT_TRUE(bfs::is_empty(drive()));
}

TEST_F(FileRestoreRequestTest, FailedItemIsReportedAndTheNextOneRestored) {
  // Occupies the name that the "file over a directory" case tries to write.
  bfs::create_directories(root() / "taken");
  peer::FileItem keepAliveBetween = file("ka.txt", {"ab", "cd"}, 1);
  keepAliveBetween.keepAlivesBetween = 1;
  peer::FileItem wrongCounter = file("wc.txt", {"ab"}, 1);
  wrongCounter.chunkCounter = 9;
  peer::FileItem oversized = file("ov.txt", {"abc"}, 1);
  // The record declares 1 byte while the chunk carries 3.
  oversized.record = peer::fileAttributes("ov.txt", 1, false, {}).bytes();
  peer::FileItem noSize = file("ns.txt", {}, 1);
  noSize.record = peer::fileAttributes("ns.txt", 0, false, {}).remove("fileSize").bytes();
  peer::FileItem noFlags = file("nf.txt", {}, 1);
  noFlags.record = peer::fileAttributes("nf.txt", 0, false, {}).remove("mftFlags").bytes();
  peer::FileItem dirWithData = directory("dd", 1);
  dirWithData.record = peer::fileAttributes("dd", 3, true, {}).bytes();
  dirWithData.chunks = {"abc"};
  peer::FileItem undecodable = file("x", {}, 1);
  // Four bytes that do not decode as attributes, so the path is shown empty.
  undecodable.record = "\x00\x00\x00\x01";

  const struct {
    const char* what;
    peer::FileItem item;
    std::string reason;
  } cases[] = {
      {"keep-alive between chunks", keepAliveBetween,
       "Could not restore file (ka.txt): Protocol error.  Expected PROT_FILE_DATA_CHUNK but received 0xe1e7e5f9"},
      {"chunk of another file", wrongCounter,
       "Could not restore file (wc.txt): Protocol error reading file data.  Expected chunkFileCounter(9) == "
       "fileCounter(1)"},
      {"chunk larger than the rest", oversized,
       "Could not restore file (ov.txt): Protocol error reading file data.  Expected Expected bytesLeft(1) >= "
       "chunkSize(3)"},
      {"no fileSize", noSize, "Could not restore file (): Unable to read attribute 'fileSize' from NtfsFileAttributes"},
      {"NTFS source without mftFlags", noFlags,
       "Could not restore file (nf.txt): Unable to read attribute 'mftFlags' from NtfsFileAttributes"},
      {"directory with data", dirWithData, "Could not restore file (dd): Error occurred and did not write entire file (dd)"},
      {"file over a directory", file("taken", {"x"}, 1),
       "Could not restore file (taken): A directory of the same name already exists."},
      {"record that does not decode", undecodable,
       "Could not restore file (): Unable to read attribute 'fileSize' from NtfsFileAttributes"},
  };
  for (const auto& c : cases) {
    // Each bad item is followed by after.txt, to show the stream stays in step and the next item
    // still restores.
    const auto r = run({c.item, file("after.txt", {"fine"}, 2)});
    EXPECT_EQ(outcome(), "") << c.what;
    ASSERT_EQ(r.outcomes.size(), 2u) << c.what;
    EXPECT_FALSE(r.outcomes[0].restored) << c.what;
    EXPECT_EQ(r.outcomes[0].counter, 1u) << c.what;
    // rfind at 0 returning 0 means the reason starts with the expected text.
    EXPECT_EQ(r.outcomes[0].reason.rfind(c.reason, 0), 0u) << c.what << ": " << r.outcomes[0].reason;
    EXPECT_TRUE(r.outcomes[1].restored) << c.what << ": " << r.outcomes[1].reason;
    EXPECT_EQ(contents(root() / "after.txt"), "fine") << c.what;
    EXPECT_EQ(r.done, peer::PROT_FILE_RESTORE_DONE) << c.what;
    // Removed so that the next case writes after.txt afresh.
    bfs::remove(root() / "after.txt");
  }
  // The directory itself is made before its data is refused.
  EXPECT_TRUE(bfs::is_directory(root() / "dd"));
}

TEST_F(FileRestoreRequestTest, PathsThatLeaveTheRootOrNameADeviceOrAStreamAreRefused) {
  bfs::create_directories(root());
  const std::string leaves = "leaves the restore root";
  const std::string device = "names a device";
  const std::string stream = "names a stream";
  const std::string dots = "has a name of only dots and spaces";
  const std::string nul = "holds a NUL character";
  const struct {
    std::string path;
    std::string why;
  } cases[] = {
      {"../escape.txt", leaves},  {"a/../../escape.txt", leaves}, {"a\\..\\..\\escape.txt", leaves},
      {"..", leaves},             {"\\..\\escape.txt", leaves}, {"C:\\escape.txt", leaves},
      {"\\C:\\escape.txt", leaves}, {"c:/escape.txt", leaves},
      {std::string("..\0x/escape.txt", 15), nul}, {std::string("dir/a\0", 6), nul},
      {"file.txt:stream", stream}, {"co:lon.txt", stream},         {"dir/a:b", stream},
      {"a:b", stream},            {"a::$DATA", stream},           {"x:", stream},
      {"D:escape.txt", stream},   {"dir/C:\\x", stream},
      {"CON", device},            {"dir/nul.txt", device},        {"NUL.txt", device},
      {"LPT1", device},           {"com9.log", device},           {"COM0", device},
      {"lpt0.txt", device},       {"CONIN$", device},             {"conout$.log", device},
      {"Com\xC2\xB9", device},     {"LPT\xC2\xB2.txt", device},     {"com\xC2\xB3", device},
      {"AUX .txt", device},       {".. ", dots},                  {"...", dots},
      {" ..", dots},              {"dir/ ", dots},                {". .", dots},
  };
  for (const auto& c : cases) {
    const std::string& path = c.path;
    const auto r = run({file(path, {"bad"}, 1), file("after.txt", {"fine"}, 2)});
    EXPECT_EQ(outcome(), "") << path;
    ASSERT_EQ(r.outcomes.size(), 2u) << path;
    EXPECT_FALSE(r.outcomes[0].restored) << path;
    // The bare message: no source location; the whole path, a NUL shown as <U+0000>.
    std::string shown;
    // Backslashes are shown as '/' and NUL as <U+0000>, so "a\..\..\escape.txt" is reported as
    // "a/../../escape.txt".
    for (char ch : path)
      shown += ch == '\\' ? std::string("/") : ch == '\0' ? std::string("<U+0000>") : std::string(1, ch);
    EXPECT_EQ(r.outcomes[0].reason,
              "Could not restore file (" + shown + "): Refused a path that " + c.why + ": " + shown);
    EXPECT_TRUE(r.outcomes[1].restored) << path;
  }
  // None of the refused paths created anything, not even a parent directory.
  EXPECT_FALSE(bfs::exists(drive() / "escape.txt"));
  EXPECT_FALSE(bfs::exists(root() / "dir"));
  EXPECT_EQ(names(root()), std::set<std::string>{"after.txt"});
  // Names that only look alike stay allowed, and a leading separator starts
  // at the restore root.
  const std::vector<std::string> alike = {"..data/console.txt", "a/./b.txt", "\\lead\\file.txt", "//etc/passwd",
                                          "console.txt", "aux2", "COM10", "comma", "null", "a.nul", "LPT10.txt",
                                          ".hidden", "a. b"};
  std::vector<peer::FileItem> items;
  // Counters run from 1 in list order, so an outcome's counter minus one indexes its path in
  // alike.
  for (const auto& path : alike) items.push_back(file(path, {"ok"}, items.size() + 1));
  const auto r = run(items);
  ASSERT_EQ(r.outcomes.size(), alike.size());
  for (const auto& o : r.outcomes) EXPECT_TRUE(o.restored) << alike[o.counter - 1] << ": " << o.reason;
  EXPECT_EQ(contents(root() / "..data" / "console.txt"), "ok");
  EXPECT_EQ(contents(root() / "a" / "b.txt"), "ok");
  EXPECT_EQ(contents(root() / "lead" / "file.txt"), "ok");
  // A leading double separator is taken from the restore root, so the file lands under root()/etc.
  EXPECT_EQ(contents(root() / "etc" / "passwd"), "ok");
  EXPECT_EQ(contents(root() / "LPT10.txt"), "ok");
}

TEST_F(FileRestoreRequestTest, ControlCharactersInNamesAreShownAsCodes) {
  bfs::create_directories(root());
  // A directory name carrying an escape sequence, which must come back as codes.
  peer::FileItem dirWithData = directory("d\x1B[31m", 1);
  dirWithData.record = peer::fileAttributes("d\x1B[31m", 1, true, {}).bytes();
  dirWithData.chunks = {"x"};
  const struct {
    peer::FileItem item;
    std::string reason;
  } cases[] = {
      {file(std::string("a\nERROR forged\r\x01\x1F\x7F\0:b", 21), {"bad"}, 1),
       "Could not restore file (a<U+000A>ERROR forged<U+000D><U+0001><U+001F><U+007F><U+0000>:b): Refused a path "
       "that holds a NUL character: a<U+000A>ERROR forged<U+000D><U+0001><U+001F><U+007F><U+0000>:b"},
      {file("x\ty\\a:b", {"bad"}, 1),
       "Could not restore file (x<U+0009>y/a:b): Refused a path that names a stream: x<U+0009>y/a:b"},
      {dirWithData,
       "Could not restore file (d<U+001B>[31m): Error occurred and did not write entire file (d<U+001B>[31m)"},
  };
  for (const auto& c : cases) {
    const auto r = run({c.item});
    EXPECT_EQ(outcome(), "");
    ASSERT_EQ(r.outcomes.size(), 1u);
    EXPECT_EQ(r.outcomes[0].reason.rfind(c.reason, 0), 0u) << r.outcomes[0].reason;
  }
  serveOne<FileRestoreRequest>();
  peer::FileRestoreFields f;
  f.destPath = "C:\\restore\\new\nline\\a:b";
  // A bad destination is refused at the accept, and the log shows its control character as a code.
  EXPECT_EQ(peer::fileRestore(*session_, f, {}).accepted, peer::PROT_ERROR);
  EXPECT_EQ(outcome().rfind("Refused destination path (C:\\restore\\new<U+000A>line\\a:b): it names a stream", 0), 0u)
      << outcome();
}

TEST_F(FileRestoreRequestTest, LinksAlreadyBelowTheRootAreNotFollowed) {
  const bfs::path outside = base / "outside";
  bfs::create_directories(outside);
  bfs::create_directories(root() / "real");
  // Links placed below the root before the request: one to a directory outside, one dangling to a
  // file outside.
  bfs::create_directory_symlink(outside, root() / "linked");
  bfs::create_symlink(outside / "target.txt", root() / "dangling.txt");
  for (const std::string& path : std::vector<std::string>{"linked/escape.txt", "linked\\sub\\escape.txt",
                                                           "dangling.txt"}) {
    const auto r = run({file(path, {"bad"}, 1), file("real/after.txt", {"fine"}, 2)});
    ASSERT_EQ(r.outcomes.size(), 2u) << path;
    EXPECT_FALSE(r.outcomes[0].restored) << path;
    EXPECT_NE(r.outcomes[0].reason.find("Refused a path that leaves the restore root"), std::string::npos)
        << path << ": " << r.outcomes[0].reason;
    EXPECT_TRUE(r.outcomes[1].restored) << path;
  }
  // Nothing was written through either link.
  EXPECT_TRUE(bfs::is_empty(outside));
  EXPECT_EQ(contents(root() / "real" / "after.txt"), "fine");
}

TEST_F(FileRestoreRequestTest, LinksSwappedInAfterTheAcceptAreNeverFollowed) {
  const bfs::path outside = base / "outside";
  bfs::create_directories(outside / "d");
  bfs::create_directories(root() / "sub");
  // The request is accepted before any link is swapped in.
  ASSERT_NO_FATAL_FAILURE(accepted());
  peer::Connection& c = session_->connection();
  c.sendCode(peer::PROT_FILE_LIST_BEGIN);
  std::uint64_t counter = 0;
  // Sends one entry, its chunks, reads its outcome, then ends the item. The lambda numbers items
  // itself, so the counters passed to file() do not matter.
  auto restore = [&](const peer::FileItem& item) {
    peer::sendFileEntry(c, item.record, ++counter);
    for (const auto& chunk : item.chunks) peer::sendFileChunk(c, counter, chunk);
    const peer::FileOutcome o = peer::readFileOutcome(c);
    peer::sendFileEnd(c);
    return o;
  };
  auto swapForLink = [&](const bfs::path& directory) {
    // The real directory is kept under a .real name, and a link to outside takes its place.
    bfs::rename(directory, directory.string() + ".real");
    bfs::create_directory_symlink(outside, directory);
  };
  const std::string link = "Refused a path that leaves the restore root: ";

  // Creates sub/d while sub is still a real directory.
  EXPECT_TRUE(restore(directory("sub/d", 0)).restored);
  // A directory below the destination, then the destination itself.
  swapForLink(root() / "sub");
  const auto below = restore(file("sub/x.txt", {"bad"}, 0));
  EXPECT_EQ(below.reason, "Could not restore file (sub/x.txt): " + link + "sub/x.txt");
  EXPECT_TRUE(restore(file("other.txt", {"fine"}, 0)).restored);
  // Now the restore root itself is a link to outside, and its contents sit in restore.real.
  swapForLink(root());
  const auto destination = restore(file("y.txt", {"bad"}, 0));
  EXPECT_EQ(destination.reason, "Could not restore file (y.txt): " + link + "y.txt");
  // The same directory that restored before is refused once its parent is a link.
  EXPECT_FALSE(restore(directory("sub/d", 0)).restored);
  c.sendCode(peer::PROT_FILE_LIST_END);
  EXPECT_EQ(c.readCode(), peer::PROT_FILE_RESTORE_DONE);
  EXPECT_EQ(outcome(), "");

  // Nothing outside, no temporary file anywhere, and the directory's times
  // went nowhere through the link.
  EXPECT_TRUE(bfs::is_empty(outside / "d"));
  EXPECT_EQ(names(outside), std::set<std::string>{"d"});
  // other.txt went into the real root before it was swapped; sub is the link and sub.real the
  // moved directory.
  EXPECT_EQ(names(drive() / "restore.real"), (std::set<std::string>{"other.txt", "sub", "sub.real"}));
  EXPECT_TRUE(bfs::is_symlink(drive() / "restore.real" / "sub"));
  EXPECT_EQ(contents(drive() / "restore.real" / "other.txt"), "fine");
  EXPECT_EQ(names(drive() / "restore.real" / "sub.real"), std::set<std::string>{"d"});
  // No times call resolved to a path under outside.
  for (const auto& call : files->timesSet)
    EXPECT_EQ(call.path.string().find(std::filesystem::canonical(outside.string()).string()), std::string::npos)
        << call.path;
}

TEST_F(FileRestoreRequestTest, DriveRootThatIsALinkIsRefusedBeforeAnythingIsCreated) {
  const bfs::path outside = base / "outside";
  bfs::create_directories(outside);
  bfs::create_directories(drive().parent_path());
  // The drive directory itself is a link to outside.
  bfs::create_directory_symlink(outside, drive());
  serveOne<FileRestoreRequest>();
  peer::FileRestoreFields f;
  f.destPath = "C:\\restore";
  EXPECT_EQ(peer::fileRestore(*session_, f, {file("escape.txt", {"bad"}, 1)}).accepted, peer::PROT_ERROR);
  // The request is refused at the accept, naming the drive's root.
  EXPECT_EQ(outcome().rfind("Cannot open the drive's root " + drive().string() + ": ", 0), 0u) << outcome();
  EXPECT_TRUE(bfs::is_empty(outside));
}

TEST_F(FileRestoreRequestTest, TemporaryFileSwappedBeforeItsRenameFailsTheItemAndStays) {
  const bfs::path outside = base / "outside";
  writeText(outside / "victim.txt", "original");
  bfs::create_directories(root());
  // Once the first file is written, its temporary name becomes a link.
  bool swapped = false;
  // On the first call only (std::exchange returns the previous flag), the temporary file's path is
  // found through /proc/self/fd and replaced by a link to victim.txt.
  files->beforeTimes = [&](int descriptor) {
    if (std::exchange(swapped, true)) return;
    const auto temporary = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(descriptor));
    std::filesystem::remove(temporary);
    std::filesystem::create_symlink((outside / "victim.txt").string(), temporary);
  };
  const auto r = run({file("swapped.txt", {"bad"}, 1), file("after.txt", {"fine"}, 2)});
  EXPECT_EQ(outcome(), "");
  ASSERT_EQ(r.outcomes.size(), 2u);
  EXPECT_EQ(r.outcomes[0].reason,
            "Could not restore file (swapped.txt): The file was replaced by another while it was put in place.");
  EXPECT_TRUE(r.outcomes[1].restored) << r.outcomes[1].reason;
  // The link that took the name is left as it is, and nothing went through it.
  EXPECT_EQ(names(root()), (std::set<std::string>{"after.txt", "swapped.txt"}));
  EXPECT_TRUE(bfs::is_symlink(root() / "swapped.txt"));
  EXPECT_EQ(contents(outside / "victim.txt"), "original");
  EXPECT_EQ(contents(root() / "after.txt"), "fine");
}

// Mounts in a mount namespace of the test process's own, undone at the end.
class PrivateMounts {
 public:
  PrivateMounts() {
    // A new mount namespace whose mounts are all made private, so mounts made here do not
    // propagate. Without the needed privilege allowed_ stays false and the test skips.
    allowed_ = ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }
  ~PrivateMounts() {
    // Unmounts in reverse order with a lazy detach, so nested mounts come off before their
    // parents.
    for (auto at = made_.rbegin(); at != made_.rend(); ++at) ::umount2(at->c_str(), MNT_DETACH);
  }
  bool allowed() const { return allowed_; }
  bool tmpfs(const bfs::path& at) { return add(::mount("none", at.c_str(), "tmpfs", 0, "size=16m"), at); }
  bool bind(const bfs::path& from, const bfs::path& at) {
    return add(::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr), at);
  }

 private:
  // Only successful mounts are recorded for undoing.
  bool add(int result, const bfs::path& at) {
    if (result == 0) made_.push_back(at);
    return result == 0;
  }
  bool allowed_ = false;
  std::vector<bfs::path> made_;
};

TEST_F(FileRestoreRequestTest, MountPointsBelowTheDriveRootAreNotCrossed) {
  // The drive's root is a mount of its own; below it, one mount point leads
  // to another file system and one to elsewhere on the same one.
  const bfs::path outside = base / "outside";
  bfs::create_directories(outside / "d");
  writeText(outside / "victim.txt", "original");
  bfs::create_directories(drive());
  PrivateMounts mounts;
  // The drive becomes a tmpfs of its own, so "outside" lies on another file system.
  if (!mounts.allowed() || !mounts.tmpfs(drive())) GTEST_SKIP() << "mounting is not allowed here";
  const bfs::path elsewhere = drive() / "elsewhere";
  bfs::create_directories(elsewhere / "d");
  writeText(elsewhere / "victim.txt", "original");
  for (const char* at : {"other", "same"}) bfs::create_directories(root() / at);
  // other reaches another file system, while same reaches elsewhere on the drive's own tmpfs.
  ASSERT_TRUE(mounts.bind(outside, root() / "other"));
  ASSERT_TRUE(mounts.bind(elsewhere, root() / "same"));

  const std::string link = "Refused a path that leaves the restore root: ";
  for (const std::string at : {"other", "same"}) {
    // A file, a file in a new directory, the mount point itself as a directory, and a directory
    // below it.
    const std::vector<std::string> paths = {at + "/victim.txt", at + "/new/x.txt", at, at + "/d"};
    const auto r = run({file(paths[0], {"bad"}, 1), file(paths[1], {"bad"}, 2), directory(paths[2], 3),
                        directory(paths[3], 4), file("after.txt", {"fine"}, 5)});
    EXPECT_EQ(outcome(), "") << at;
    ASSERT_EQ(r.outcomes.size(), 5u) << at;
    for (std::size_t i = 0; i < paths.size(); ++i)
      EXPECT_EQ(r.outcomes[i].reason, "Could not restore file (" + paths[i] + "): " + link + paths[i]) << at;
    EXPECT_TRUE(r.outcomes[4].restored) << at << ": " << r.outcomes[4].reason;

    // The destination itself through the mount point, as through a link.
    serveOne<FileRestoreRequest>();
    peer::FileRestoreFields f;
    f.destPath = "C:\\restore\\" + at + "\\deeper";
    EXPECT_EQ(peer::fileRestore(*session_, f, {file("escape.txt", {"bad"}, 1)}).accepted, peer::PROT_ERROR) << at;
    EXPECT_EQ(outcome().rfind("Refused destination path (" + f.destPath + "): it passes through a symbolic link", 0),
              0u)
        << at << ": " << outcome();
    // A refused request ends its connection, so the next run needs a new one.
    connect();
  }
  EXPECT_EQ(contents(root() / "after.txt"), "fine");
  for (const bfs::path& target : {outside, elsewhere}) {
    EXPECT_EQ(names(target), (std::set<std::string>{"d", "victim.txt"})) << target;
    EXPECT_EQ(contents(target / "victim.txt"), "original") << target;
    EXPECT_TRUE(bfs::is_empty(target / "d")) << target;
  }
  // Only the file below the root took times: none went through a mount point.
  ASSERT_EQ(files->timesSet.size(), 2u);
  for (const auto& call : files->timesSet) EXPECT_FALSE(call.directory) << call.path;
}

// The same requests with the machine's own file times, applied for real.
class FileReplaceTest : public FileRestoreRequestTest {
 protected:
  void SetUp() override {
    FileRestoreRequestTest::SetUp();
    auto p = machinePlatform();
    // LinuxFiles applies the times for real under base. keep.txt starts with mode 0640 so the test
    // can check that a replaced file keeps it.
    p->files = std::make_shared<platform::LinuxFiles>(base.string());
    platform::install(std::move(p));
    writeText(root() / "keep.txt", "old content");
    ::chmod((root() / "keep.txt").c_str(), 0640);
  }
};

TEST_F(FileReplaceTest, ReplacedFileKeepsItsPermissionsAndTakesItsTimes) {
  const auto r = run({file("keep.txt", {"new ", "content"}, 1), file("fresh.txt", {"x"}, 2)});
  EXPECT_EQ(outcome(), "");
  ASSERT_EQ(r.outcomes.size(), 2u);
  EXPECT_TRUE(r.outcomes[0].restored) << r.outcomes[0].reason;
  EXPECT_EQ(names(root()), (std::set<std::string>{"fresh.txt", "keep.txt"}));

  struct stat info {};
  ASSERT_EQ(::stat((root() / "keep.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  // fileTime2020 + 1 is the write time, 100 ns past the whole second.
  EXPECT_EQ(info.st_mtim.tv_sec, static_cast<time_t>(unixTime2020));
  EXPECT_EQ(info.st_mtim.tv_nsec, 100);
  EXPECT_EQ(contents(root() / "keep.txt"), "new content");
}

TEST_F(FileReplaceTest, NamesUpToTheLongestTheDirectoryAllowsAreRestoredAndReplaced) {
  std::string cjk;
  // 85 three-byte characters make a 255-byte name.
  for (int i = 0; i < 85; ++i) cjk += "\xE6\x96\x87";
  const struct {
    const char* what;
    std::string name;
  } cases[] = {{"248 bytes", std::string(248, 'a')},
               {"249 bytes", std::string(249, 'b')},
               {"255 bytes", std::string(255, 'c')},
               {"255 bytes of three-byte characters", cjk}};
  for (const auto& c : cases) {
    // Restored new, then over the file the first run left.
    for (const char* content : {"first", "second"}) {
      const auto r = run({file(c.name, {content}, 1)});
      ASSERT_EQ(r.outcomes.size(), 1u) << c.what;
      EXPECT_TRUE(r.outcomes[0].restored) << c.what << ": " << r.outcomes[0].reason;
      EXPECT_EQ(contents(root() / c.name), content) << c.what;
      // Only the restored name sits beside keep.txt, so no temporary name was left.
      EXPECT_EQ(names(root()), (std::set<std::string>{"keep.txt", c.name})) << c.what;
    }
    bfs::remove(root() / c.name);
  }
}

TEST_F(FileReplaceTest, ConnectionLostMidFileLeavesTheExistingFileAsItWas) {
  ASSERT_NO_FATAL_FAILURE(accepted());
  peer::Connection& c = session_->connection();
  const std::string chunk(32768, 'n');
  const peer::Bytes record =
      peer::fileAttributes("keep.txt", 100000, false, {fileTime2020, fileTime2020, fileTime2020}).bytes();
  peer::Writer w;
  // A hand-built stream: the list begins, an entry declaring 100000 bytes, its counter, and one
  // chunk of 32768.
  w.u32(peer::PROT_FILE_LIST_BEGIN).u32(peer::PROT_FILE_ENTRY).u32(static_cast<std::uint32_t>(record.size()));
  w.raw(record).u32(peer::PROT_FILE_COUNTER).u64(1);
  w.u32(peer::PROT_FILE_DATA_CHUNK).u64(1).u32(static_cast<std::uint32_t>(chunk.size())).raw(chunk);
  c.send(w);
  // Closing the send side mid-file ends the request with a closed connection.
  c.shutdownSend();

  EXPECT_NE(outcome().find("closed connection"), std::string::npos);
  // The partly written data never replaced the existing file.
  EXPECT_EQ(contents(root() / "keep.txt"), "old content");
  EXPECT_EQ(names(root()), std::set<std::string>{"keep.txt"});
}

TEST_F(FileRestoreRequestTest, NoReportsAfterFiftyFailures) {
  // The count starts at the cap. The silent item fails without an outcome sent back, so only
  // good.txt reports one.
  fileRestoreErrorCount = FileRestoreRequest::reportedFailures;
  peer::FileItem silent = file("bad.txt", {"ab", "cd"}, 1);
  silent.keepAlivesBetween = 1;
  silent.answered = false;
  const auto r = run({silent, file("good.txt", {"ok"}, 2)});
  EXPECT_EQ(outcome(), "");
  ASSERT_EQ(r.outcomes.size(), 1u);
  EXPECT_TRUE(r.outcomes[0].restored);
  EXPECT_EQ(r.outcomes[0].counter, 2u);
  EXPECT_EQ(contents(root() / "good.txt"), "ok");
  // The request that went past the cap starts the count again.
  EXPECT_EQ(fileRestoreErrorCount, 0u);
}

TEST_F(FileRestoreRequestTest, MalformedRequestsAreRefusedBeforeAnyReply) {
  const struct {
    const char* what;
    peer::FileRestoreFields fields;
    std::string error;
  } cases[] = {
      {"bytes left over", {0, "C:\\restore", "", "x"}, "Unexpected data received while reading file restore request"},
      {"no destination", {0, "", "", ""}, "File restore request names no destination path"},
  };
  for (const auto& c : cases) {
    serveOne<FileRestoreRequest>();
    session_->send(peer::fileRestorePayload(c.fields));
    EXPECT_EQ(peer::readReplyCode(*session_), peer::PROT_ERROR) << c.what;
    EXPECT_EQ(outcome().rfind(c.error, 0), 0u) << c.what;
    // A refused request ends its connection.
    connect();
  }
}

TEST_F(FileRestoreRequestTest, DestinationsOffTheMachinesDrivesAreRefusedBeforeAnythingIsCreated) {
  const std::string notOnADrive = "it is not a full path on a drive, such as C:\\restore";
  const std::string climbs = "it climbs out with \"..\"";
  const struct {
    std::string destination;
    std::string why;
  } cases[] = {
      {"\\nodrive", notOnADrive},
      {"/nodrive", notOnADrive},
      {"..\\..\\escape", notOnADrive},
      {"relative\\dir", notOnADrive},
      {"C:relative", notOnADrive},
      {"C:", notOnADrive},
      {"\\\\server\\share\\dir", notOnADrive},
      {"//server/share/dir", notOnADrive},
      {"C:\\..\\..\\escape", climbs},
      {"c:/restore/../../escape", climbs},
      {"C:\\restore\\..", climbs},
      {"Q:\\x", "the machine has no drive Q:\\"},
      {"q:\\x", "the machine has no drive Q:\\"},
  };
  // Each bad destination is refused at the accept.
  for (const auto& c : cases) {
    serveOne<FileRestoreRequest>();
    peer::FileRestoreFields f;
    f.destPath = c.destination;
    const auto r = peer::fileRestore(*session_, f, {file("escape.txt", {"bad"}, 1)});
    EXPECT_EQ(r.accepted, peer::PROT_ERROR) << c.destination;
    EXPECT_EQ(outcome().rfind("Refused destination path (" + c.destination + "): " + c.why, 0), 0u)
        << c.destination;
    connect();
  }
  // Nothing anywhere: neither below the test's directory nor beside the
  // working directory or at the host's root.
  EXPECT_EQ(names(base), std::set<std::string>{});
  // Relative names are checked against the working directory, where a stray create would land.
  for (const char* outside : {"/nodrive", "../../escape", "../escape", "escape", "relative", "Q:"})
    EXPECT_FALSE(bfs::exists(outside)) << outside;

  // A drive the machine has, in either letter case, still takes the files.
  for (const std::string destination : {"C:\\restore", "c:/restore/./deeper"}) {
    serveOne<FileRestoreRequest>();
    peer::FileRestoreFields f;
    f.destPath = destination;
    const auto r = peer::fileRestore(*session_, f, {file("fine.txt", {"ok"}, 1)});
    EXPECT_EQ(outcome(), "") << destination;
    ASSERT_EQ(r.outcomes.size(), 1u) << destination;
    EXPECT_TRUE(r.outcomes[0].restored) << r.outcomes[0].reason;
    connect();
  }
  EXPECT_EQ(contents(root() / "fine.txt"), "ok");
  EXPECT_EQ(contents(root() / "deeper" / "fine.txt"), "ok");
}

TEST_F(FileRestoreRequestTest, DestinationsWithNamesOrLinksRefusedBelowThemAreRefusedBeforeAnythingIsCreated) {
  const bfs::path outside = base / "outside";
  bfs::create_directories(outside);
  bfs::create_directories(drive() / "real");
  // Links at the drive's root and below a real directory, both leading outside.
  bfs::create_directory_symlink(outside, drive() / "escape");
  bfs::create_directory_symlink(outside, drive() / "real" / "linked");
  const std::string link = "it passes through a symbolic link";
  const std::string device = "it names a device";
  const struct {
    std::string destination;
    std::string why;
  } cases[] = {
      {"C:\\a:b", "it names a stream"},
      {"C:\\real\\x:y\\z", "it names a stream"},
      {"C:\\NUL", device},
      {"C:\\con\\x", device},
      {"c:/real/LPT1.txt", device},
      {"C:\\escape", link},
      {"C:\\escape\\x", link},
      {"C:/real/linked/deeper", link},
      {std::string("C:\\..\0x", 7), "it holds a NUL character"},
      {"C:\\real\\...\\x", "it has a name of only dots and spaces"},
      {"C:\\CONIN$", device},
  };
  for (const auto& c : cases) {
    serveOne<FileRestoreRequest>();
    peer::FileRestoreFields f;
    f.destPath = c.destination;
    const auto r = peer::fileRestore(*session_, f, {file("escape.txt", {"bad"}, 1)});
    EXPECT_EQ(r.accepted, peer::PROT_ERROR) << c.destination;
    // The whole destination, a NUL shown as <U+0000>.
    std::string shown;
    // Only a NUL is replaced here; backslashes in a destination are shown as they are.
    for (char ch : c.destination) shown += ch == '\0' ? std::string("<U+0000>") : std::string(1, ch);
    EXPECT_EQ(outcome().rfind("Refused destination path (" + shown + "): " + c.why, 0), 0u)
        << c.destination << ": " << outcome();
    connect();
  }
  EXPECT_TRUE(bfs::is_empty(outside));
  // Nothing was created, not even the restore directory: the drive holds only what the test made.
  EXPECT_EQ(names(base / "drives"), std::set<std::string>{"C"});
  EXPECT_EQ(names(drive()), (std::set<std::string>{"escape", "real"}));
  EXPECT_EQ(names(drive() / "real"), std::set<std::string>{"linked"});
}

}  // namespace
