// The agent's settings: paths derived from the program's directory, adjusted
// by the command line and the configuration file, and the numeric settings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// Paths are kept in the generic form: forward slashes; "C:/x" for a drive.
// A path that starts with "/" (a host path) or with a drive and a root
// ("C:\x", "C:/x") is absolute; any other path is joined under the base
// directory (a path that starts with one backslash included).
class AgentOptions {
 public:
  explicit AgentOptions(const std::string& baseDir);
  AgentOptions(const AgentOptions&) = delete;
  AgentOptions& operator=(const AgentOptions&) = delete;

  std::string getBaseDir() const { return baseDir_; }
  std::string getConfDir() const { return confDir_; }
  std::string getConfigFile() const { return configFile_; }
  std::string getServerAllowDir() const { return serverAllowDir_; }
  std::string getTempDir() const { return tempDir_; }
  std::string getRsaKeyFile() const { return rsaKeyFile_; }
  std::string getRsaPublicKeyFile() const { return rsaPublicKeyFile_; }
  std::string getBackupKeyFile() const { return backupKeyFile_; }
  std::string getDbDir() const { return dbDir_; }
  std::string getBackupAllowDir() const { return backupAllowDir_; }
  std::string getLogDir() const { return logDir_; }
  std::string getLogFile() const { return logFile_; }

  void setConfigFile(const std::string& path);
  // Also moves the key files and the server allow directory (not the config file).
  void setConfDir(const std::string& path);
  // Also moves the log file.
  void setLogDir(const std::string& path);

  bool recovery = false;
  bool ipAuthentication = false;
  std::uint32_t backupKeyBits = 128;
  std::uint16_t localPort = 1167;
  std::int32_t timeout = 160;     // network time-out, seconds
  std::int32_t vssTimeout = 1200;  // snapshot time-out, seconds; 0 waits without limit

 private:
  std::string completed(const std::string& path) const;
  void deriveConfPaths();

  std::string baseDir_;
  std::string confDir_;
  std::string configFile_;
  std::string serverAllowDir_;
  std::string tempDir_;
  std::string rsaKeyFile_;
  std::string rsaPublicKeyFile_;
  std::string backupKeyFile_;
  std::string dbDir_;
  std::string backupAllowDir_;
  std::string logDir_;
  std::string logFile_;
};

// The process's options: set once by option handling, then only read.
extern std::shared_ptr<AgentOptions> theAgentOptions;

namespace winutil {

// Backslashes turned into forward slashes.
std::string genericPath(const std::string& path);
// A host path ("/x") or a drive with a root ("C:\x", "C:/x"), in either form.
bool isAbsolutePath(const std::string& path);
// `path` as it stands when absolute, else joined under the process's initial
// working directory; in the generic form.
std::string completePath(const std::string& path);
// "a/b", without doubling a slash that ends `dir`.
std::string joinPath(const std::string& dir, const std::string& name);
// Everything before the last slash ("" when there is none).
std::string parentPath(const std::string& path);

}  // namespace winutil
