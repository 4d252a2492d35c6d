#include "net/allow_directory.h"

#include "net/key_exception.h"
#include "rsa_fixture.h"
#include "winutil/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Text-mode files written on Windows carry CR LF.
std::string windowsText(std::string text) {
  for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2) text.insert(at, "\r");
  return text;
}

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++count;
  return count;
}

TEST(RsaPublicKeysEqual, ComparesModulusAndExponent) {
  const RsaKeyPtr a = testkeys::newRsaKey();
  const RsaKeyPtr b = testkeys::newRsaKey();
  EXPECT_TRUE(Net::rsaPublicKeysEqual(a, publicKeyFromPem(publicKeyPem(a))));
  EXPECT_FALSE(Net::rsaPublicKeysEqual(a, b));
  EXPECT_FALSE(Net::rsaPublicKeysEqual(a, RsaKeyPtr()));
  EXPECT_FALSE(Net::rsaPublicKeysEqual(RsaKeyPtr(), RsaKeyPtr()));
}

class AllowDirectoryScan : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("allow-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "a-subdirectory");
    std::ofstream(dir / "garbage") << "not a key\n";
    std::ofstream(dir / "10.0.0.7") << windowsText(publicKeyPem(known));
    winutil::Logger::instance()->setNetLogger(records);
  }
  void TearDown() override {
    winutil::Logger::instance()->setNetLogger(nullptr);
    fs::remove_all(dir);
  }

  const RsaKeyPtr known = testkeys::newRsaKey();
  fs::path dir;
  std::shared_ptr<winutil::NetLogger> records = std::make_shared<winutil::NetLogger>();
};

TEST_F(AllowDirectoryScan, FindsAKeyPastEntriesItCannotRead) {
  const Net::AllowDirectory allow(dir.string());
  EXPECT_TRUE(allow.holdsKey(known));
  EXPECT_FALSE(allow.holdsKey(testkeys::newRsaKey()));
  const std::string warnings = records->takePending();
  EXPECT_THAT(warnings, HasSubstr("error reading RSA public key (garbage)"));
  EXPECT_THAT(warnings, HasSubstr("error opening a-subdirectory for reading"));
}

TEST_F(AllowDirectoryScan, KeyForAddressWantsTheExactName) {
  const Net::AllowDirectory allow(dir.string());
  EXPECT_TRUE(Net::rsaPublicKeysEqual(known, allow.keyForAddress("10.0.0.7")));
  EXPECT_FALSE(allow.keyForAddress("10.0.0.70"));
  EXPECT_FALSE(allow.keyForAddress("garbage"));
  // Only the named entry was opened.
  EXPECT_THAT(records->takePending(), Not(HasSubstr("a-subdirectory")));
}

// A file's key is parsed once while its bytes stay the same, and parsed again
// when it is rewritten in place with no size or time to tell; text that holds
// no key warns on every check.
TEST_F(AllowDirectoryScan, KeyIsKeptUntilTheFileChanges) {
  const Net::AllowDirectory allow(dir.string());
  const fs::path file = dir / "10.0.0.7";
  const RsaKeyPtr first = allow.keyForAddress("10.0.0.7");
  ASSERT_TRUE(first);
  EXPECT_EQ(first.get(), allow.keyForAddress("10.0.0.7").get());

  struct stat before;
  ASSERT_EQ(0, stat(file.c_str(), &before));
  const auto rewrite = [&](const std::string& text) {
    std::ofstream(file) << text;
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(0, utimensat(AT_FDCWD, file.c_str(), times, 0));
  };
  const RsaKeyPtr other = testkeys::newRsaKey();
  rewrite(windowsText(publicKeyPem(other)));  // of the same size
  ASSERT_EQ(before.st_size, static_cast<off_t>(fs::file_size(file)));
  EXPECT_TRUE(Net::rsaPublicKeysEqual(other, allow.keyForAddress("10.0.0.7")));
  EXPECT_TRUE(allow.holdsKey(other));
  EXPECT_FALSE(allow.holdsKey(known));

  records->takePending();
  rewrite(std::string(before.st_size, 'x'));
  for (int check = 0; check < 2; ++check) {
    EXPECT_FALSE(allow.keyForAddress("10.0.0.7"));
    EXPECT_EQ(1u, countOf(records->takePending(), "error reading RSA public key (10.0.0.7)"));
  }
}

// The bytes the calling thread has read from files so far, as the kernel counts them.
std::uint64_t bytesReadByThisThread() {
  std::ifstream io("/proc/thread-self/io");
  std::string field;
  std::uint64_t value = 0;
  while (io >> field >> value)
    if (field == "rchar:") return value;
  ADD_FAILURE() << "no rchar in /proc/thread-self/io";
  return 0;
}

// A file of `size` bytes that begins with `text` (the rest is a hole).
void writeSized(const fs::path& file, const std::string& text, std::uintmax_t size) {
  std::ofstream(file, std::ios::binary) << text;
  fs::resize_file(file, size);
}

// A file larger than an allow file may be, a link to one included, holds no
// key though one begins it; it is not read, and one at the bound is.
TEST_F(AllowDirectoryScan, AFileAboveTheBoundIsRefusedUnread) {
  const std::string pem = publicKeyPem(known);
  const RsaKeyPtr atBound = testkeys::newRsaKey();
  writeSized(dir / "big", pem, 20 << 20);
  fs::create_symlink(dir / "big", dir / "link");
  writeSized(dir / "over", pem, Net::maxAllowFileSize + 1);
  writeSized(dir / "at", publicKeyPem(atBound), Net::maxAllowFileSize);
  fs::remove(dir / "10.0.0.7");
  const Net::AllowDirectory allow(dir.string());
  records->takePending();

  for (const char* name : {"big", "link", "over"}) {
    SCOPED_TRACE(name);
    const std::uint64_t before = bytesReadByThisThread();
    EXPECT_FALSE(allow.keyForAddress(name));
    EXPECT_LT(bytesReadByThisThread() - before, 4096u);
    EXPECT_EQ(1u, countOf(records->takePending(), "error reading RSA public key (" + std::string(name) + ")"));
  }
  EXPECT_FALSE(allow.holdsKey(known));
  const std::uint64_t before = bytesReadByThisThread();
  EXPECT_TRUE(Net::rsaPublicKeysEqual(atBound, allow.keyForAddress("at")));
  EXPECT_GE(bytesReadByThisThread() - before, Net::maxAllowFileSize);
}

// A file whose inode, size and times are as they were, well after it last
// changed, is not read again; any change to them has it read.
TEST_F(AllowDirectoryScan, AFileLongUnchangedIsNotReadAgain) {
  const fs::path file = dir / "10.0.0.7";
  const std::string padded = std::string(8192, '#') + "\n" + publicKeyPem(known);
  std::ofstream(file) << padded;
  const Net::AllowDirectory later(dir.string(), [] { return std::chrono::system_clock::now() + std::chrono::minutes(1); });
  const auto bytesReadBy = [](const std::function<void()>& check) {
    const std::uint64_t before = bytesReadByThisThread();
    check();
    return bytesReadByThisThread() - before;
  };

  // Just written, it may still change unseen within its time granularity.
  const Net::AllowDirectory now(dir.string());
  for (int check = 0; check < 2; ++check)
    EXPECT_GE(bytesReadBy([&] { EXPECT_TRUE(now.holdsKey(known)); }), padded.size());
  EXPECT_GE(bytesReadBy([&] { EXPECT_TRUE(later.holdsKey(known)); }), padded.size());
  EXPECT_LT(bytesReadBy([&] { EXPECT_TRUE(later.holdsKey(known)); }), 4096u);
  EXPECT_LT(bytesReadBy([&] { EXPECT_TRUE(now.holdsKey(known)); }), 4096u);

  const RsaKeyPtr other = testkeys::newRsaKey();
  std::ofstream(file) << std::string(8192, '#') << "\n" << publicKeyPem(other);
  EXPECT_GE(bytesReadBy([&] { EXPECT_TRUE(later.holdsKey(other)); }), padded.size());
  EXPECT_FALSE(later.holdsKey(known));
}

// A file that holds no key is, like a key, not read again while unchanged
// long after it last changed; it still warns on every check.
TEST_F(AllowDirectoryScan, AFileHoldingNoKeyIsNotReadAgainWhileUnchanged) {
  const std::string garbage(8192, '#');
  std::ofstream(dir / "garbage") << garbage;
  const Net::AllowDirectory later(dir.string(), [] { return std::chrono::system_clock::now() + std::chrono::minutes(1); });
  records->takePending();
  for (int check = 0; check < 2; ++check) {
    const std::uint64_t before = bytesReadByThisThread();
    EXPECT_FALSE(later.keyForAddress("garbage"));
    if (check == 0)
      EXPECT_GE(bytesReadByThisThread() - before, garbage.size());
    else
      EXPECT_LT(bytesReadByThisThread() - before, 4096u);
    EXPECT_EQ(1u, countOf(records->takePending(), "error reading RSA public key (garbage)"));
  }
  std::ofstream(dir / "garbage") << publicKeyPem(known);
  EXPECT_TRUE(Net::rsaPublicKeysEqual(known, later.keyForAddress("garbage")));
}

// More files than are kept parsed: the agent says so, at most once a
// second, and every key is still found.
TEST_F(AllowDirectoryScan, MoreFilesThanAreKeptAreAllReadAndSaidSo) {
  for (int i = 0; i < 4100; ++i) std::ofstream(dir / ("g" + std::to_string(i))) << "x";
  const RsaKeyPtr last = testkeys::newRsaKey();
  std::ofstream(dir / "~last") << publicKeyPem(last);
  const auto at = std::chrono::system_clock::now() + std::chrono::minutes(1);
  for (const auto readAt : {at, at + std::chrono::seconds(10)}) {
    const Net::AllowDirectory allow(dir.string(), [readAt] { return readAt; });
    records->takePending();
    for (int check = 0; check < 2; ++check) {
      EXPECT_FALSE(allow.holdsKey(testkeys::newRsaKey()));
      EXPECT_TRUE(allow.holdsKey(last));
      EXPECT_TRUE(allow.holdsKey(known));
    }
  }
  EXPECT_EQ(1u, countOf(records->takePending(), "the allow directories hold more than 4096 files"));
}

// The agent's own error, whichever peer's check meets it.
TEST_F(AllowDirectoryScan, ADirectoryThatCannotBeListedIsTheAgentsOwnError) {
  std::ofstream(dir / "plain") << "a file";
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {(dir / "missing").string(), ") (2): The system cannot find the file specified.\r\n"},
      {(dir / "plain").string(), ") (3): The system cannot find the path specified.\r\n"},
  };
  for (const auto& c : cases) {
    try {
      Net::AllowDirectory(c.path).holdsKey(known);
      ADD_FAILURE() << c.path << " listed";
    } catch (const OwnFileException& e) {
      EXPECT_EQ("error listing allow directory (" + c.path + c.error, e.what());
    }
  }
}

// Names with control characters are shown escaped: a name cannot forge a line.
TEST_F(AllowDirectoryScan, NamesInItsLinesShowTheirControlCharactersEscaped) {
  std::ofstream(dir / "x\n2026-Dec-17 19:00:00 ERROR forged\x1b[2J") << "not a key\n";
  fs::create_directory(dir / "d\r");
  EXPECT_FALSE(Net::AllowDirectory(dir.string()).holdsKey(testkeys::newRsaKey()));
  const std::string warnings = records->takePending();
  EXPECT_THAT(warnings, HasSubstr("error reading RSA public key (x<U+000A>2026-Dec-17 19:00:00 ERROR forged<U+001B>[2J)"));
  EXPECT_THAT(warnings, HasSubstr("error opening d<U+000D> for reading"));
  EXPECT_THAT(warnings, Not(HasSubstr("\n2026")));
}

}  // namespace
