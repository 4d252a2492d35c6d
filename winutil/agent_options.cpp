/*
 * Builds the agent's file layout from a base directory and keeps every path in forward-slash form.
 * The base directory itself is completed against the working directory captured at start-up.
 * Relative paths given to the setters are joined under the base directory. The key files and the
 * server allow directory hang off the configuration directory and are derived again whenever it
 * changes; the log file follows the log directory.
 */
#include "winutil/agent_options.h"

#include <algorithm>
#include <cctype>
#include <unistd.h>

std::shared_ptr<AgentOptions> theAgentOptions;

namespace winutil {

namespace {

std::string currentDirectory() {
  char buf[4096];
  // Returns an empty string when getcwd fails, for example when the directory is longer than the
  // buffer.
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// Taken when the program starts, before anything can change it.
const std::string initialWorkingDirectory = currentDirectory();

bool isSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string genericPath(const std::string& path) {
  std::string out = path;
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool isAbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return true;
  // Two leading backslashes count as absolute; a single leading backslash does not.
  if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') return true;  // network host
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) &&
         path[1] == ':' && isSeparator(path[2]);
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  const bool dirSlash = dir.back() == '/';
  const bool nameSlash = !name.empty() && name.front() == '/';
  // Examples: ("a/", "/b") gives "a/b", ("a", "b") gives "a/b", and ("", "b") gives "b".
  if (dirSlash && nameSlash) return dir + name.substr(1);
  return dirSlash || nameSlash ? dir + name : dir + "/" + name;
}

std::string parentPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  // A drive root keeps its slash: "C:/x" gives "C:/", and "/x" gives "/".
  if (slash == 2 && path[1] == ':') return path.substr(0, 3);
  return path.substr(0, slash);
}

std::string completePath(const std::string& path) {
  if (isAbsolutePath(path)) return genericPath(path);
  return joinPath(genericPath(initialWorkingDirectory), genericPath(path));
}

}  // namespace winutil

AgentOptions::AgentOptions(const std::string& baseDir)
    : baseDir_(winutil::completePath(baseDir)) {
  using winutil::completePath;
  using winutil::joinPath;
  confDir_ = completePath(joinPath(baseDir_, "config"));
  configFile_ = completePath(joinPath(confDir_, "kestrad.conf"));
  deriveConfPaths();
  tempDir_ = completePath(joinPath(baseDir_, "temp"));
  dbDir_ = completePath(joinPath(baseDir_, "db"));
  backupAllowDir_ = completePath(joinPath(dbDir_, "backup.allow"));
  // setLogDir also sets logFile_, so the log file never has to be set here separately.
  setLogDir(joinPath(baseDir_, "log"));
}

// Unlike completePath, this joins a relative path under baseDir_ rather than under the initial
// working directory.
std::string AgentOptions::completed(const std::string& path) const {
  if (winutil::isAbsolutePath(path)) return winutil::genericPath(path);
  return winutil::completePath(winutil::joinPath(baseDir_, winutil::genericPath(path)));
}

void AgentOptions::deriveConfPaths() {
  using winutil::completePath;
  using winutil::joinPath;
  serverAllowDir_ = completePath(joinPath(confDir_, "server.allow"));
  rsaKeyFile_ = completePath(joinPath(confDir_, "rsa.key"));
  rsaPublicKeyFile_ = completePath(joinPath(confDir_, "rsa_public.key"));
  backupKeyFile_ = completePath(joinPath(confDir_, "backup.key"));
}

// Only the config file moves; the paths derived from confDir_ stay where they are.
void AgentOptions::setConfigFile(const std::string& path) { configFile_ = completed(path); }

void AgentOptions::setConfDir(const std::string& path) {
  confDir_ = completed(path);
  deriveConfPaths();
}

void AgentOptions::setLogDir(const std::string& path) {
  logDir_ = completed(path);
  logFile_ = winutil::completePath(winutil::joinPath(logDir_, "kestrad.log"));
}
