// kmachine fault: the storage layer's injected faults (<root>/faults).
#include <iostream>
#include <stdexcept>

#include "platform/linux/fault_table.h"
#include "tools/kmachine/command.h"

namespace kmachine {
namespace {

// add, list and clear all work on the fault table kept under the machine root.
int fault(const Args& a) {
  platform::host::FaultTable table(root());
  if (a.empty()) throw UsageError("missing command: fault add|list|clear ...");
  if (a[0] == "add") {
    std::string line;
    // Rejoins the words after "add" with single spaces into the one-line form that Fault::parse
    // reads.
    for (std::size_t i = 1; i < a.size(); ++i) line += (i > 1 ? " " : "") + a[i];
    auto f = platform::host::Fault::parse(line);
    // Three or four words after "add" are required (pattern, op, code, optional times); a line
    // that parse rejects gets the same usage error.
    if (!f || a.size() < 4 || a.size() > 5)
      throw UsageError("expected fault add <device pattern> <op>[@offset] <code> [times], got: " + line);
    table.add(*f);
    return 0;
  }
  if (a[0] != "list" && a[0] != "clear") throw UsageError("unknown fault command " + a[0]);
  // list and clear take no further words.
  Options(Args(a.begin() + 1, a.end()), {}).positional(0, 0, "fault list | fault clear");
  if (a[0] == "list") {
    for (const auto& f : table.list()) std::cout << f.line() << "\n";
    return 0;
  }
  table.clear();
  return 0;
}

const Registration reg("fault",
                       "fault add <device pattern> <op>[@offset] <code> [times] | fault list | "
                       "fault clear",
                       fault);

}  // namespace
}  // namespace kmachine
