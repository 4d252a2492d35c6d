/*
 * Checks that LinuxFiles::setTimes sets the access and write times of a regular file and a
 * directory from FILETIME values given as 100 ns units. It also checks that the creation time is
 * left in an extended attribute when the filesystem keeps one. A closed descriptor must fail and
 * report its code through lastError().
 */
#include "platform/linux/linux_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir.h"

namespace {

// 2000-01-01 00:00:00 UTC as FILETIME, plus 0.25 s.
constexpr std::uint64_t fileTime2000 = 125911584000000000ULL + 2500000;
// The same instant as fileTime2000 in Unix seconds, without its quarter second.
constexpr std::int64_t unix2000 = 946684800;

TEST(LinuxFilesTimes, SetsAccessAndWriteTimesAndKeepsTheCreationTime) {
  TempDir root;
  platform::LinuxFiles files(root.path);
  const std::filesystem::path dir = root.path / "drives" / "D" / "dir";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "f.txt") << "x";

  // 10000000 units of 100 ns are 1 s. So the second value, fileTime2000 + 1 s, must appear as
  // atime unix2000 + 1 with 250000000 ns. The third value must appear as mtime unix2000. The
  // first, 3 s later, is checked only against the creation attribute.
  const platform::FileTimes times{fileTime2000 + 30000000, fileTime2000 + 10000000, fileTime2000};
  // Both descriptor kinds are covered: a write-only file and a read-only directory.
  for (const auto& [path, flags] : {std::pair<std::filesystem::path, int>{dir / "f.txt", O_WRONLY},
                                    {dir, O_RDONLY | O_DIRECTORY}}) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    EXPECT_TRUE(files.setTimes(fd, times)) << path;
    ::close(fd);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, unix2000 + 1) << path;
    EXPECT_EQ(st.st_atim.tv_nsec, 250000000) << path;
    EXPECT_EQ(st.st_mtim.tv_sec, unix2000) << path;
    unsigned char created[8] = {};
    // The creation value is compared only when getxattr returns all 8 bytes, read lowest byte
    // first. A filesystem without the attribute still passes.
    if (::getxattr(path.c_str(), platform::LinuxFiles::creationTimeAttribute, created, sizeof created) == 8) {
      std::uint64_t value = 0;
      for (int i = 7; i >= 0; --i) value = value << 8 | created[i];
      EXPECT_EQ(value, times.created) << path;
    }
  }
  // A descriptor that is not open fails with the system's error.
  const platform::Status closed = files.setTimes(-1, times);
  EXPECT_FALSE(closed);
  EXPECT_EQ(platform::lastError(), closed.code);
}

}  // namespace
