#include "agent/small_requests.h"

#include "net/allow_directory.h"
#include "net/descriptor.h"
#include "net/file_util.h"
#include "winutil/agent_options.h"
#include "winutil/exceptions.h"
#include "winutil/logger.h"

#include <fcntl.h>

#include <filesystem>
#include <set>
#include <vector>

namespace {

namespace fs = std::filesystem;

// An address names a file directly inside the allow directory, so it must
// not leave it or name the directory itself; it enters log lines, so it
// holds no control character.
bool validAddress(const std::string& address) {
  return !address.empty() && address != "." && address != ".." &&
         address.find_first_of("/\\") == std::string::npos && !FileUtil::holdsControlCharacter(address);
}

// Every unknown server's check lists and opens each file the request writes:
// the list is cut here, well within what the directory scan keeps parsed.
constexpr std::size_t maxWrittenEntries = 256;

// Why the key text of an entry cannot be written; "" when it can.
std::string unusableKey(const std::string& key) {
  if (key.size() > Net::maxAllowFileSize)
    return std::to_string(key.size()) + " bytes, more than the " + std::to_string(Net::maxAllowFileSize) +
           " an allow file may hold";
  if (!publicKeyFromPem(key)) return "not an RSA public key";
  return "";
}

// Writes `text` over the file: no wait for a pipe's reader, and no terminal
// there becomes the agent's. False when it cannot be written whole.
bool writeWhole(const fs::path& file, const std::string& text) {
  Descriptor out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644));
  return out && FileUtil::writeAll(out.get(), text.data(), text.size()) && out.reset() == 0;
}

void createMissingDirectory(const std::string& path) {
  const fs::path dir = FileUtil::hostPath(path);
  if (!fs::exists(dir)) fs::create_directory(dir);
}

}  // namespace

void AuthServerListRequest::execute() {
  std::uint32_t count;
  message >> count;
  // Not sized by the count: each entry must first be read from the payload.
  std::vector<ServerAllowEntry> entries;
  for (std::uint32_t i = 0; i < count; ++i) {
    ServerAllowEntry entry;
    message >> entry.address >> entry.publicKey;
    if (!validAddress(entry.address))
      throw winutil::AgentException("Invalid server allow IP (" + FileUtil::shownName(entry.address) + ")",
                                    WINUTIL_LOCATION);
    entries.push_back(std::move(entry));
  }
  std::uint32_t end;
  message >> end;
  Net::ServerSocket::verifyCode(Net::PROT_AUTH_SERVER_LIST_END, static_cast<Net::Code>(end));
  if (!message.atEnd())
    throw winutil::AgentException("Unexpected data at the end of server list request",
                                  WINUTIL_LOCATION);

  createMissingDirectory(theAgentOptions->getDbDir());
  createMissingDirectory(theAgentOptions->getBackupAllowDir());
  const fs::path allowDir = FileUtil::hostPath(theAgentOptions->getBackupAllowDir());

  // The addresses whose key was written; a key that could allow nothing, an
  // entry past the bound, or a file that could not be written goes with the
  // stale ones, so that no older key stays allowed under it.
  std::set<std::string> addresses;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ServerAllowEntry& entry = entries[i];
    if (i == maxWrittenEntries) {
      winutil::Logger::instance()->log(winutil::WARN)
          << entries.size() - i << " public keys left out of the dynamic backup allow directory: more than the "
          << maxWrittenEntries << " servers it may hold";
      for (; i < entries.size(); ++i) addresses.erase(entries[i].address);
      break;
    }
    const fs::path file = allowDir / entry.address;
    const std::string unusable = unusableKey(entry.publicKey);
    if (!unusable.empty()) {
      addresses.erase(entry.address);
      winutil::Logger::instance()->log(winutil::WARN)
          << "public key of " << entry.address << " left out of the dynamic backup allow directory: " << unusable;
      continue;
    }
    if (writeWhole(file, entry.publicKey)) {
      addresses.insert(entry.address);
    } else {
      addresses.erase(entry.address);
      winutil::Logger::instance()->log(winutil::ERROR)
          << "failed to write public key to dynamic backup allow directory file: "
          << FileUtil::shownName(file.string());
    }
  }

  std::vector<fs::path> stale;
  for (const auto& file : fs::directory_iterator(allowDir))
    if (addresses.count(file.path().filename().string()) == 0) stale.push_back(file.path());
  for (const fs::path& file : stale) fs::remove(file);

  socket << Net::PROT_AUTH_SERVER_LIST_DONE;
}
