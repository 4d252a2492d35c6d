#include "net/allow_directory.h"

#include "rsa_fixture.h"
#include "winutil/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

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
    // Text-mode files written on Windows carry CR LF.
    std::string pem = publicKeyPem(known);
    for (std::size_t at = 0; (at = pem.find('\n', at)) != std::string::npos; at += 2) pem.insert(at, "\r");
    std::ofstream(dir / "10.0.0.7") << pem;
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

TEST_F(AllowDirectoryScan, AMissingDirectoryRaisesTheFileSystemError) {
  EXPECT_THROW(Net::AllowDirectory((dir / "missing").string()).holdsKey(known), fs::filesystem_error);
}

}  // namespace
