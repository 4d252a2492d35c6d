#include "net/allow_directory.h"

#include "net/file_util.h"
#include "winutil/logger.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

namespace Net {

namespace {

using BigNumber = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

BigNumber parameter(const RsaKeyPtr& key, const char* name) {
  BIGNUM* value = nullptr;
  if (key) EVP_PKEY_get_bn_param(key.get(), name, &value);
  return BigNumber(value, BN_free);
}

bool sameParameter(const RsaKeyPtr& a, const RsaKeyPtr& b, const char* name) {
  const BigNumber x = parameter(a, name);
  const BigNumber y = parameter(b, name);
  return x && y && BN_cmp(x.get(), y.get()) == 0;
}

winutil::LogStream warn() { return winutil::Logger::instance()->log(winutil::WARN); }

}  // namespace

bool rsaPublicKeysEqual(const RsaKeyPtr& a, const RsaKeyPtr& b) {
  return sameParameter(a, b, OSSL_PKEY_PARAM_RSA_N) && sameParameter(a, b, OSSL_PKEY_PARAM_RSA_E);
}

bool AllowDirectory::holdsKey(const RsaKeyPtr& key) const {
  return scan([](const std::string&) { return true; },
              [&](const RsaKeyPtr& entry) { return rsaPublicKeysEqual(entry, key); });
}

RsaKeyPtr AllowDirectory::keyForAddress(const std::string& address) const {
  RsaKeyPtr key;
  scan([&](const std::string& name) { return name == address; },
       [&](const RsaKeyPtr& entry) {
         key = entry;
         return true;
       });
  return key;
}

bool AllowDirectory::scan(const std::function<bool(const std::string&)>& wanted,
                          const std::function<bool(const RsaKeyPtr&)>& found) const {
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
    const RsaKeyPtr key = publicKeyFromPem(text);
    if (!key) {
      warn() << "error reading RSA public key (" << name << ")";
      continue;
    }
    if (found(key)) return true;
  }
  return false;
}

}  // namespace Net
