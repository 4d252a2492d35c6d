#include "platform/linux/linux_files.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir.h"

namespace {

// 2000-01-01 00:00:00 UTC as FILETIME, plus 0.25 s.
constexpr std::uint64_t fileTime2000 = 125911584000000000ULL + 2500000;
constexpr std::int64_t unix2000 = 946684800;

TEST(LinuxFilesTimes, SetsAccessAndWriteTimesAndKeepsTheCreationTime) {
  TempDir root;
  platform::LinuxFiles files(root.path);
  std::filesystem::create_directories(root.path / "drives" / "D" / "dir");
  std::ofstream(root.path / "drives" / "D" / "dir" / "f.txt") << "x";

  const platform::FileTimes times{fileTime2000 + 30000000, fileTime2000 + 10000000, fileTime2000};
  for (const auto& [path, directory] : {std::pair<std::string, bool>{"D:\\dir\\f.txt", false}, {"D:\\dir", true}}) {
    const platform::TimesOutcome outcome = files.setTimes(path, directory, times);
    EXPECT_TRUE(outcome.opened) << path;
    EXPECT_TRUE(outcome.set) << path;
    struct stat st {};
    const std::string host = files.hostPath(path).string();
    ASSERT_EQ(::stat(host.c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, unix2000 + 1) << path;
    EXPECT_EQ(st.st_atim.tv_nsec, 250000000) << path;
    EXPECT_EQ(st.st_mtim.tv_sec, unix2000) << path;
    unsigned char created[8] = {};
    if (::getxattr(host.c_str(), platform::LinuxFiles::creationTimeAttribute, created, sizeof created) == 8) {
      std::uint64_t value = 0;
      for (int i = 7; i >= 0; --i) value = value << 8 | created[i];
      EXPECT_EQ(value, times.created) << path;
    }
  }
}

TEST(LinuxFilesTimes, DirectoryOpensOnlyAsOneAndMissingPathsDoNotOpen) {
  TempDir root;
  platform::LinuxFiles files(root.path);
  std::filesystem::create_directories(root.path / "drives" / "D" / "dir");
  const platform::FileTimes times{fileTime2000, fileTime2000, fileTime2000};

  const auto asFile = files.setTimes("D:\\dir", false, times);
  EXPECT_FALSE(asFile.opened);
  EXPECT_EQ(asFile.set.code, platform::err::AccessDenied);
  const auto missing = files.setTimes("D:\\nothing", false, times);
  EXPECT_FALSE(missing.opened);
  EXPECT_EQ(missing.set.code, platform::err::FileNotFound);
}

}  // namespace
