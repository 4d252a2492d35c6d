// The registry over its on-disk store and in memory.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/fake/fake_registry.h"
#include "platform/linux/linux_registry.h"
#include "temp_dir.h"

namespace {

using platform::KeyAccess;
using platform::RegValue;
using platform::TreeRegistry;
using platform::ValueType;
namespace err = platform::err;

// SetUp creates the registry directory inside a fresh temporary directory, where every store a
// test opens reads and writes; the directory is removed with the fixture.
class FileRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir.path / "registry"); }
  // A fresh registry over the same store, as another process would have.
  TreeRegistry open() const {
    // Each call builds a new FileRegistryStore on the same directory, so whatever a second open()
    // value reads has come through the files, not through memory held by the first.
    return TreeRegistry(std::make_shared<platform::FileRegistryStore>(dir.path));
  }
  TempDir dir;
};

// Paths and value names are matched without regard to case, but the spelling used when a key or
// value is first made is the one listed back. A trailing separator on the path is also accepted.
TEST_F(FileRegistryTest, KeysAndNamesMatchWhateverTheirCaseAndKeepTheirOwn) {
  auto reg = open();
  auto key = reg.openOrCreate("SYSTEM\\CurrentControlSet\\Services\\Kestrad");
  ASSERT_TRUE(key);
  ASSERT_TRUE((*key)->put("ImagePath", RegValue::string("a")));
  // A put under a name that differs only in case replaces the data but keeps the first spelling,
  // as the valueNames check below shows.
  ASSERT_TRUE((*key)->put("IMAGEPATH", RegValue::string("b")));  // the same value

  auto again = open().open("system\\currentcontrolset\\SERVICES\\kestrad\\", KeyAccess::Query);
  ASSERT_TRUE(again);
  auto v = (*again)->get("imagepath");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->text(), "b");
  EXPECT_EQ(*(*again)->valueNames(), std::vector<std::string>{"ImagePath"});
  auto subkeys = open().subkeys("system\\currentcontrolset\\services");
  ASSERT_TRUE(subkeys);
  EXPECT_EQ(*subkeys, std::vector<std::string>{"Kestrad"});
}

// Each value is written through one store and read back through another, and must compare equal in
// type and bytes. This includes data that does not fit its type, such as a string with no NUL or a
// two-byte dword, and raw type numbers from 0 up to 0xFFFFFFFF.
TEST_F(FileRegistryTest, EveryValueSurvivesTheStoreExactly) {
  const std::vector<std::pair<std::string, RegValue>> values = {
      {"sz", RegValue::string("C:\\Program Files\\x \"quoted\"\ttab\nline")},
      {"expand", RegValue::string("%SystemRoot%\\x", ValueType::ExpandString)},
      {"dword", RegValue::dword(0xDEADBEEF)},
      {"multi", RegValue::multiString({"PartMgr", "kv,fltr", "volsnap"})},
      {"emptyMulti", RegValue::multiString({})},
      {"binary", RegValue::binary({0, 1, 0xFF})},
      {"unterminated", RegValue{ValueType::String, {'a', 'b'}}},
      {"shortDword", RegValue{ValueType::Dword, {1, 2}}},
      {"odd type", RegValue{static_cast<ValueType>(11), {9, 8, 7, 6, 5, 4, 3, 2}}},
      // The ends of the type range, and types of every width in decimal.
      {"type 0", RegValue{static_cast<ValueType>(0), {}}},
      {"type 5", RegValue{static_cast<ValueType>(5), {1, 2, 3, 4}}},
      {"type 1000000000", RegValue{static_cast<ValueType>(1000000000), {0xAB}}},
      {"type max", RegValue{static_cast<ValueType>(0xFFFFFFFF), {0, 0xFF}}},
      {"type max, empty", RegValue{static_cast<ValueType>(0xFFFFFFFF), {}}},
  };
  {
    // The inner block ends this store and its key before the second store reads.
    auto key = open().openOrCreate("K");
    for (const auto& [name, value] : values) ASSERT_TRUE((*key)->put(name, value));
  }
  auto key = open().open("K", KeyAccess::Query);
  for (const auto& [name, value] : values) {
    auto got = (*key)->get(name);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(*got, value) << name;
  }
}

// parse must throw on a hex type that is empty, not a number, negative, one past the largest
// 32-bit value (4294967296 is 2^32), or beyond 64 bits (the last is about 10^20, more than 2^64,
// about 1.8 × 10^19).
TEST(RegistryTreeTest, MalformedValueTypesAreRefusedAsSuch) {
  for (const std::string type : {"hex():", "hex(x1):", "hex(-1):", "hex(4294967296):",
                                 "hex(99999999999999999999):"}) {
    const std::string text = "[K]\n\"v\"=" + type + "01\n";
    EXPECT_THROW(platform::RegistryTree::parse(text), std::runtime_error) << type;
  }
}

TEST_F(FileRegistryTest, ErrorsCarryTheirNumbers) {
  auto reg = open();
  EXPECT_EQ(reg.open("Missing", KeyAccess::Query).error(), err::FileNotFound);
  auto full = reg.openOrCreate("K");
  ASSERT_TRUE((*full)->put("v", RegValue::string("0123456789")));
  EXPECT_EQ((*full)->get("v", 10).error(), err::MoreData);  // 11 bytes with the NUL
  // A limit of 11 bytes exactly fits the ten characters and the NUL.
  EXPECT_TRUE((*full)->get("v", 11));
  EXPECT_EQ((*full)->get("none").error(), err::FileNotFound);
  EXPECT_EQ((*full)->erase("none").code, err::FileNotFound);
  // The failed erase also leaves its code as the last error.
  EXPECT_EQ(platform::lastError(), err::FileNotFound);

  auto query = reg.open("K", KeyAccess::Query);
  // A key opened for Query refuses both writes and erasures with AccessDenied.
  EXPECT_EQ((*query)->put("v", RegValue::dword(1)).code, err::AccessDenied);
  EXPECT_EQ((*query)->erase("v").code, err::AccessDenied);

  // The store file is replaced with a section holding a line that is not a value, so a fresh store
  // refuses to open the key with BadDb.
  std::ofstream(dir.path / "registry" / "HKLM.reg") << "[K]\nnot a value line\n";
  EXPECT_EQ(open().open("K", KeyAccess::Query).error(), err::BadDb);
}

TEST_F(FileRegistryTest, FaultTableFailsTheNamedOperation) {
  auto key = open().openOrCreate("SYSTEM\\Services\\kvfltr");
  // The fault line names a path pattern under HKLM, the operation and two numbers. The test
  // expects it to fail the next matching put with AccessDenied once and then let puts through.
  std::ofstream(dir.path / "faults") << "HKLM\\system\\services\\* regPut 5 1\n";
  EXPECT_EQ((*key)->put("Start", RegValue::dword(0)).code, err::AccessDenied);
  EXPECT_EQ((*key)->get("Start").error(), err::FileNotFound);  // nothing was written
  EXPECT_TRUE((*key)->put("Start", RegValue::dword(0)));         // the fault fired once
}

TEST_F(FileRegistryTest, RemovingAKeyTakesItsSubkeysOnly) {
  auto reg = open();
  reg.openOrCreate("A\\B\\C");
  reg.openOrCreate("A\\BB");
  // Removal matches whole path parts regardless of case. A\B and its subkey C go, while A\BB,
  // which only shares the text prefix, stays. Removing the same key again reports FileNotFound.
  ASSERT_TRUE(reg.removeTree("a\\b"));
  EXPECT_FALSE(reg.open("A\\B\\C", KeyAccess::Query));
  EXPECT_FALSE(reg.open("A\\B", KeyAccess::Query));
  EXPECT_TRUE(reg.open("A\\BB", KeyAccess::Query));
  EXPECT_EQ(reg.removeTree("A\\B").code, err::FileNotFound);
}

// Four threads, each on its own store, write 25 values each under distinct names v0 to v99 into
// one key. All 100 must be present afterwards, so a save from one store must not drop values
// another store wrote in the meantime.
TEST_F(FileRegistryTest, ConcurrentWritersLoseNoUpdate) {
  constexpr int writers = 4, each = 25;
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w)
    threads.emplace_back([&, w] {
      auto reg = open();  // a store of its own, like another process
      auto key = reg.openOrCreate("Shared");
      for (int i = 0; i < each; ++i) (*key)->put("v" + std::to_string(w * each + i), RegValue::dword(i));
    });
  for (auto& t : threads) t.join();
  auto names = (*open().open("Shared", KeyAccess::Query))->valueNames();
  EXPECT_EQ(names->size(), static_cast<std::size_t>(writers * each));
}

// The in-memory registry also matches paths and names regardless of case. failOn for Put on a key
// makes puts there fail with the given code and leaves the value unchanged. failOn with code 0
// lifts the fault, even for a handle opened before.
TEST(FakeRegistryTest, InjectedFaultsAndInspection) {
  platform::FakeRegistry reg;
  reg.set("A\\B", "x", RegValue::dword(7));
  EXPECT_TRUE(reg.hasKey("a\\b"));
  EXPECT_EQ(reg.value("A\\B", "X")->number(), 7u);
  reg.failOn(platform::RegOp::Put, "a\\b", err::AccessDenied);
  auto key = reg.open("A\\B", KeyAccess::Full);
  EXPECT_EQ((*key)->put("x", RegValue::dword(8)).code, err::AccessDenied);
  EXPECT_EQ(reg.value("A\\B", "x")->number(), 7u);
  reg.failOn(platform::RegOp::Put, "a\\b", 0);
  EXPECT_TRUE((*key)->put("x", RegValue::dword(8)));
  EXPECT_EQ(reg.value("A\\B", "x")->number(), 8u);
}

}  // namespace
