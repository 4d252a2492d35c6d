// Running an INF file's install section.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace platform {

// What a run of an install section did.
struct SetupResult {
  // Failed only when the INF file could not be read.
  Status status;
  // One line for each directive that was refused and skipped.
  std::vector<std::string> refused;
};

class Setup {
 public:
  virtual ~Setup() = default;
  // Runs "<section> <flags> <inf path>" (flags 128: the INF's own folder is
  // the source, no restart). A failing directive is skipped and leaves what
  // the earlier ones did.
  virtual SetupResult runInfSection(const std::string& commandText) = 0;
};

}  // namespace platform
