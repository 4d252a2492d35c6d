#include "net/key_files.h"

#include "net/byte_order.h"
#include "net/file_util.h"

#include "error_of.h"
#include "rsa_fixture.h"
#include "winutil/logger.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;

std::string slurp(const fs::path& p) { return FileUtil::readFile(p.string()); }
void put(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

// Writes `data` over the file in place, of the same size, and puts its
// modification time back: only its bytes tell that it changed.
void rewriteUnseen(const fs::path& p, const std::string& data) {
  struct stat before, after;
  ASSERT_EQ(0, stat(p.c_str(), &before));
  ASSERT_EQ(static_cast<off_t>(data.size()), before.st_size) << p;
  put(p, data);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(0, utimensat(AT_FDCWD, p.c_str(), times, 0));
  ASSERT_EQ(0, stat(p.c_str(), &after));
  ASSERT_EQ(before.st_ino, after.st_ino);
  ASSERT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

// The log lines the calling thread queued for the server, as "LEVEL text".
class LogCapture {
 public:
  LogCapture() : buffer(std::make_shared<winutil::NetLogger>()) {
    winutil::Logger::instance()->setNetLogger(buffer);
  }
  ~LogCapture() { winutil::Logger::instance()->setNetLogger(nullptr); }

  std::vector<std::string> take() {
    const std::string records = buffer->takePending();
    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos + 8 <= records.size();) {
      const auto code = Net::readBigEndian(records.data() + pos, 4);
      const auto length = Net::readBigEndian(records.data() + pos + 4, 4);
      const char* level = code == 0xE1E7EFEE ? "ERROR" : code == 0xE1E7EFEF ? "WARN" : "INFO";
      lines.push_back(std::string(level) + " " + records.substr(pos + 8, length));
      pos += 8 + length;
    }
    return lines;
  }

 private:
  std::shared_ptr<winutil::NetLogger> buffer;
};

class KeyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/kestrad-keys-XXXXXX";
    dir = mkdtemp(name);
    paths.rsaKeyFile = (dir / "rsa.key").string();
    paths.rsaPublicKeyFile = (dir / "rsa_public.key").string();
    paths.backupKeyFile = (dir / "backup.key").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  void load() { Encryption::loadAgentKeys(paths, privateKey, publicKey, backupKey); }

  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir;
  Encryption::KeyFilePaths paths;
  LogCapture log;
  RsaKeyPtr privateKey;
  std::string publicKey;
  boost::shared_ptr<KeyMsg> backupKey;
};

TEST_F(KeyFiles, FirstStartCreatesAllThree) {
  load();
  EXPECT_THAT(log.take(), ElementsAre("WARN generating new RSA private key!",
                                      "WARN generating new backup key!"));
  EXPECT_THAT(files(), ElementsAre("backup.key", "rsa.key", "rsa_public.key"));

  EXPECT_THAT(slurp(paths.rsaKeyFile), StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  struct stat st;
  ASSERT_EQ(0, stat(paths.rsaKeyFile.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(1024, EVP_PKEY_get_bits(privateKey.get()));

  EXPECT_THAT(publicKey, StartsWith("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_EQ(slurp(paths.rsaPublicKeyFile), publicKey);
  EXPECT_EQ(1, EVP_PKEY_eq(publicKeyFromPem(publicKey).get(), privateKey.get()));

  const std::string backup = slurp(paths.backupKeyFile);
  ASSERT_EQ(134u, backup.size());
  EXPECT_EQ(std::string("\xE5\xEE\xE3\xE6\x00\x80", 6), backup.substr(0, 6));
  EXPECT_FALSE(KeyMsg(privateKey, backup.substr(6)) != *backupKey);
  EXPECT_EQ(16u, backupKey->getKey().size());

  // A second connection creates nothing and reads the same keys.
  const KeyMsg first = *backupKey;
  load();
  EXPECT_TRUE(log.take().empty());
  EXPECT_FALSE(first != *backupKey);
  EXPECT_EQ(backup, slurp(paths.backupKeyFile));
}

TEST_F(KeyFiles, MissingBackupKeyIsCreatedForTheSamePair) {
  load();
  log.take();
  const std::string rsa = slurp(paths.rsaKeyFile), pub = slurp(paths.rsaPublicKeyFile);
  fs::remove(paths.backupKeyFile);
  load();
  EXPECT_THAT(log.take(), ElementsAre("WARN generating new backup key!"));
  EXPECT_EQ(134u, slurp(paths.backupKeyFile).size());
  EXPECT_EQ(rsa, slurp(paths.rsaKeyFile));
  EXPECT_EQ(pub, slurp(paths.rsaPublicKeyFile));
}

// A key file that is there but cannot be read or parsed ends the connection:
// one ERROR line, no key file made or written in its place, and no wait for
// a pipe's writer or read to the end of a device.
TEST_F(KeyFiles, KeyFilesThatDoNotLoadAreLeftAsTheyAre) {
  load();
  log.take();
  const std::string rsa = slurp(paths.rsaKeyFile), pub = slurp(paths.rsaPublicKeyFile);
  const std::string good = slurp(paths.backupKeyFile);
  const auto inPlace = [](const std::string& path, std::function<void()> make) {
    return [path, make] {
      fs::remove(path);
      make();
    };
  };
  const auto directory = [&](const std::string& path) { return inPlace(path, [path] { fs::create_directory(path); }); };
  const auto linkTo = [&](const std::string& path, const std::string& target) {
    return inPlace(path, [path, target] { fs::create_symlink(target, path); });
  };
  const auto fifo = [&](const std::string& path) {
    return inPlace(path, [path] { ASSERT_EQ(0, mkfifo(path.c_str(), 0600)); });
  };
  const std::string isDirectory = ") (336): An operation is not supported on a directory.\r\n";
  const std::string notAFile = ") (50): The request is not supported.\r\n";
  const std::string missing = ") (2): The system cannot find the file specified.\r\n";
  const std::string tooLarge = ") (223): The file size exceeds the limit allowed and cannot be saved.\r\n";
  struct Case {
    const char* name;
    std::function<void()> spoil;
    const std::string& file;
    const char* what;
    std::string error;
  };
  const Case cases[] = {
      {"directory as rsa.key", directory(paths.rsaKeyFile), paths.rsaKeyFile, "RSA private key",
       "failed to read (" + paths.rsaKeyFile + isDirectory},
      {"dangling link as rsa.key", linkTo(paths.rsaKeyFile, (dir / "gone").string()), paths.rsaKeyFile,
       "RSA private key", "failed to open (" + paths.rsaKeyFile + missing},
      {"pipe as rsa.key", fifo(paths.rsaKeyFile), paths.rsaKeyFile, "RSA private key",
       "failed to read (" + paths.rsaKeyFile + notAFile},
      {"link to /dev/zero as rsa.key", linkTo(paths.rsaKeyFile, "/dev/zero"), paths.rsaKeyFile, "RSA private key",
       "failed to read (" + paths.rsaKeyFile + notAFile},
      {"rsa.key above the bound", [&] { put(paths.rsaKeyFile, rsa + std::string(FileUtil::maxFileSize, '\n')); },
       paths.rsaKeyFile, "RSA private key", "failed to read (" + paths.rsaKeyFile + tooLarge},
      {"rsa.key that does not parse", [&] { put(paths.rsaKeyFile, "not a key"); }, paths.rsaKeyFile,
       "RSA private key", "error reading private key from BIO"},
      {"directory as rsa_public.key", directory(paths.rsaPublicKeyFile), paths.rsaPublicKeyFile, "RSA public key",
       "failed to read (" + paths.rsaPublicKeyFile + isDirectory},
      {"pipe as rsa_public.key", fifo(paths.rsaPublicKeyFile), paths.rsaPublicKeyFile, "RSA public key",
       "failed to read (" + paths.rsaPublicKeyFile + notAFile},
      {"directory as backup.key", directory(paths.backupKeyFile), paths.backupKeyFile, "backup session key",
       "failed to read (" + paths.backupKeyFile + isDirectory},
      {"dangling link as backup.key", linkTo(paths.backupKeyFile, (dir / "gone").string()), paths.backupKeyFile,
       "backup session key", "failed to open (" + paths.backupKeyFile + missing},
  };
  const auto state = [](const std::string& path) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (fs::is_symlink(status)) return "link to " + fs::read_symlink(path).string();
    if (fs::is_regular_file(status)) return slurp(path);
    return std::string(fs::is_directory(status) ? "<directory>" : "<other>");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    const std::string spoiled = state(c.file);
    EXPECT_EQ(c.error, errorOf<winutil::AgentException>([&] { load(); }));
    EXPECT_THAT(log.take(), ElementsAre("ERROR error reading " + std::string(c.what) + " (" + c.file + ")"));
    EXPECT_EQ(spoiled, state(c.file));
    for (const auto& [path, bytes] : {std::pair{paths.rsaKeyFile, rsa}, std::pair{paths.rsaPublicKeyFile, pub},
                                      std::pair{paths.backupKeyFile, good}}) {
      if (path == c.file) continue;
      EXPECT_EQ(bytes, slurp(path)) << path;
    }
    EXPECT_THAT(files(), ElementsAre("backup.key", "rsa.key", "rsa_public.key"));

    fs::remove_all(c.file);
    put(c.file, c.file == paths.rsaKeyFile ? rsa : c.file == paths.backupKeyFile ? good : pub);
  }
}

// The names in `dir` that begin with "backup.key.old-".
std::vector<std::string> keptAside(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("backup.key.old-", 0) == 0) names.push_back(e.path().string());
  return names;
}

// A backup key that the private key in place does not unwrap is kept aside
// and a new one made for that key.
TEST_F(KeyFiles, BackupKeyThatDoesNotUnwrapIsKeptAsideAndMadeAnew) {
  load();
  log.take();
  const std::string rsa = slurp(paths.rsaKeyFile);
  const std::string good = slurp(paths.backupKeyFile);
  std::string flipped = good;
  flipped[70] = static_cast<char>(flipped[70] ^ 0x5A);
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"a foreign magic", "\x12\x34\x56\x78" + good.substr(4)},
      {"truncated", good.substr(0, 100)},
      {"wrapped for another key", good.substr(0, 6) + KeyMsg(1, 128).encrypt(testkeys::newRsaKey())},
      {"a byte changed", flipped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(paths.backupKeyFile, c.content);
    load();
    const std::vector<std::string> lines = log.take();
    ASSERT_EQ(2u, lines.size());
    const std::string kept =
        "WARN backup key (" + paths.backupKeyFile + ") does not unwrap with the RSA private key: kept as ";
    ASSERT_THAT(lines[0], StartsWith(kept));
    EXPECT_EQ("WARN generating new backup key!", lines[1]);
    const std::string aside = lines[0].substr(kept.size());
    EXPECT_THAT(keptAside(dir), ElementsAre(aside));
    EXPECT_EQ(c.content, slurp(aside));
    EXPECT_FALSE(KeyMsg(privateKey, slurp(paths.backupKeyFile).substr(6)) != *backupKey);
    EXPECT_EQ(rsa, slurp(paths.rsaKeyFile));
    fs::remove(aside);
  }
}

// The operator puts the old private key back after a new pair was made: the
// backup key kept aside for it changes places with the new pair's, and the
// next load reads the old keys as they were.
TEST_F(KeyFiles, OldPrivateKeyPutBackAfterANewPairGetsItsBackupKeyBack) {
  load();
  log.take();
  const std::string rsa = slurp(paths.rsaKeyFile), pub = slurp(paths.rsaPublicKeyFile);
  const std::string backup = slurp(paths.backupKeyFile);
  const KeyMsg oldBackupKey = *backupKey;
  // Kept aside names that do not unwrap with the old key are passed over.
  put(dir / "backup.key.old-20000101-000000", "not a backup key");
  fs::create_directory(dir / "backup.key.old-20000101-000001");
  fs::remove(paths.rsaKeyFile);
  load();
  log.take();
  const std::string newBackup = slurp(paths.backupKeyFile);
  ASSERT_NE(backup, newBackup);

  put(paths.rsaKeyFile, rsa);
  load();
  const std::vector<std::string> lines = log.take();
  ASSERT_EQ(2u, lines.size()) << ::testing::PrintToString(lines);
  EXPECT_EQ("WARN rewriting RSA public key (" + paths.rsaPublicKeyFile + ") to match the private key", lines[0]);
  const std::string putBack = "WARN backup key kept as ";
  ASSERT_THAT(lines[1], StartsWith(putBack));
  const std::string aside = lines[1].substr(putBack.size(), lines[1].find(' ', putBack.size()) - putBack.size());
  EXPECT_EQ(putBack + aside + " unwraps with the RSA private key: put back as " + paths.backupKeyFile +
                ", and the one that does not kept as " + aside,
            lines[1]);
  EXPECT_TRUE(oldBackupKey == *backupKey);
  EXPECT_EQ(backup, slurp(paths.backupKeyFile));
  EXPECT_EQ(newBackup, slurp(aside));
  EXPECT_EQ(pub, slurp(paths.rsaPublicKeyFile));
  EXPECT_EQ(6u, files().size());
  load();
  EXPECT_TRUE(log.take().empty());
  EXPECT_TRUE(oldBackupKey == *backupKey);
}

// The old rsa.key written in place over the new pair's, as cp does, after
// the load read the new one and before it made the new backup key: that key
// is still wrapped for the one the load holds, and the next load puts the
// old backup key back.
TEST_F(KeyFiles, OldPrivateKeyWrittenOverANewPairMidLoadGetsItsBackupKeyBack) {
  load();
  log.take();
  const std::string rsa = slurp(paths.rsaKeyFile);
  const std::string backup = slurp(paths.backupKeyFile);
  const KeyMsg oldBackupKey = *backupKey;
  fs::remove(paths.rsaKeyFile);
  paths.beforeBackupKeyIsMade = [&] { put(paths.rsaKeyFile, rsa); };
  ASSERT_NO_THROW(load());
  paths.beforeBackupKeyIsMade = nullptr;
  EXPECT_FALSE(oldBackupKey == *backupKey);
  log.take();
  ASSERT_NO_THROW(load());
  EXPECT_TRUE(oldBackupKey == *backupKey);
  EXPECT_EQ(backup, slurp(paths.backupKeyFile));
  EXPECT_EQ(rsa, slurp(paths.rsaKeyFile));
}

// No backup key beside an rsa.key that unwraps one kept aside, as when
// rsa.key was put back over a new pair before the load read it: the kept one
// goes back, and no new one is made.
TEST_F(KeyFiles, MissingBackupKeyIsOneKeptAsideThatUnwraps) {
  load();
  log.take();
  const std::string backup = slurp(paths.backupKeyFile);
  const KeyMsg oldBackupKey = *backupKey;
  put(dir / "backup.key.old-20000101-000002", "not a backup key");
  const fs::path aside = dir / "backup.key.old-20000101-000001";
  fs::rename(paths.backupKeyFile, aside);
  load();
  EXPECT_THAT(log.take(), ElementsAre("WARN backup key kept as " + aside.string() +
                                      " unwraps with the RSA private key: put back as " + paths.backupKeyFile));
  EXPECT_TRUE(oldBackupKey == *backupKey);
  EXPECT_EQ(backup, slurp(paths.backupKeyFile));
  EXPECT_FALSE(fs::exists(aside));
}

// Writes fail as on a full disk while rsa.key is missing: the backup key
// moved aside for the new pair goes back, and once rsa.key is put back it is
// the one in use.
TEST_F(KeyFiles, BackupKeyGoesBackWhenTheNewPairIsNotWritten) {
  load();
  log.take();
  const std::string rsa = slurp(paths.rsaKeyFile);
  const std::string backup = slurp(paths.backupKeyFile);
  const KeyMsg oldBackupKey = *backupKey;
  fs::remove(paths.rsaKeyFile);

  rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
  rlimit full = saved;
  full.rlim_cur = 64;  // no file of more bytes can be written
  const auto signal = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &full));
  const std::string error = errorOf<winutil::AgentException>([&] { load(); });
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &saved));
  ::signal(SIGXFSZ, signal);

  EXPECT_THAT(error, StartsWith("error saving new RSA key to (" + paths.rsaKeyFile + ")"));
  const std::vector<std::string> lines = log.take();
  ASSERT_EQ(3u, lines.size()) << ::testing::PrintToString(lines);
  const std::string aside = lines[1].substr(lines[1].rfind(' ') + 1);
  EXPECT_EQ("WARN backup key kept as " + aside + " put back as " + paths.backupKeyFile, lines[2]);
  EXPECT_EQ(backup, slurp(paths.backupKeyFile));
  EXPECT_THAT(files(), ElementsAre("backup.key", "rsa_public.key"));

  put(paths.rsaKeyFile, rsa);
  load();
  EXPECT_TRUE(log.take().empty());
  EXPECT_TRUE(oldBackupKey == *backupKey);
  EXPECT_EQ(backup, slurp(paths.backupKeyFile));
}

// A new pair brings a new backup key; the old one is moved, never over
// another file, to a name of its own for whoever holds the old pair. One that
// cannot be read stops the load before any key is made.
TEST_F(KeyFiles, NewPairKeepsTheOldBackupKeyAside) {
  load();
  log.take();
  const auto stampIn = [](int seconds) {
    const std::time_t when = std::time(nullptr) + seconds;
    std::tm local{};
    localtime_r(&when, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "backup.key.old-%Y%m%d-%H%M%S", &local);
    return std::string(stamp);
  };
  // Taken names for this second and the next, whichever the load meets.
  const std::vector<std::string> taken = {stampIn(0), stampIn(1)};
  for (const std::string& name : taken) put(dir / name, name);

  const std::string backup = slurp(paths.backupKeyFile);
  const std::string rsa = slurp(paths.rsaKeyFile);
  fs::remove(paths.rsaKeyFile);
  load();
  const std::vector<std::string> lines = log.take();
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("WARN generating new RSA private key!", lines[0]);
  const std::string kept =
      "WARN backup key (" + paths.backupKeyFile + ") does not unwrap with the new RSA private key: kept as ";
  ASSERT_THAT(lines[1], StartsWith(kept));
  const std::string aside = fs::path(lines[1].substr(kept.size())).filename();
  EXPECT_EQ((dir / aside).string(), lines[1].substr(kept.size()));
  EXPECT_THAT(aside, ::testing::AnyOf(taken[0] + "-1", taken[1] + "-1"));
  EXPECT_EQ("WARN generating new backup key!", lines[2]);
  EXPECT_EQ(backup, slurp(dir / aside));
  for (const std::string& name : taken) EXPECT_EQ(name, slurp(dir / name));
  EXPECT_NE(rsa, slurp(paths.rsaKeyFile));
  EXPECT_FALSE(KeyMsg(privateKey, slurp(paths.backupKeyFile).substr(6)) != *backupKey);
  EXPECT_EQ(6u, files().size());
  load();
  EXPECT_TRUE(log.take().empty());

  fs::remove(paths.backupKeyFile);
  fs::create_directory(paths.backupKeyFile);
  fs::remove(paths.rsaKeyFile);
  EXPECT_THAT(errorOf<winutil::AgentException>([&] { load(); }), StartsWith("failed to read (" + paths.backupKeyFile));
  EXPECT_THAT(log.take(), ElementsAre("ERROR error reading backup session key (" + paths.backupKeyFile + ")"));
  EXPECT_FALSE(fs::exists(paths.rsaKeyFile));
  EXPECT_TRUE(fs::is_directory(paths.backupKeyFile));
  EXPECT_EQ(5u, files().size());
}

// Descriptors running out is no reason to take the keys for missing.
TEST_F(KeyFiles, NoDescriptorLeftChangesNoKeyFile) {
  load();
  log.take();
  const std::string rsa = slurp(paths.rsaKeyFile), pub = slurp(paths.rsaPublicKeyFile);
  const std::string backup = slurp(paths.backupKeyFile);

  rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  const int lowestFree = dup(0);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  rlimit exhausted = saved;
  exhausted.rlim_cur = static_cast<rlim_t>(lowestFree);
  // Nothing but the load runs while no descriptor is left. The sanitizers
  // need a descriptor to check an object they have not seen yet, so the
  // error of a missing file shows them the error's types first.
  EXPECT_THAT(errorOf<winutil::AgentException>([&] { FileUtil::readExistingFile((dir / "none").string()); }),
              StartsWith("failed to open ("));
  std::exception_ptr failure;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &exhausted));
  try {
    load();
  } catch (...) {
    failure = std::current_exception();
  }
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
  const std::string text = errorOf<winutil::AgentException>([&] {
    if (failure) std::rethrow_exception(failure);
  });

  EXPECT_EQ("failed to open (" + paths.rsaKeyFile + ") (4): The system cannot open the file.\r\n", text);
  EXPECT_THAT(log.take(), ElementsAre("ERROR error reading RSA private key (" + paths.rsaKeyFile + ")"));
  EXPECT_EQ(rsa, slurp(paths.rsaKeyFile));
  EXPECT_EQ(pub, slurp(paths.rsaPublicKeyFile));
  EXPECT_EQ(backup, slurp(paths.backupKeyFile));
  EXPECT_THAT(files(), ElementsAre("backup.key", "rsa.key", "rsa_public.key"));
}

TEST_F(KeyFiles, Pkcs1PrivateKeyIsAccepted) {
  const RsaKeyPtr key = testkeys::newRsaKey();
  BIO* bio = BIO_new(BIO_s_mem());
  ASSERT_EQ(1, PEM_write_bio_PrivateKey_traditional(bio, key.get(), nullptr, nullptr, 0, nullptr,
                                                    nullptr));
  char* data;
  const std::string pem(data, BIO_get_mem_data(bio, &data));
  BIO_free(bio);
  ASSERT_THAT(pem, StartsWith("-----BEGIN RSA PRIVATE KEY-----"));
  put(paths.rsaKeyFile, pem);

  load();
  EXPECT_THAT(log.take(), ElementsAre("WARN generating new backup key!"));
  EXPECT_EQ(pem, slurp(paths.rsaKeyFile));
  EXPECT_EQ(1, EVP_PKEY_eq(key.get(), privateKey.get()));
  // A missing public key file alone is not recreated.
  EXPECT_EQ("", publicKey);
  EXPECT_FALSE(fs::exists(paths.rsaPublicKeyFile));
}

TEST_F(KeyFiles, PublicKeyOfAnotherPairIsRewrittenFromThePrivateKey) {
  load();
  log.take();
  const std::string rsa = slurp(paths.rsaKeyFile), pub = slurp(paths.rsaPublicKeyFile);
  const std::string backup = slurp(paths.backupKeyFile);
  for (const std::string& stale : {publicKeyPem(testkeys::newRsaKey()), std::string("not a key")}) {
    put(paths.rsaPublicKeyFile, stale);
    load();
    EXPECT_THAT(log.take(), ElementsAre("WARN rewriting RSA public key (" + paths.rsaPublicKeyFile +
                                        ") to match the private key"));
    EXPECT_EQ(pub, publicKey);
    EXPECT_EQ(pub, slurp(paths.rsaPublicKeyFile));
    EXPECT_EQ(rsa, slurp(paths.rsaKeyFile));
    EXPECT_EQ(backup, slurp(paths.backupKeyFile));  // still wrapped for the same key
  }
}

TEST_F(KeyFiles, BackupKeyThatCannotBeWritten) {
  load();
  log.take();
  put(dir / "plain", "a regular file");
  paths.backupKeyFile = (dir / "plain" / "backup.key").string();
  const std::string text = errorOf<winutil::AgentException>([&] { load(); });
  EXPECT_THAT(log.take(), ElementsAre("WARN generating new backup key!",
                                      "ERROR error generating new backup session key"));
  EXPECT_THAT(text, StartsWith("failed to open (" + paths.backupKeyFile +
                               ") (3): The system cannot find the path specified.\r\n ("));
}

TEST_F(KeyFiles, PairIsWrittenWholeOrNotAtAll) {
  put(dir / "plain", "a regular file");
  paths.rsaPublicKeyFile = (dir / "plain" / "rsa_public.key").string();
  EXPECT_EQ("failed to open (" + paths.rsaPublicKeyFile +
                ") (3): The system cannot find the path specified.\r\n",
            errorOf<AgentFileException>([&] { load(); }));
  EXPECT_THAT(files(), ElementsAre("plain"));
}

// A key file the operator puts in place while a new pair is made is kept
// byte for byte; the backup key kept aside for the new pair goes back to its
// name while that is free.
TEST_F(KeyFiles, NewPairNeverReplacesAKeyPutInPlaceMeanwhile) {
  load();
  log.take();
  const std::string rsa = slurp(paths.rsaKeyFile), pub = slurp(paths.rsaPublicKeyFile);
  const std::string backup = slurp(paths.backupKeyFile);
  const std::string dropped = "WARN RSA private key (" + paths.rsaKeyFile +
                              ") put in place while a new one was made: the new pair is dropped";
  struct Case {
    const char* name;
    bool backupKeyPutInPlace;  // besides rsa.key
  };
  for (const Case& c : {Case{"rsa.key put in place", false}, Case{"both put in place", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove(paths.rsaKeyFile);
    paths.beforePairIsWritten = [&] {
      put(paths.rsaKeyFile, rsa);
      if (c.backupKeyPutInPlace) put(paths.backupKeyFile, backup);
    };
    load();
    paths.beforePairIsWritten = nullptr;
    const std::vector<std::string> lines = log.take();
    ASSERT_EQ(4u, lines.size());
    const std::string aside = lines[1].substr(lines[1].rfind(' ') + 1);
    EXPECT_EQ(dropped, lines[2]);
    EXPECT_EQ(c.backupKeyPutInPlace
                  ? "WARN backup key kept as " + aside + " left there: cannot put it back as (" +
                        paths.backupKeyFile + ") (80): The file exists."
                  : "WARN backup key kept as " + aside + " put back as " + paths.backupKeyFile,
              lines[3]);
    EXPECT_EQ(rsa, slurp(paths.rsaKeyFile));
    EXPECT_EQ(pub, slurp(paths.rsaPublicKeyFile));
    EXPECT_EQ(backup, slurp(paths.backupKeyFile));
    EXPECT_EQ(1, EVP_PKEY_eq(Encryption::readPrivateKey(paths.rsaKeyFile).get(), privateKey.get()));
    EXPECT_EQ(c.backupKeyPutInPlace ? 4u : 3u, files().size());
    if (c.backupKeyPutInPlace) {
      EXPECT_EQ(backup, slurp(aside));
    }
    fs::remove(aside);
  }
}

// After a new pair could not be written, the loads of the next second fail
// the same way without making another.
TEST_F(KeyFiles, FailedNewPairIsNotMadeAgainForASecond) {
  put(dir / "plain", "a regular file");
  paths.rsaPublicKeyFile = (dir / "plain" / "rsa_public.key").string();
  auto now = std::chrono::steady_clock::now();
  paths.now = [&] { return now; };
  const std::string error = errorOf<AgentFileException>([&] { load(); });
  EXPECT_THAT(log.take(), ElementsAre("WARN generating new RSA private key!"));
  now += std::chrono::milliseconds(900);
  EXPECT_EQ(error, errorOf<AgentFileException>([&] { load(); }));
  EXPECT_TRUE(log.take().empty());
  now += std::chrono::milliseconds(200);
  EXPECT_EQ(error, errorOf<AgentFileException>([&] { load(); }));
  EXPECT_THAT(log.take(), ElementsAre("WARN generating new RSA private key!"));
  EXPECT_THAT(files(), ElementsAre("plain"));
}

TEST_F(KeyFiles, ConcurrentFirstConnectionsCreateOnePair) {
  std::vector<std::string> lines;
  std::mutex linesMutex;
  auto connection = [&] {
    LogCapture threadLog;
    RsaKeyPtr k;
    std::string p;
    boost::shared_ptr<KeyMsg> b;
    Encryption::loadAgentKeys(paths, k, p, b);
    std::lock_guard<std::mutex> lock(linesMutex);
    for (auto& line : threadLog.take()) lines.push_back(line);
  };
  std::thread a(connection), b(connection);
  a.join();
  b.join();
  EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "WARN generating new RSA private key!"));
}

// Unchanged files are read again but not parsed again: the private key is the
// very object of the last load. The backup key is each caller's own.
TEST_F(KeyFiles, UnchangedFilesAreNotParsedAgain) {
  load();
  log.take();
  const RsaKeyPtr first = privateKey;
  const boost::shared_ptr<KeyMsg> firstBackup = backupKey;
  load();
  EXPECT_TRUE(log.take().empty());
  EXPECT_EQ(first.get(), privateKey.get());
  EXPECT_NE(firstBackup.get(), backupKey.get());
  EXPECT_TRUE(*firstBackup == *backupKey);
}

TEST_F(KeyFiles, FilesReplacedUnseenAreUsedByTheNextLoad) {
  load();
  log.take();
  const std::string rsa = slurp(paths.rsaKeyFile);

  // Another backup key for the same pair.
  const std::string magic = slurp(paths.backupKeyFile).substr(0, 4);
  const KeyMsg otherBackup(1, 128);
  const std::string blob = otherBackup.encrypt(privateKey);
  rewriteUnseen(paths.backupKeyFile, magic + testkeys::be16(blob.size()) + blob);
  load();
  EXPECT_TRUE(otherBackup == *backupKey);

  // Another pair, and a backup key for it.
  RsaKeyPtr otherPair;
  do otherPair = testkeys::newRsaKey();
  while (privateKeyPem(otherPair).size() != rsa.size());
  const KeyMsg itsBackup(1, 128);
  const std::string itsBlob = itsBackup.encrypt(otherPair);
  rewriteUnseen(paths.rsaKeyFile, privateKeyPem(otherPair));
  rewriteUnseen(paths.rsaPublicKeyFile, publicKeyPem(otherPair));
  rewriteUnseen(paths.backupKeyFile, magic + testkeys::be16(itsBlob.size()) + itsBlob);
  load();
  EXPECT_TRUE(log.take().empty());
  EXPECT_EQ(1, EVP_PKEY_eq(otherPair.get(), privateKey.get()));
  EXPECT_EQ(publicKeyPem(otherPair), publicKey);
  EXPECT_TRUE(itsBackup == *backupKey);
}

// A kept file spoiled in place is seen by the next load: a private key fails
// and is left as it is, a backup key is kept aside and made anew; each loads
// again once put back.
TEST_F(KeyFiles, KeptFilesSpoiledUnseenAreSeen) {
  load();
  log.take();
  const std::string rsa = slurp(paths.rsaKeyFile), backup = slurp(paths.backupKeyFile);
  std::string rsaSpoiled = rsa;
  rsaSpoiled.replace(100, 40, std::string(40, 'A'));  // in the modulus
  rewriteUnseen(paths.rsaKeyFile, rsaSpoiled);
  EXPECT_THAT(errorOf<winutil::AgentException>([&] { load(); }), StartsWith("RSA key invalid"));
  EXPECT_THAT(log.take(), ElementsAre("ERROR error reading RSA private key (" + paths.rsaKeyFile + ")"));
  EXPECT_EQ(rsaSpoiled, slurp(paths.rsaKeyFile));
  EXPECT_EQ(backup, slurp(paths.backupKeyFile));
  rewriteUnseen(paths.rsaKeyFile, rsa);
  load();
  EXPECT_TRUE(log.take().empty());

  const KeyMsg kept = *backupKey;
  std::string backupSpoiled = backup;
  backupSpoiled[70] = static_cast<char>(backupSpoiled[70] ^ 0x5A);
  rewriteUnseen(paths.backupKeyFile, backupSpoiled);
  load();
  EXPECT_THAT(log.take(), ElementsAre(StartsWith("WARN backup key (" + paths.backupKeyFile + ") does not unwrap"),
                                      "WARN generating new backup key!"));
  EXPECT_FALSE(kept == *backupKey);
  ASSERT_EQ(1u, keptAside(dir).size());
  EXPECT_EQ(backupSpoiled, slurp(keptAside(dir)[0]));
  rewriteUnseen(paths.backupKeyFile, backup);
  load();
  EXPECT_TRUE(log.take().empty());
  EXPECT_TRUE(kept == *backupKey);
}

// A load that waits for the mutex gives up once it is no longer wanted, also
// when it gets the mutex first, and then touches no file.
TEST_F(KeyFiles, LoadGivesUpWhenNoLongerWanted) {
  std::atomic<bool> wanted{true};
  std::atomic<int> asked{0};
  const auto stillWanted = [&] {
    ++asked;
    return wanted.load();
  };
  std::unique_lock<InterruptibleMutex> busy(Encryption::keyFileMutex());
  auto waiting = std::async(std::launch::async, [&] {
    return Encryption::loadAgentKeys(paths, privateKey, publicKey, backupKey, stillWanted);
  });
  // Asked while it waits, then told no.
  for (int ms = 0; asked < 2 && ms < 2000; ++ms) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(asked, 2);
  wanted = false;
  const bool gaveUp = waiting.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  busy.unlock();
  EXPECT_TRUE(gaveUp);
  EXPECT_FALSE(waiting.get());

  EXPECT_FALSE(Encryption::loadAgentKeys(paths, privateKey, publicKey, backupKey, stillWanted));
  EXPECT_TRUE(files().empty());
  EXPECT_TRUE(log.take().empty());
  EXPECT_FALSE(privateKey);
}

// Control characters, in UTF-8 or as C1 bytes in no UTF-8 sequence, are
// shown escaped; the bytes within other UTF-8 characters are left alone.
TEST(FileUtil, ShownNamesEscapeControlCharactersOnly) {
  struct Case {
    const char* name;
    const char* shown;
  };
  for (const Case& c : {Case{"10.0.0.1", "10.0.0.1"}, Case{"a\nb\r", "a<U+000A>b<U+000D>"},
                        Case{"a\x1b[2Jb\x7f", "a<U+001B>[2Jb<U+007F>"}, Case{"a\xc2\x85" "b", "a<U+0085>b"},
                        Case{"a\xe2\x80\xa8" "b\xe2\x80\xa9", "a<U+2028>b<U+2029>"},
                        Case{"a\x9b" "2Jb", "a<U+009B>2Jb"}, Case{"\xc0\x9b", "\xc0<U+009B>"},
                        Case{"\xe2\x80", "\xe2<U+0080>"},
                        Case{"\xc5\x99\xe2\x82\xac\xf0\x9f\x94\x91", "\xc5\x99\xe2\x82\xac\xf0\x9f\x94\x91"}}) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(c.shown, FileUtil::shownName(c.name));
    EXPECT_EQ(std::string(c.shown) != c.name, FileUtil::holdsControlCharacter(c.name));
  }
}

TEST(FileUtil, VerifyMagicNamesBothValues) {
  std::istringstream foreign(std::string("\x12\x34\x56\x78", 4));
  EXPECT_THAT(errorOf<winutil::AgentException>(
                  [&] { FileUtil::verifyMagic(foreign, Encryption::sessionKeyFileMagic); }),
              StartsWith("Invalid magic number (12345678) expected (e5eee3e6) ("));
  std::istringstream good(std::string("\xE5\xEE\xE3\xE6", 4));
  EXPECT_NO_THROW(FileUtil::verifyMagic(good, Encryption::sessionKeyFileMagic));
  std::istringstream tooShort(std::string("\xE5\xEE\xE3", 3));
  EXPECT_THROW(FileUtil::verifyMagic(tooShort, 0xE5EEE300), winutil::AgentException);
}

// What cannot be read as a regular file of at most the bound gives "" at
// once: no wait for a pipe's writer, no read to a device's end.
TEST(FileUtil, ReadFileOfWhatIsNoRegularFileIsEmpty) {
  char name[] = "/tmp/kestrad-read-XXXXXX";
  const fs::path dir = mkdtemp(name);
  ASSERT_EQ(0, mkfifo((dir / "pipe").c_str(), 0600));
  fs::create_symlink("/dev/zero", dir / "zero");
  put(dir / "large", std::string(FileUtil::maxFileSize + 1, 'x'));
  put(dir / "bound", std::string(FileUtil::maxFileSize, 'x'));
  for (const char* path : {"/nonexistent/kestrad/file", "pipe", "zero", "large"})
    EXPECT_EQ("", FileUtil::readFile((dir / path).string())) << path;
  EXPECT_EQ(FileUtil::maxFileSize, FileUtil::readFile((dir / "bound").string()).size());
  fs::remove_all(dir);
}

}  // namespace
