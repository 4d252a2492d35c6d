// The names of a file restore, taken one at a time below a directory of the
// machine's drive: the destination below its drive, and every item below the
// destination. A name the file system would read as something else is
// refused, and so is a link among the parts that already exist, as it could
// lead anywhere.
#pragma once

#include <boost/filesystem/path.hpp>

#include <stdexcept>
#include <string>

namespace restore_path {

enum class Refusal {
  climbs,  // a ".." part
  cut,     // a NUL, which cuts the name short where the system reads it
  link,    // an existing part is a symbolic link
  device,  // CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or without an extension
  stream,  // a colon, which names a stream of a file
};

class Refused : public std::runtime_error {
 public:
  explicit Refused(Refusal why) : std::runtime_error("refused restore path"), why(why) {}
  Refusal why;
};

// `root` joined with `relative`, whose parts are separated by '/' or '\';
// empty parts and "." add nothing. Throws Refused.
boost::filesystem::path below(const boost::filesystem::path& root, const std::string& relative);

}  // namespace restore_path
