#include "net/atomic_file.h"

#include "platform/error.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/kestrad-atomic-XXXXXX";
    dir = mkdtemp(name);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir)) found.push_back(e.path().filename());
    return found;
  }
  std::string slurp(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  fs::path dir;
};

// A process that ends before the commit leaves no name behind.
TEST_F(AtomicFileTest, AbandonedFileLeavesNothing) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    AtomicFile file(dir / "target", 0600);
    _exit(file.open() && file.write("secret") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_TRUE(names().empty());
}

TEST_F(AtomicFileTest, CommitNewNeverReplaces) {
  {
    AtomicFile file(dir / "target", 0640);
    ASSERT_TRUE(file.open());
    ASSERT_TRUE(file.write("first"));
    ASSERT_TRUE(file.commitNew());
  }
  struct stat st {};
  ASSERT_EQ(0, stat((dir / "target").c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 0777);
  {
    AtomicFile file(dir / "target", 0640);
    ASSERT_TRUE(file.open());
    ASSERT_TRUE(file.write("second"));
    EXPECT_FALSE(file.commitNew());
    EXPECT_EQ(platform::err::FileExists, platform::lastError());
  }
  EXPECT_EQ("first", slurp(dir / "target"));
  EXPECT_EQ(std::vector<std::string>{"target"}, names());
  {
    AtomicFile file(dir / "target", 0640);
    ASSERT_TRUE(file.open());
    ASSERT_TRUE(file.write("third"));
    EXPECT_TRUE(file.commit());
  }
  EXPECT_EQ("third", slurp(dir / "target"));
  EXPECT_EQ(std::vector<std::string>{"target"}, names());
}

}  // namespace
