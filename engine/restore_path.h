// The names of a file restore, taken one at a time: the destination below
// its drive, and every item below the destination. A name the file system
// would read as something else is refused.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace restore_path {

enum class Refusal {
  climbs,  // a ".." part
  cut,     // a NUL, which cuts the name short where the system reads it
  link,    // a part is a symbolic link, or a mount point below the drive's root
  device,  // a device name (CON, COM1, CONIN$, ...), with or without an extension
  stream,  // a colon, which names a stream of a file
  dots,    // only dots and spaces, which the system drops from a name's end
};

class Refused : public std::runtime_error {
 public:
  explicit Refused(Refusal why) : std::runtime_error("refused restore path"), why(why) {}
  Refusal why;
};

// The parts of `relative`, separated by '/' or '\'; empty parts and "." add
// nothing. Throws Refused.
std::vector<std::string> names(const std::string& relative);

}  // namespace restore_path
