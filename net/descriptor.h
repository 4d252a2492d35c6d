// A file descriptor closed with its owner.
#pragma once

#include <unistd.h>

#include <utility>

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd(fd) {}
  // Leaves the source at -1, so only the new owner ever closes the descriptor.
  Descriptor(Descriptor&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Descriptor& operator=(Descriptor&& o) noexcept {
    // A self-move would otherwise close the very descriptor it then keeps.
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  int get() const { return fd; }
  explicit operator bool() const { return fd >= 0; }
  // Closes it now; the result of close.
  int reset() {
    // Clears fd before closing, so a second reset or the destructor never closes that number
    // again; an empty one returns 0.
    const int closing = std::exchange(fd, -1);
    return closing >= 0 ? ::close(closing) : 0;
  }

 private:
  int fd = -1;
};
