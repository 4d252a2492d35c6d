// kmachine evt: the event log.
//   evt list [<log>]   one line per record: number, kind, source, event id, strings
//   evt add [--log <log>] --source <name> --id <n> [--kind error|warning|information]
//           [--category <n>] [--strings <text>...]
//   evt trim [--log <log>] <count>   keeps the newest <count> records
#include <iomanip>
#include <iostream>
#include <stdexcept>

#include "platform/linux/linux_event_log.h"
#include "tools/kmachine/command.h"

namespace kmachine {
namespace {

const char* kindName(platform::EventKind kind) {
  switch (kind) {
    case platform::EventKind::Error: return "ERROR";
    case platform::EventKind::Warning: return "WARNING";
    case platform::EventKind::Information: return "INFORMATION";
  }
  return "UNKNOWN";
}

int add(const Args& args) {
  std::string log = "Application";
  platform::EventRecord r;
  r.kind = platform::EventKind::Information;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--strings") {
      r.strings.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (!hasValue) throw std::runtime_error("evt add: " + a + " needs a value");
    const std::string& v = args[++i];
    if (a == "--log") log = v;
    else if (a == "--source") r.source = v;
    else if (a == "--id") r.eventId = static_cast<std::uint32_t>(std::stoul(v, nullptr, 0));
    else if (a == "--category") r.category = static_cast<std::uint16_t>(std::stoul(v, nullptr, 0));
    else if (a == "--kind")
      r.kind = v == "error" ? platform::EventKind::Error
               : v == "warning" ? platform::EventKind::Warning
                                : platform::EventKind::Information;
    else throw std::runtime_error("evt add: unknown option " + a);
  }
  if (r.source.empty()) throw std::runtime_error("evt add: --source is required");
  auto s = platform::appendEventRecord(root() / "eventlog" / (log + ".evt"), r);
  if (!s) throw std::runtime_error("evt add: error " + std::to_string(s.code));
  return 0;
}

int trim(const Args& args) {
  std::string log = "Application";
  std::size_t at = 1;
  if (args.size() > 2 && args[1] == "--log") {
    log = args[2];
    at = 3;
  }
  if (at >= args.size()) throw std::runtime_error("evt trim [--log <log>] <count>");
  auto s = platform::trimEventRecords(root() / "eventlog" / (log + ".evt"), std::stoul(args[at]));
  if (!s) throw std::runtime_error("evt trim: error " + std::to_string(s.code));
  return 0;
}

int evt(const Args& args) {
  if (!args.empty() && args[0] == "add") return add(args);
  if (!args.empty() && args[0] == "trim") return trim(args);
  if (args.empty() || args[0] != "list") throw std::runtime_error("evt list [<log>] | evt add ...");
  const std::string log = args.size() > 1 ? args[1] : "Application";
  auto records = platform::readEventRecords(root() / "eventlog" / (log + ".evt"));
  if (!records) throw std::runtime_error("cannot read the " + log + " log: error " + std::to_string(records.error()));
  for (const auto& r : *records) {
    std::cout << r.number << ' ' << kindName(r.kind) << ' ' << r.source << " 0x" << std::hex << r.eventId
              << std::dec;
    for (const auto& s : r.strings) std::cout << " | " << s;
    std::cout << "\n";
  }
  return 0;
}

Registration registration("evt", "evt list [<log>] | add --source <name> --id <n> [--kind k] [--strings ...] | trim [--log <log>] <count>", evt);

}  // namespace
}  // namespace kmachine
