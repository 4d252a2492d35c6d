#include "net/allow_directory.h"

#include "net/file_util.h"
#include "winutil/logger.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>

#include <filesystem>
#include <fstream>
#include <iterator>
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

// The keys parsed from allow-directory files, by path, kept while a file's
// bytes stay the same; shared by all connections. Parsing is done outside the
// lock. Text that holds no key is not kept, so it is parsed (and warned
// about) every time.
class ParsedKeys {
 public:
  // Empty when `text` holds no key.
  AllowedKeyPtr of(const std::string& path, const std::string& text) {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      const auto found = kept.find(path);
      if (found != kept.end() && found->second.text == text) return found->second.entry;
    }
    RsaKeyPtr key = publicKeyFromPem(text);
    AllowedKeyPtr entry = key ? std::make_shared<const AllowedKey>(std::move(key)) : nullptr;
    const std::lock_guard<std::mutex> lock(mutex);
    kept.erase(path);
    if (entry && text.size() <= maxText) {
      if (kept.size() >= maxFiles) kept.erase(kept.begin());
      kept.emplace(path, Kept{text, entry});
    }
    return entry;
  }

 private:
  // At most maxFiles * maxText bytes of text are kept.
  static constexpr std::size_t maxFiles = 256;
  static constexpr std::size_t maxText = 16 * 1024;

  struct Kept {
    std::string text;
    AllowedKeyPtr entry;
  };

  std::mutex mutex;
  std::unordered_map<std::string, Kept> kept;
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
  for (const auto& entry : std::filesystem::directory_iterator(FileUtil::hostPath(path))) {
    const std::string name = entry.path().filename().string();
    if (!wanted(name)) continue;
    std::error_code ec;
    std::ifstream in;
    if (entry.is_regular_file(ec)) in.open(entry.path());
    if (!in.is_open()) {
      warn() << "error opening " << name << " for reading";
      continue;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const AllowedKeyPtr key = parsedKeys().of(entry.path().string(), text);
    if (!key) {
      warn() << "error reading RSA public key (" << name << ")";
      continue;
    }
    if (found(*key)) return true;
  }
  return false;
}

}  // namespace Net
