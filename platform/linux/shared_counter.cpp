/*
 * Maps an eight-byte file shared by every process under the same root and updates it with
 * sequentially consistent atomics, so a bump in one process is seen by value() in another. The
 * constructor fails quietly: any error leaves value_ null, and then value() reads 0 and bump()
 * does nothing.
 */
#include "platform/linux/shared_counter.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::host {

namespace fs = std::filesystem;

SharedCounter::SharedCounter(const fs::path& root, const std::string& name) : file_(root / "locks" / name) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return;
  fs::create_directories(file_.parent_path(), ec);
  const int fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  struct stat st {};
  // A new or short file is first extended to eight zero bytes, so the mapped word lies inside the
  // file.
  if (::fstat(fd, &st) == 0 &&
      (st.st_size >= static_cast<off_t>(sizeof(std::uint64_t)) || ::ftruncate(fd, sizeof(std::uint64_t)) == 0)) {
    void* p = ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) {
      value_ = static_cast<std::uint64_t*>(p);
      // The file's device and inode are kept so that current() can tell a replaced or removed file
      // from the mapped one.
      device_ = st.st_dev;
      inode_ = st.st_ino;
    }
  }
  ::close(fd);
}

SharedCounter::~SharedCounter() {
  if (value_) ::munmap(value_, sizeof(std::uint64_t));
}

bool SharedCounter::current() const {
  struct stat st {};
  return value_ && ::stat(file_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
}

std::uint64_t SharedCounter::value() const { return value_ ? __atomic_load_n(value_, __ATOMIC_SEQ_CST) : 0; }

void SharedCounter::bump() {
  if (value_) __atomic_add_fetch(value_, 1, __ATOMIC_SEQ_CST);
}

}  // namespace platform::host
