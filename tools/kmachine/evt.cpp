// kmachine evt: the event log.
//   evt list [<log>]   one line per record: number, kind, source, event id, strings
//   evt add [--log <log>] --source <name> --id <n> [--kind error|warning|information]
//           [--category <n>] [--strings <text>...]   (--strings takes every word after it)
//   evt trim [--log <log>] <count>   keeps the newest <count> records
//   evt max-size [--log <log>] [<bytes>]   shows or sets the log's maximum size
//           (when full, the oldest records make room; a smaller size keeps the newest)
#include <algorithm>
#include <iomanip>
#include <iostream>
#include <stdexcept>

#include "platform/linux/event_ring.h"
#include "platform/linux/linux_event_log.h"
#include "tools/kmachine/command.h"
#include "tools/kmachine/sizes.h"

namespace kmachine {
namespace {

// Names printed by evt list; a value outside the three kinds prints as UNKNOWN.
const char* kindName(platform::EventKind kind) {
  switch (kind) {
    case platform::EventKind::Error: return "ERROR";
    case platform::EventKind::Warning: return "WARNING";
    case platform::EventKind::Information: return "INFORMATION";
  }
  return "UNKNOWN";
}

// Parses a number and rejects anything above `most`, so the cast cannot drop bits; for example
// 70000 with most UINT16_MAX throws UsageError.
std::uint32_t number32(const std::string& text, std::uint32_t most) {
  const std::uint64_t n = parseNumber(text);
  if (n > most) throw UsageError("out of range: " + text);
  return static_cast<std::uint32_t>(n);
}

// Builds one record from the command line and appends it to <root>/eventlog/<log>.evt; the
// defaults are id 0, category 0, kind information and log Application.
int add(const Args& args) {
  // Every word after --strings is a text of the record.
  const auto strings = std::find(args.begin(), args.end(), "--strings");
  const Options o(Args(args.begin() + 1, strings),
                  {{"log", true}, {"source", true}, {"id", true}, {"category", true}, {"kind", true}});
  // add takes no positional words; a stray word before --strings is a usage error.
  o.positional(0, 0, "evt add --source <name> --id <n> [options]");
  platform::EventRecord r;
  // Without --strings the record has no strings; --strings as the last word also gives an empty
  // list.
  if (strings != args.end()) r.strings.assign(strings + 1, args.end());
  r.source = o.value("source").value_or("");
  if (r.source.empty()) throw UsageError("--source is required");
  r.eventId = number32(o.value("id").value_or("0"), UINT32_MAX);
  // number32 has already bounded the value to 16 bits, so this narrowing cast keeps it whole.
  r.category = static_cast<std::uint16_t>(number32(o.value("category").value_or("0"), UINT16_MAX));
  const std::string kind = o.value("kind").value_or("information");
  if (kind == "error") r.kind = platform::EventKind::Error;
  else if (kind == "warning") r.kind = platform::EventKind::Warning;
  else if (kind == "information") r.kind = platform::EventKind::Information;
  else throw UsageError("unknown --kind " + kind + " (error, warning, information)");
  // The log name becomes the file name: --log System uses System.evt.
  const std::string log = o.value("log").value_or("Application");
  auto s = platform::appendEventRecord(root() / "eventlog" / (log + ".evt"), r);
  if (!s) throw std::runtime_error("evt add: error " + std::to_string(s.code));
  return 0;
}

// Keeps the newest <count> records of the log; exactly one count word is accepted.
int trim(const Args& args) {
  const Options o(Args(args.begin() + 1, args.end()), {{"log", true}});
  const std::string log = o.value("log").value_or("Application");
  const std::uint64_t count = parseNumber(o.positional(1, 1, "evt trim [--log <log>] <count>")[0]);
  auto s = platform::trimEventRecords(root() / "eventlog" / (log + ".evt"), count);
  if (!s) throw std::runtime_error("evt trim: error " + std::to_string(s.code));
  return 0;
}

// With no word it prints the current maximum size; with one it checks the size against the ring's
// limits before resizing, so an out-of-range size is a usage error (exit 2) rather than a failed
// resize.
int maxSize(const Args& args) {
  const Options o(Args(args.begin() + 1, args.end()), {{"log", true}});
  const std::string log = o.value("log").value_or("Application");
  const auto file = root() / "eventlog" / (log + ".evt");
  const Args words = o.positional(0, 1, "evt max-size [--log <log>] [<bytes>]");
  if (words.empty()) {
    auto size = platform::eventLogMaxSize(file);
    if (!size) throw std::runtime_error("cannot read the " + log + " log: error " + std::to_string(size.error()));
    std::cout << *size << "\n";
    return 0;
  }
  const std::uint64_t bytes = parseSize(words[0]);
  if (bytes < platform::EventRing::smallestMaxSize || bytes > platform::EventRing::largestMaxSize)
    throw UsageError("the maximum size must be from " + std::to_string(platform::EventRing::smallestMaxSize) +
                     " to " + std::to_string(platform::EventRing::largestMaxSize) + " bytes");
  auto s = platform::resizeEventLog(file, bytes);
  if (!s) throw std::runtime_error("evt max-size: error " + std::to_string(s.code));
  return 0;
}

// add, trim and max-size are dispatched by their first word; anything else must be list, which
// takes at most a log name.
int evt(const Args& args) {
  if (!args.empty() && args[0] == "add") return add(args);
  if (!args.empty() && args[0] == "trim") return trim(args);
  if (!args.empty() && args[0] == "max-size") return maxSize(args);
  if (args.empty()) throw UsageError("missing command: evt list|add|trim|max-size ...");
  if (args[0] != "list") throw UsageError("unknown evt command " + args[0]);
  // Empty option specs: any --word here is a usage error, so list names its log positionally.
  const Args words = Options(Args(args.begin() + 1, args.end()), {}).positional(0, 1, "evt list [<log>]");
  const std::string log = words.empty() ? "Application" : words[0];
  auto records = platform::readEventRecords(root() / "eventlog" / (log + ".evt"));
  if (!records) throw std::runtime_error("cannot read the " + log + " log: error " + std::to_string(records.error()));
  for (const auto& r : *records) {
    // The event id prints in hex and std::dec is restored so the next record's number prints in
    // decimal again, e.g. "7 ERROR VSS 0x2001" followed by " | " and each string.
    std::cout << r.number << ' ' << kindName(r.kind) << ' ' << r.source << " 0x" << std::hex << r.eventId
              << std::dec;
    for (const auto& s : r.strings) std::cout << " | " << s;
    std::cout << "\n";
  }
  return 0;
}

// Registers during static initialization, so main's command table holds evt before main runs.
Registration registration("evt",
                          "evt list [<log>] | evt trim [--log <log>] <count> | evt max-size [--log <log>] [<bytes>]\n"
                          "  evt add [--log <log>] --source <name> --id <n> [--kind error|warning|information]\n"
                          "      [--category <n>] [--strings <text>...]   (--strings takes every word after it)",
                          evt);

}  // namespace
}  // namespace kmachine
