#include "platform/linux/fault_table.h"

#include <algorithm>
#include <fnmatch.h>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/linux/host_files.h"
#include "platform/linux/mount_table.h"

namespace platform::host {

namespace fs = std::filesystem;

namespace {

std::vector<Fault> readFaults(const fs::path& file) {
  std::vector<Fault> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (auto f = Fault::parse(line)) out.push_back(*f);
  return out;
}

void writeFaults(const fs::path& file, const std::vector<Fault>& faults) {
  fs::path tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    for (const auto& f : faults) out << f.line() << "\n";
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, file);
}

bool matches(const Fault& f, const std::string& device, const std::string& op,
             std::uint64_t offset, std::uint64_t count) {
  if (!sameText(f.operation, op)) return false;
  if (::fnmatch(f.pattern.c_str(), device.c_str(), FNM_NOESCAPE | FNM_CASEFOLD) != 0)
    return false;
  if (!f.offset) return true;
  return *f.offset >= offset && *f.offset < offset + std::max<std::uint64_t>(count, 1);
}

}  // namespace

std::string Fault::line() const {
  std::ostringstream s;
  s << pattern << " " << operation;
  if (offset) s << "@" << *offset;
  s << " " << code;
  if (times) s << " " << *times;
  return s.str();
}

std::optional<Fault> Fault::parse(const std::string& line) {
  std::istringstream words(line);
  Fault f;
  std::string op, code, times;
  if (!(words >> f.pattern >> op >> code) || f.pattern[0] == '#') return std::nullopt;
  try {
    auto at = op.find('@');
    f.operation = op.substr(0, at);
    if (at != std::string::npos) f.offset = std::stoull(op.substr(at + 1), nullptr, 0);
    f.code = static_cast<Code>(std::stoul(code, nullptr, 0));
    if (words >> times) f.times = static_cast<std::uint32_t>(std::stoul(times, nullptr, 0));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (f.operation.empty() || (f.times && *f.times == 0)) return std::nullopt;
  return f;
}

FaultTable::FaultTable(fs::path root) : root_(std::move(root)) {}

std::optional<Code> FaultTable::take(const std::string& device, const std::string& operation,
                                     std::uint64_t offset, std::uint64_t count) const {
  // The table is only ever replaced whole (rename), so an unlocked read sees
  // one complete version of it: the common case, no matching fault, takes
  // neither the lock nor a rewrite.
  std::error_code ec;
  if (!fs::exists(file(), ec)) return std::nullopt;
  auto matching = [&](const Fault& f) { return matches(f, device, operation, offset, count); };
  const auto seen = readFaults(file());
  if (std::none_of(seen.begin(), seen.end(), matching)) return std::nullopt;
  FileLock lock(lockFile(root_, "faults.lock"), true);
  auto faults = readFaults(file());
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (!matching(*it)) continue;
    Code code = it->code;
    if (it->times) {
      if (--*it->times == 0) faults.erase(it);
      try {
        writeFaults(file(), faults);
      } catch (const std::exception&) {
        // A read-only root keeps firing the fault.
      }
    }
    return code;
  }
  return std::nullopt;
}

std::vector<Fault> FaultTable::list() const { return readFaults(file()); }

void FaultTable::add(const Fault& fault) const {
  FileLock lock(lockFile(root_, "faults.lock"), true);
  auto faults = readFaults(file());
  faults.push_back(fault);
  writeFaults(file(), faults);
}

void FaultTable::clear() const {
  FileLock lock(lockFile(root_, "faults.lock"), true);
  std::error_code ec;
  fs::remove(file(), ec);
}

}  // namespace platform::host
