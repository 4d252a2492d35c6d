#include "net/key_files.h"

#include "net/allow_directory.h"
#include "net/atomic_file.h"
#include "net/byte_order.h"
#include "net/file_util.h"
#include "net/key_exception.h"
#include "platform/error.h"
#include "winutil/agent_options.h"
#include "winutil/logger.h"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <boost/make_shared.hpp>

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

namespace Encryption {

namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

constexpr mode_t ownerOnly = 0600;
constexpr mode_t readable = 0644;

// Never asks for a pass phrase: an encrypted key does not parse.
int noPassword(char*, int, int, void*) { return 0; }

// False, with the thread's last error set, when the text is missing or not written.
bool writePem(AtomicFile& file, const std::string& pem) {
  if (pem.empty()) {
    platform::setLastError(platform::err::InvalidFunction);
    return false;
  }
  return file.write(pem);
}

// The agent's own line, whichever connection loads the keys.
winutil::LogStream log(unsigned level) { return winutil::Logger::instance()->logOwn(level); }

// What was made from a file's bytes and the key they depend on, kept while
// the path, the bytes and that key stay the same.
template <class T>
class Parsed {
 public:
  template <class Make>
  const T& get(const std::string& path, const std::string& bytes, const RsaKeyPtr& basis, Make make) {
    if (held && path == heldPath && bytes == heldBytes && basis == heldBasis) return value;
    held = false;
    value = make();
    heldPath = path;
    heldBytes = bytes;
    heldBasis = basis;
    held = true;
    return value;
  }

 private:
  bool held = false;
  std::string heldPath;
  std::string heldBytes;
  // Kept alive, so no other key takes its address meanwhile.
  RsaKeyPtr heldBasis;
  T value{};
};

// After a new pair failed to be made or written, loads that find the private
// key file still missing fail with the same error for a second, making none.
class NewPairBackOff {
 public:
  void rethrowRecentFailure(const KeyFilePaths& files) const {
    if (failure && files.rsaKeyFile == path && files.now() - failedAt < std::chrono::seconds(1))
      std::rethrow_exception(failure);
  }
  void failed(const KeyFilePaths& files, std::exception_ptr error) {
    path = files.rsaKeyFile;
    failedAt = files.now();
    failure = std::move(error);
  }
  void succeeded() { failure = nullptr; }

 private:
  std::string path;
  std::chrono::steady_clock::time_point failedAt;
  std::exception_ptr failure;
};

// What the last loads parsed: one set of key files, under keyFileMutex().
struct ParsedKeys {
  Parsed<RsaKeyPtr> privateKey;
  Parsed<bool> publicKeyMatches;
  Parsed<boost::shared_ptr<const KeyMsg>> backupKey;
  NewPairBackOff newPair;
};

ParsedKeys& parsedKeys() {
  static ParsedKeys keys;
  return keys;
}

RsaKeyPtr parsePrivateKey(const std::string& text) {
  const Bio bio = memoryStream(text);
  if (!bio) throw KeyException("error creating private key BIO");
  RsaKeyPtr key = adoptRsaKey(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr));
  if (!key || !EVP_PKEY_is_a(key.get(), "RSA"))
    throw KeyException("error reading private key from BIO");
  PkeyContext ctx = contextFor(key);
  if (!ctx || EVP_PKEY_check(ctx.get()) != 1) throw KeyException("RSA key invalid");
  return key;
}

KeyMsg parseSessionKey(const RsaKeyPtr& privateKey, const std::string& text) {
  std::istringstream in(text);
  FileUtil::verifyMagic(in, sessionKeyFileMagic);
  unsigned char lengthBytes[2];
  in.read(reinterpret_cast<char*>(lengthBytes), sizeof lengthBytes);
  std::string blob(in ? Net::readBigEndian(lengthBytes, 2) : 0, '\0');
  in.read(&blob[0], static_cast<std::streamsize>(blob.size()));
  if (!in) throw winutil::AgentException("failed to read session key data from file", WINUTIL_LOCATION);
  return KeyMsg(privateKey, blob);
}

// The result of `read`. A key file that is there but cannot be read ends the
// connection and is left as it is: its failure may pass, and a key made in
// its place would lose the one it holds.
template <class Read>
auto loadExisting(const char* what, const std::string& path, Read read) {
  try {
    return read();
  } catch (const std::exception&) {
    log(winutil::ERROR) << "error reading " << what << " (" << FileUtil::shownName(path) << ")";
    throw;
  }
}

// The text of the public key file. A file that holds anything but the public
// half of `privateKey` (left by a pair whose second file could not be
// replaced) is written again from the private key; a missing one stays so.
std::string matchingPublicKey(const RsaKeyPtr& privateKey, const std::string& path,
                              Parsed<bool>& matches) {
  if (!FileUtil::exists(path)) return "";
  const std::string text = loadExisting("RSA public key", path, [&] { return FileUtil::readExistingFile(path); });
  if (matches.get(path, text, privateKey,
                  [&] { return Net::rsaPublicKeysEqual(publicKeyFromPem(text), privateKey); }))
    return text;
  log(winutil::WARN) << "rewriting RSA public key (" << FileUtil::shownName(path) << ") to match the private key";
  const std::string pem = publicKeyPem(privateKey);
  AtomicFile file(FileUtil::hostPath(path), readable);
  if (!file.open() || !writePem(file, pem) || !file.commit())
    throw AgentFileException("error saving new RSA key to", FileUtil::shownName(path));
  return pem;
}

bool unwraps(const RsaKeyPtr& key, const std::string& text) {
  try {
    parseSessionKey(key, text);
    return true;
  } catch (const std::exception&) {
    // Wrapped for another key, or no backup key at all.
    return false;
  }
}

// Moves the backup key file to a name of its own, never over another file,
// where it stays for whoever holds the key it was wrapped for. The new name.
std::string keepAsideBackupKey(const std::string& path) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, ".old-%Y%m%d-%H%M%S", &local);
  return FileUtil::keepAside(path, stamp);
}

// Moves a backup key file that `key`, about to be the agent's new RSA key,
// does not unwrap aside; a new backup key is then made in its place. Done
// before the new pair is written, so that no stop between the steps leaves
// the pair beside a backup key it cannot read. A file that cannot be read
// is left where it is, and the load fails before any key is made. `text` is
// what the file held, read before the key was made. The name it was given, or "".
std::string keepAsideBackupKeyOfAnother(const RsaKeyPtr& key, const std::string& path,
                                        const std::optional<std::string>& text) {
  if (!text || unwraps(key, *text)) return "";
  const std::string aside = keepAsideBackupKey(path);
  log(winutil::WARN) << "backup key (" << FileUtil::shownName(path)
                     << ") does not unwrap with the new RSA private key: kept as " << FileUtil::shownName(aside);
  return aside;
}

// A backup key kept aside for a pair that was then not written goes back to
// its name, while that name is free.
void putBackBackupKey(const std::string& aside, const std::string& path) {
  if (aside.empty()) return;
  if (::renameat2(AT_FDCWD, FileUtil::hostPath(aside).c_str(), AT_FDCWD, FileUtil::hostPath(path).c_str(),
                  RENAME_NOREPLACE) == 0) {
    log(winutil::WARN) << "backup key kept as " << FileUtil::shownName(aside) << " put back as "
                       << FileUtil::shownName(path);
    return;
  }
  std::string why = winutil::errorText("backup key kept as " + FileUtil::shownName(aside) +
                                           " left there: cannot put it back as (" + FileUtil::shownName(path) + ")",
                                       platform::fromErrno(errno));
  while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
  log(winutil::WARN) << why;
}

// A new pair where there is no private key file, and the backup key of
// another pair kept aside until the pair is written. A private key file put
// there meanwhile is kept, and the new pair dropped.
void makeNewPair(const KeyFilePaths& files, NewPairBackOff& backOff) {
  const std::string& backupKeyFile = files.backupKeyFile;
  std::optional<std::string> backupText;
  if (FileUtil::exists(backupKeyFile))
    backupText = loadExisting("backup session key", backupKeyFile,
                              [&] { return FileUtil::readExistingFile(backupKeyFile); });
  backOff.rethrowRecentFailure(files);
  std::string aside;
  try {
    log(winutil::WARN) << "generating new RSA private key!";
    const RsaKeyPtr key = newRsaKey();
    aside = keepAsideBackupKeyOfAnother(key, backupKeyFile, backupText);
    if (files.beforePairIsWritten) files.beforePairIsWritten();
    if (!newRsaKeyPair(key, files.rsaKeyFile, files.rsaPublicKeyFile)) {
      log(winutil::WARN) << "RSA private key (" << FileUtil::shownName(files.rsaKeyFile)
                         << ") put in place while a new one was made: the new pair is dropped";
      putBackBackupKey(aside, backupKeyFile);
    }
  } catch (const std::exception&) {
    // The backup key stays with the private key it was wrapped for, which
    // may yet be put back.
    putBackBackupKey(aside, backupKeyFile);
    backOff.failed(files, std::current_exception());
    throw;
  }
  backOff.succeeded();
}

// A new backup key where there is none, wrapped for the private key the load
// holds: rsa.key may have been written over since it was read.
void newBackupKey(const KeyFilePaths& files, const RsaKeyPtr& privateKey) {
  log(winutil::WARN) << "generating new backup key!";
  try {
    if (!newSessionKeyFile(files.backupKeyBits, privateKey, files.backupKeyFile))
      log(winutil::WARN) << "backup key (" << FileUtil::shownName(files.backupKeyFile)
                         << ") put in place while a new one was made: the new one is dropped";
  } catch (const std::exception&) {
    log(winutil::ERROR) << "error generating new backup session key";
    throw;
  }
}

// The paths of the backup keys kept aside beside `path` (`path` followed by
// ".old-"), latest first, at most keptAsideChecked of them.
constexpr std::size_t keptAsideChecked = 64;
std::vector<std::string> keptAsideBackupKeys(const std::string& path) {
  const std::filesystem::path file = FileUtil::hostPath(path);
  const std::string name = file.filename().string();
  const std::string prefix = name + ".old-";
  std::vector<std::string> suffixes;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(file.parent_path(), error), end; entry != end;
       entry.increment(error)) {
    const std::string entryName = entry->path().filename().string();
    if (entryName.compare(0, prefix.size(), prefix) == 0) suffixes.push_back(entryName.substr(name.size()));
  }
  std::sort(suffixes.begin(), suffixes.end(), std::greater<>());
  if (suffixes.size() > keptAsideChecked) suffixes.resize(keptAsideChecked);
  std::vector<std::string> paths;
  for (const std::string& suffix : suffixes) paths.push_back(path + suffix);
  return paths;
}

// The latest backup key kept aside beside `path` that `privateKey` unwraps:
// it was put aside for this very key, which the operator has put back. ""
// when none does.
std::string keptAsideThatUnwraps(const RsaKeyPtr& privateKey, const std::string& path) {
  for (const std::string& aside : keptAsideBackupKeys(path)) {
    std::string text;
    try {
      text = FileUtil::readExistingFile(aside);
    } catch (const std::exception&) {
      continue;  // no file of ours to judge
    }
    if (unwraps(privateKey, text)) return aside;
  }
  return "";
}

// There is no backup key file: one kept aside that `privateKey` unwraps goes
// back (its rsa.key was put back over a new pair before that pair's backup
// key was made); otherwise a new one is made.
void putBackOrMakeBackupKey(const RsaKeyPtr& privateKey, const KeyFilePaths& files) {
  const std::string& path = files.backupKeyFile;
  const std::string aside = keptAsideThatUnwraps(privateKey, path);
  if (!aside.empty() && ::renameat2(AT_FDCWD, FileUtil::hostPath(aside).c_str(), AT_FDCWD,
                                    FileUtil::hostPath(path).c_str(), RENAME_NOREPLACE) == 0) {
    log(winutil::WARN) << "backup key kept as " << FileUtil::shownName(aside)
                       << " unwraps with the RSA private key: put back as " << FileUtil::shownName(path);
    return;
  }
  newBackupKey(files, privateKey);
}

// The backup key file holds no key that `privateKey` unwraps. One kept
// aside that it does unwrap and the file change places. Otherwise the file
// is kept aside and a new backup key made.
void replaceBackupKeyOfAnother(const RsaKeyPtr& privateKey, const KeyFilePaths& files) {
  const std::string& path = files.backupKeyFile;
  if (const std::string aside = keptAsideThatUnwraps(privateKey, path); !aside.empty()) {
    if (::renameat2(AT_FDCWD, FileUtil::hostPath(aside).c_str(), AT_FDCWD, FileUtil::hostPath(path).c_str(),
                    RENAME_EXCHANGE) != 0) {
      platform::setLastError(platform::fromErrno(errno));
      throw AgentFileException("failed to put back the backup key kept as", FileUtil::shownName(aside));
    }
    log(winutil::WARN) << "backup key kept as " << FileUtil::shownName(aside)
                       << " unwraps with the RSA private key: put back as " << FileUtil::shownName(path)
                       << ", and the one that does not kept as " << FileUtil::shownName(aside);
    return;
  }
  const std::string aside = keepAsideBackupKey(path);
  log(winutil::WARN) << "backup key (" << FileUtil::shownName(path)
                     << ") does not unwrap with the RSA private key: kept as " << FileUtil::shownName(aside);
  newBackupKey(files, privateKey);
}

}  // namespace

InterruptibleMutex& keyFileMutex() {
  static InterruptibleMutex mutex;
  return mutex;
}

KeyFilePaths KeyFilePaths::fromOptions() {
  const auto options = theAgentOptions;
  KeyFilePaths paths;
  paths.rsaKeyFile = options->getRsaKeyFile();
  paths.rsaPublicKeyFile = options->getRsaPublicKeyFile();
  paths.backupKeyFile = options->getBackupKeyFile();
  paths.backupKeyBits = static_cast<std::uint16_t>(options->backupKeyBits);
  return paths;
}

bool loadAgentKeys(RsaKeyPtr& privateKey, std::string& publicKey,
                   boost::shared_ptr<KeyMsg>& backupKey, const std::function<bool()>& stillWanted) {
  return loadAgentKeys(KeyFilePaths::fromOptions(), privateKey, publicKey, backupKey, stillWanted);
}

bool loadAgentKeys(const KeyFilePaths& files, RsaKeyPtr& privateKey, std::string& publicKey,
                   boost::shared_ptr<KeyMsg>& backupKey, const std::function<bool()>& stillWanted) {
  InterruptibleMutex& mutex = keyFileMutex();
  if (!mutex.lockWhile(stillWanted)) return false;
  const std::lock_guard<InterruptibleMutex> lock(mutex, std::adopt_lock);
  if (!stillWanted()) return false;
  ParsedKeys& parsed = parsedKeys();
  const std::string& rsaKeyFile = files.rsaKeyFile;
  const std::string& rsaPublicKeyFile = files.rsaPublicKeyFile;
  const std::string& backupKeyFile = files.backupKeyFile;

  // A key is made only where its file is missing.
  if (!FileUtil::exists(rsaKeyFile)) makeNewPair(files, parsed.newPair);
  privateKey = loadExisting("RSA private key", rsaKeyFile, [&] {
    const std::string text = FileUtil::readExistingFile(rsaKeyFile);
    return parsed.privateKey.get(rsaKeyFile, text, RsaKeyPtr(), [&] { return parsePrivateKey(text); });
  });
  publicKey = matchingPublicKey(privateKey, rsaPublicKeyFile, parsed.publicKeyMatches);

  if (!FileUtil::exists(backupKeyFile)) {
    if (files.beforeBackupKeyIsMade) files.beforeBackupKeyIsMade();
    putBackOrMakeBackupKey(privateKey, files);
  }
  const auto unwrapped = [&](const std::string& text) {
    return parsed.backupKey.get(backupKeyFile, text, privateKey, [&] {
      return boost::make_shared<const KeyMsg>(parseSessionKey(privateKey, text));
    });
  };
  const auto read = [&] { return FileUtil::readExistingFile(backupKeyFile); };
  boost::shared_ptr<const KeyMsg> key;
  try {
    key = unwrapped(loadExisting("backup session key", backupKeyFile, read));
  } catch (const AgentFileException&) {
    throw;  // not read: left as it is
  } catch (const std::exception&) {
    replaceBackupKeyOfAnother(privateKey, files);
    key = loadExisting("backup session key", backupKeyFile, [&] { return unwrapped(read()); });
  }
  // Each connection holds a copy of its own.
  backupKey = boost::make_shared<KeyMsg>(*key);
  return true;
}

RsaKeyPtr newRsaKey() {
  const RsaKeyPtr key = adoptRsaKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)));
  if (!key) throw KeyException("error generating new RSA key");
  return key;
}

bool newRsaKeyPair(const RsaKeyPtr& key, const std::string& privateKeyPath, const std::string& publicKeyPath) {
  const std::string privateShown = FileUtil::shownName(privateKeyPath);
  const std::string publicShown = FileUtil::shownName(publicKeyPath);
  AtomicFile privateFile(FileUtil::hostPath(privateKeyPath), ownerOnly);
  if (!privateFile.open())
    throw KeyException(winutil::lastErrorText("failed to open (" + privateShown + ")"));
  if (!writePem(privateFile, privateKeyPem(key)))
    throw AgentFileException("error saving new RSA key to", privateShown);

  AtomicFile publicFile(FileUtil::hostPath(publicKeyPath), readable);
  if (!publicFile.open()) throw AgentFileException("failed to open", publicShown);
  if (!writePem(publicFile, publicKeyPem(key)))
    throw AgentFileException("error saving new RSA key to", publicShown);

  if (!privateFile.commitNew()) {
    if (platform::lastError() == platform::err::FileExists) return false;
    throw AgentFileException("error saving new RSA key to", privateShown);
  }
  if (!publicFile.commit()) throw AgentFileException("error saving new RSA key to", publicShown);
  return true;
}

RsaKeyPtr readPrivateKey(const std::string& path) {
  return parsePrivateKey(FileUtil::readExistingFile(path));
}

bool newSessionKeyFile(std::uint16_t keyBits, const RsaKeyPtr& key, const std::string& backupKeyPath) {
  const std::string shown = FileUtil::shownName(backupKeyPath);
  AtomicFile file(FileUtil::hostPath(backupKeyPath), readable);
  if (!file.open())
    throw winutil::AgentException(winutil::lastErrorText("failed to open (" + shown + ")"),
                                  WINUTIL_LOCATION);
  std::ostringstream content;
  std::string magic;
  Net::appendBigEndian(magic, sessionKeyFileMagic, 4);
  content << magic;
  try {
    createSessionKey(1, keyBits, content, key);
  } catch (const std::exception&) {
    log(winutil::ERROR) << "creating new session key failed";
    throw;
  }
  if (file.write(content.str()) && file.commitNew()) return true;
  if (platform::lastError() == platform::err::FileExists) return false;
  throw winutil::AgentException("failed to write to file (" + shown + ")", WINUTIL_LOCATION);
}

void createSessionKey(std::uint16_t /*type*/, std::uint16_t keyBits, std::ostream& out,
                      const RsaKeyPtr& rsa) {
  const std::string blob = KeyMsg(1, keyBits).encrypt(rsa);
  std::string length;
  Net::appendBigEndian(length, blob.size(), 2);
  out << length << blob;
  if (!out) throw winutil::AgentException("error writing encrypted session key", WINUTIL_LOCATION);
}

boost::shared_ptr<KeyMsg> readSessionKeyFile(const RsaKeyPtr& privateKey, const std::string& path) {
  return boost::make_shared<KeyMsg>(parseSessionKey(privateKey, FileUtil::readExistingFile(path)));
}

}  // namespace Encryption
