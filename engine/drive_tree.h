// The directories of one drive, reached from a descriptor of its root that
// is opened once, one name at a time and never through a link: a link or a
// mount point met at any step below the root is refused, whenever it was put
// there.
#pragma once

#include "net/descriptor.h"
#include "platform/error.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

class DriveTree {
 public:
  // Opens the drive's root, making it when the machine has none yet.
  // Throws winutil::AgentException.
  explicit DriveTree(const std::filesystem::path& root);

  // The directory `names` below the root. A missing one is made when `make`;
  // otherwise the answer is an empty descriptor. A link, a mount point or a
  // name that is not a directory stops the walk: a link or a mount point
  // throws restore_path::Refused, anything else fails with the system's error.
  platform::Result<Descriptor> directory(const std::vector<std::string>& names, bool make) const;

 private:
  // The mount a directory is on: its device, and the mount's number where the
  // kernel tells it (a bind mount keeps the device).
  struct Mount {
    dev_t device = 0;
    std::uint64_t id = 0;
    bool operator==(const Mount& o) const { return device == o.device && id == o.id; }
  };
  static Mount mountOf(int directory);

  // One name below `at`.
  static platform::Result<Descriptor> step(int at, const std::string& name, bool make);
  // The whole walk in one call where the kernel offers it; empty otherwise.
  Descriptor openBeneath(const std::vector<std::string>& names) const;

  Descriptor root;
  Mount rootMount;
};
