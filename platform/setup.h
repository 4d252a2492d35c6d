// Running an INF file's install section.
#pragma once

#include <string>

namespace platform {

class Setup {
 public:
  virtual ~Setup() = default;
  // Runs "<section> <flags> <inf path>" (flags 128: the INF's own folder is
  // the source, no restart). There is no result: a failing directive is
  // skipped and leaves what the earlier ones did.
  virtual void runInfSection(const std::string& commandText) = 0;
};

}  // namespace platform
