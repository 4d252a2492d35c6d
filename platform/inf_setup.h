// Runs an INF's install section over the platform's files, registry and
// service manager. Directives: CopyFiles (with DestinationDirs), AddReg,
// DelReg, and AddService in the section's ".Services" companion. CopyFiles
// reads only below the INF's folder and writes only below its destination
// folder; a file name that leaves either is refused.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/setup.h"

namespace platform {

class Files;
class Registry;
class ServiceManager;
class InfFile;
struct InfLine;

class InfSetup : public Setup {
 public:
  InfSetup(std::shared_ptr<Files> files, std::shared_ptr<Registry> registry, std::shared_ptr<ServiceManager> services)
      : files_(std::move(files)), registry_(std::move(registry)), services_(std::move(services)) {}

  SetupResult runInfSection(const std::string& commandText) override;

 private:
  void copyFiles(const InfFile& inf, const std::filesystem::path& source, const std::string& list,
                 std::vector<std::string>& refused);
  void addReg(const InfLine& line);
  void delReg(const InfLine& line);
  void addService(const InfFile& inf, const std::vector<std::string>& fields);

  std::shared_ptr<Files> files_;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<ServiceManager> services_;
};

}  // namespace platform
