/*
 * Tests KeyMsg: making a random key of a given bit size and rejecting bad sizes, drawing its bytes
 * from the installed platform's random source, comparing messages field by field, and wrapping and
 * unwrapping with RSA. The KeyMsgWrap suite shares two RSA keys made once per suite. It builds
 * blobs by hand through the rsa_fixture helpers, so the tests fix the plaintext layout and each
 * unwrap error text. unwrapAs must never throw, and it returns a random key of the session's form
 * for any blob that does not hold that session key.
 */
#include "net/key_msg.h"

#include "net/random.h"

#include "error_of.h"
#include "platform/fake/fake_process.h"
#include "platform/platform.h"
#include "rsa_fixture.h"
#include "winutil/exceptions.h"

#include <gtest/gtest.h>

namespace {

using testkeys::keyFields;
using testkeys::rsaWrap;
using testkeys::sha1;

TEST(KeyMsgCreate, SizesOfKeyAndIv) {
  // The key is bits/8 bytes, so 40 bits gives 5 bytes; the IV is 8 bytes at every size.
  for (std::uint16_t bits : {32, 40, 128}) {
    KeyMsg key(1, bits);
    EXPECT_EQ(bits / 8u, key.getKey().size()) << bits;
    EXPECT_EQ(8u, key.getIV().size()) << bits;
    EXPECT_EQ(1, key.getType());
  }
}

TEST(KeyMsgCreate, InvalidBitCountsRaiseBareTexts) {
  struct Case { std::uint16_t bits; const char* text; };
  // 129 is above 128 yet gets the multiple-of-bytes text, while 136 (a multiple of 8) gets the
  // range text, so the byte check runs before the range check.
  const Case cases[] = {
      {24, "key size 24 invalid, valid sizes 32-128"},
      {136, "key size 136 invalid, valid sizes 32-128"},
      {129, "key length 129 invalid: must be multiple of bytes"},
      {20, "key length 20 invalid: must be multiple of bytes"},
  };
  // errorOf gives the caught exception's text; these creation errors have no location suffix.
  for (const Case& c : cases)
    EXPECT_EQ(c.text, errorOf<winutil::AgentException>([&] { KeyMsg(1, c.bits); })) << c.bits;
}

TEST(KeyMsgCreate, TwoKeysDiffer) {
  KeyMsg a(1, 128), b(1, 128);
  EXPECT_TRUE(a != b);
  EXPECT_NE(a.getKey(), b.getKey());
  EXPECT_NE(a.getIV(), b.getIV());
}

TEST(KeyMsgCreate, BytesComeFromThePlatformsSecureGenerator) {
  auto fake = std::make_unique<platform::Platform>();
  auto process = std::make_shared<platform::FakeProcess>();
  // The fake reports error 5, and its system text appears in the expected message.
  process->randomError = 5;
  fake->process = process;
  platform::install(std::move(fake));
  const std::string text = errorOf<winutil::AgentException>([] { KeyMsg(1, 128); });
  // Uninstalls the fake so that later tests do not draw from it.
  platform::install(nullptr);
  EXPECT_EQ("error reading secure random bytes (5): Access is denied.\r\n", text);
}

TEST(KeyMsgCompare, EachFieldCounts) {
  const KeyMsg base(1, std::string(16, 'k'), std::string(8, 'v'));
  EXPECT_FALSE(base != KeyMsg(1, std::string(16, 'k'), std::string(8, 'v')));
  EXPECT_TRUE(base != KeyMsg(2, std::string(16, 'k'), std::string(8, 'v')));
  EXPECT_TRUE(base != KeyMsg(1, std::string(15, 'k'), std::string(8, 'v')));
  EXPECT_TRUE(base != KeyMsg(1, std::string(16, 'k'), std::string(8, 'w')));
}

class KeyMsgWrap : public ::testing::Test {
 protected:
  // Both keys are made once and shared by the suite; `other` supplies the wrong-key cases.
  static void SetUpTestSuite() {
    rsa = testkeys::newRsaKey();
    other = testkeys::newRsaKey();
  }
  static RsaKeyPtr rsa, other;
};
RsaKeyPtr KeyMsgWrap::rsa, KeyMsgWrap::other;

TEST_F(KeyMsgWrap, RoundTripIsA128ByteBlob) {
  const KeyMsg key(1, 128);
  const std::string blob = key.encrypt(rsa);
  // 128 bytes is the modulus size of the 1024-bit keys from newRsaKey.
  EXPECT_EQ(128u, blob.size());
  const KeyMsg back(rsa, blob);
  EXPECT_FALSE(back != key);
}

TEST_F(KeyMsgWrap, BlobPlaintextLayout) {
  // A blob built by hand (key before IV, SHA-1 over the fields) unwraps; odd sizes are kept.
  const std::string fields = keyFields(7, "abcde", "xyz");
  const KeyMsg key(rsa, rsaWrap(rsa, fields + sha1(fields)));
  EXPECT_EQ(7, key.getType());
  EXPECT_EQ("abcde", key.getKey());
  EXPECT_EQ("xyz", key.getIV());
}

TEST_F(KeyMsgWrap, UnwrapFailures) {
  const std::string fields = keyFields(1, std::string(16, 'k'), std::string(8, 'v'));
  std::string altered = sha1(fields);
  // Flips one bit of digest byte 5, so the length stays right but the check fails.
  altered[5] ^= 1;
  struct Case { const char* name; std::string blob; const char* text; };
  const Case cases[] = {
      {"other key", KeyMsg(1, 128).encrypt(other), "RSA decrypt failed"},
      {"short blob", std::string(64, 'x'), "RSA decrypt failed"},
      {"no digest", rsaWrap(rsa, fields), "ran out of data in key buffer while parsing"},
      {"extra bytes", rsaWrap(rsa, fields + sha1(fields) + "zz"),
       "2 bytes of unexpected data found in session key buffer"},
      {"altered digest", rsaWrap(rsa, fields + altered), "session key invalid, failed sha1 checksum"},
  };
  for (const Case& c : cases) {
    const std::string text = errorOf<winutil::AgentException>([&] { KeyMsg(rsa, c.blob); });
    // Unwrap errors carry the source location after the bare text.
    EXPECT_EQ(0u, text.find(std::string(c.text) + " (")) << c.name << ": " << text;
    EXPECT_EQ(')', text.back()) << c.name;
  }
}

// Whatever a blob holds, unwrapping it as a session key raises nothing and
// gives either that key or a fresh random key of its form.
TEST_F(KeyMsgWrap, UnwrapAsGivesARandomKeyOfTheFormForEveryOtherBlob) {
  const KeyMsg session(1, 128);
  // A blob that holds exactly the session key gives that key back unchanged.
  EXPECT_EQ(session, KeyMsg::unwrapAs(session, rsa, session.encrypt(rsa)));

  const std::string fields = keyFields(1, session.getKey(), session.getIV());
  std::string altered = sha1(fields);
  altered[5] ^= 1;
  // A 15-byte key with a valid digest still counts as another form, so it is replaced.
  const std::string shortFields = keyFields(1, session.getKey().substr(1), session.getIV());
  struct Case { const char* name; std::string blob; };
  const Case cases[] = {
      {"random bytes", Net::secureRandomBytes(128)},
      {"short blob", std::string(64, 'x')},
      {"other RSA key", session.encrypt(other)},
      {"15-byte key", rsaWrap(rsa, shortFields + sha1(shortFields))},
      {"no digest", rsaWrap(rsa, fields)},
      {"extra bytes", rsaWrap(rsa, fields + sha1(fields) + "zz")},
      {"altered digest", rsaWrap(rsa, fields + altered)},
      {"another key", KeyMsg(1, 128).encrypt(rsa)},
  };
  for (const Case& c : cases) {
    const KeyMsg a = KeyMsg::unwrapAs(session, rsa, c.blob);
    const KeyMsg b = KeyMsg::unwrapAs(session, rsa, c.blob);
    EXPECT_NE(session, a) << c.name;
    EXPECT_EQ(1, a.getType()) << c.name;
    EXPECT_EQ(16u, a.getKey().size()) << c.name;
    EXPECT_EQ(8u, a.getIV().size()) << c.name;
    // For every case except "another key", two calls on the same blob must give different keys.
    if (std::string(c.name) != "another key") {
      EXPECT_NE(a, b) << c.name << ": not fresh";
    }
  }
}

TEST_F(KeyMsgWrap, WrapFailsForMissingKey) {
  // A null RsaKeyPtr makes encrypt throw a bare text.
  EXPECT_EQ("error encrypting key session with RSA key",
            errorOf<winutil::AgentException>([] { KeyMsg(1, 128).encrypt(RsaKeyPtr()); }));
}

}  // namespace
