#include "net/allow_directory.h"

#include "net/descriptor.h"
#include "net/file_util.h"
#include "net/key_exception.h"
#include "platform/error.h"
#include "winutil/exceptions.h"
#include "winutil/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace Net {

namespace {

using BigNumber = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

BigNumber parameter(const RsaKeyPtr& key, const char* name) {
  BIGNUM* value = nullptr;
  if (key) EVP_PKEY_get_bn_param(key.get(), name, &value);
  return BigNumber(value, BN_free);
}

// The modulus and public exponent of an RSA key, as keys are compared.
class KeyNumbers {
 public:
  explicit KeyNumbers(const RsaKeyPtr& key)
      : modulus(parameter(key, OSSL_PKEY_PARAM_RSA_N)), exponent(parameter(key, OSSL_PKEY_PARAM_RSA_E)) {}

  // Both keys have both numbers, and they are equal.
  bool operator==(const KeyNumbers& other) const {
    return same(modulus, other.modulus) && same(exponent, other.exponent);
  }

 private:
  static bool same(const BigNumber& x, const BigNumber& y) { return x && y && BN_cmp(x.get(), y.get()) == 0; }

  BigNumber modulus;
  BigNumber exponent;
};

// The agent's own line, whichever connection reads the directory.
winutil::LogStream warn() { return winutil::Logger::instance()->logOwn(winutil::WARN); }

}  // namespace

// The key and the numbers it is compared by; only read once made.
struct AllowedKey {
  explicit AllowedKey(RsaKeyPtr key) : key(std::move(key)), numbers(this->key) {}

  const RsaKeyPtr key;
  const KeyNumbers numbers;
};

namespace {

using AllowedKeyPtr = std::shared_ptr<const AllowedKey>;
using TimePoint = std::chrono::system_clock::time_point;

// What tells one state of a file from another without reading it.
struct FileState {
  explicit FileState(const struct stat& info)
      : device(info.st_dev), inode(info.st_ino), size(info.st_size), modified(info.st_mtim),
        changed(info.st_ctim) {}

  bool operator==(const FileState& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           same(modified, other.modified) && same(changed, other.changed);
  }

  TimePoint changedAt() const {
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(changed.tv_sec) +
                                                                     std::chrono::nanoseconds(changed.tv_nsec)));
  }

 private:
  static bool same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

  dev_t device;
  ino_t inode;
  off_t size;
  timespec modified;
  timespec changed;
};

// What the allow-directory files held when last read, by path: the parsed
// key, or none, with the file's state; shared by all connections. Reading and
// parsing are done outside the lock. Only the parsed key and the state are
// kept, and a short file's text while it may still change unseen. Entries of
// files that are gone make room for new ones; while the files present are
// more than the bound, those beyond it are read on every check.
class ParsedKeys {
 public:
  // The most files whose outcome is kept: well above what an allow-list
  // request writes, with room for the administrator's own. An entry is the
  // file's state and its parsed key: a few MiB in all for usual key sizes.
  static constexpr std::size_t maxFiles = 4096;

  // The key of the open regular `file` at `path` whose status is `info`,
  // read no earlier than `readAt`; empty when it holds none.
  AllowedKeyPtr of(const std::string& path, int file, const struct stat& info, TimePoint readAt) {
    const FileState state(info);
    {
      const std::lock_guard<std::mutex> lock(mutex);
      const auto found = kept.find(path);
      if (found != kept.end() && found->second.settled && found->second.state == state) return found->second.entry;
    }
    std::string text;
    if (static_cast<std::uintmax_t>(info.st_size) > maxAllowFileSize ||
        !FileUtil::readAtMost(file, maxAllowFileSize + 1, text) || text.size() > maxAllowFileSize) {
      forget(path);
      return nullptr;
    }
    // A change within the file system's time granularity of the last read
    // may leave the times as they were: until the change time is that far
    // behind a read, the bytes are compared.
    const bool settled = state.changedAt() + settleTime < readAt;
    {
      const std::lock_guard<std::mutex> lock(mutex);
      const auto found = kept.find(path);
      if (found != kept.end() && !found->second.text.empty() && found->second.text == text) {
        found->second.state = state;
        found->second.settled = settled;
        if (settled) found->second.text.clear();
        return found->second.entry;
      }
    }
    RsaKeyPtr key = publicKeyFromPem(text);
    AllowedKeyPtr entry = key ? std::make_shared<const AllowedKey>(std::move(key)) : nullptr;
    if (settled || text.size() > maxText) text.clear();
    const std::lock_guard<std::mutex> lock(mutex);
    kept.erase(path);
    if (kept.size() >= maxFiles && !madeRoom(readAt)) return entry;
    kept.emplace(path, Kept{state, settled, std::move(text), entry});
    return entry;
  }

 private:
  // At most maxFiles * maxText bytes of text are kept, and only briefly.
  static constexpr std::size_t maxText = 4 * 1024;
  // Above the coarsest granularity of change times of common file systems.
  static constexpr std::chrono::seconds settleTime{2};

  struct Kept {
    FileState state;
    bool settled;
    std::string text;  // "" once settled or when too long to keep
    AllowedKeyPtr entry;  // empty when the file holds no key
  };

  void forget(const std::string& path) {
    const std::lock_guard<std::mutex> lock(mutex);
    kept.erase(path);
  }

  // Drops the entries of files that are gone, at most once a second, and
  // says so when the files present fill the bound; true when there is room.
  // Called with the lock held.
  bool madeRoom(TimePoint now) {
    if (now < nextSweep) return false;
    nextSweep = now + std::chrono::seconds(1);
    for (auto entry = kept.begin(); entry != kept.end();) {
      struct stat info;
      if (::stat(entry->first.c_str(), &info) != 0 && errno == ENOENT)
        entry = kept.erase(entry);
      else
        ++entry;
    }
    if (kept.size() < maxFiles) return true;
    warn() << "the allow directories hold more than " << maxFiles
           << " files: the files beyond are read again on every check";
    return false;
  }

  std::mutex mutex;
  std::unordered_map<std::string, Kept> kept;
  TimePoint nextSweep;
};

ParsedKeys& parsedKeys() {
  static ParsedKeys keys;
  return keys;
}

}  // namespace

bool rsaPublicKeysEqual(const RsaKeyPtr& a, const RsaKeyPtr& b) { return KeyNumbers(a) == KeyNumbers(b); }

std::string AllowDirectory::fileHolding(const RsaKeyPtr& key) const {
  const KeyNumbers numbers(key);
  std::string name;  // of the entry whose key is offered
  const bool held = scan(
      [&name](const std::string& entry) {
        name = entry;
        return true;
      },
      [&](const AllowedKey& entry) { return entry.numbers == numbers; });
  return held ? name : "";
}

RsaKeyPtr AllowDirectory::keyForAddress(const std::string& address) const {
  RsaKeyPtr key;
  scan([&](const std::string& name) { return name == address; },
       [&](const AllowedKey& entry) {
         key = entry.key;
         return true;
       });
  return key;
}

bool AllowDirectory::scan(const std::function<bool(const std::string&)>& wanted,
                          const std::function<bool(const AllowedKey&)>& found) const {
  std::error_code error;
  for (std::filesystem::directory_iterator entry(FileUtil::hostPath(path), error), end; entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (!wanted(name)) continue;
    struct stat info;
    const Descriptor file = FileUtil::openRegular(entry->path(), info);
    if (!file) {
      warn() << "error opening " << FileUtil::shownName(name) << " for reading";
      continue;
    }
    const AllowedKeyPtr key = parsedKeys().of(entry->path().string(), file.get(), info, clock());
    if (!key) {
      warn() << "error reading RSA public key (" << FileUtil::shownName(name) << ")";
      continue;
    }
    if (found(*key)) return true;
  }
  // The agent's own directory, whichever peer's check meets it.
  if (error)
    throw OwnFileException(winutil::errorText("error listing allow directory (" + FileUtil::shownName(path) + ")",
                                              platform::fromErrno(error.value())));
  return false;
}

}  // namespace Net
