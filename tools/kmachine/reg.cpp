// kmachine reg: the registry store.
//   reg get <key> [<name>]          prints one value, or every value of the key
//   reg set <key> <name> <type>:<data>   types: sz, expand_sz, multi_sz (texts joined by ','), dword, hex
//   reg del <key> [<name>]          removes a value, or the key with its subkeys
//   reg dump                        prints the whole store
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "platform/linux/host_files.h"
#include "platform/platform.h"
#include "platform/registry_tree.h"
#include "tools/kmachine/command.h"
#include "tools/kmachine/sizes.h"

namespace kmachine {
namespace {

// Splits at the first ':' only, so "sz:a:b" stores the text "a:b".
platform::RegValue parseData(const std::string& data) {
  const auto colon = data.find(':');
  if (colon == std::string::npos) throw UsageError("value must be <type>:<data>: " + data);
  const std::string type = data.substr(0, colon), text = data.substr(colon + 1);
  if (type == "sz") return platform::RegValue::string(text);
  if (type == "expand_sz") return platform::RegValue::string(text, platform::ValueType::ExpandString);
  if (type == "dword") {
    const std::uint64_t n = parseNumber(text);
    // Bounded to 32 bits before the cast.
    if (n > UINT32_MAX) throw UsageError("dword out of range: " + text);
    return platform::RegValue::dword(static_cast<std::uint32_t>(n));
  }
  if (type == "multi_sz") {
    std::vector<std::string> texts;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) texts.push_back(item);
    return platform::RegValue::multiString(texts);
  }
  if (type == "hex") {
    std::vector<std::uint8_t> bytes;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
      // Each item gets a 0x prefix before parseNumber, and a result above 0xFF is refused; "de,ad"
      // gives two bytes.
      const std::uint64_t b = parseNumber("0x" + item);
      if (b > 0xFF) throw UsageError("not a byte: " + item);
      bytes.push_back(static_cast<std::uint8_t>(b));
    }
    return platform::RegValue::binary(bytes);
  }
  throw UsageError("unknown value type " + type + " (sz, expand_sz, multi_sz, dword, hex)");
}

// One value in the store's own text form.
std::string show(const std::string& name, const platform::RegValue& value) {
  // Serializes a tree holding one key and keeps only its second line, the value line that follows
  // the key's own line.
  platform::RegistryTree one;
  one.create("k").put(name, value);
  const std::string text = one.serialize();
  const auto start = text.find('\n') + 1;
  return text.substr(start, text.find('\n', start) - start);
}

// Turns a failed status into a runtime error, which main reports with exit 1.
void check(platform::Status s, const std::string& what) {
  if (!s) throw std::runtime_error(what + ": error " + std::to_string(s.code));
}

int reg(const Args& args) {
  if (args.empty()) throw UsageError("missing command: reg get|set|del|dump");
  const std::string& verb = args[0];
  // The verb is checked before the words, so an unknown verb is reported as such rather than as a
  // wrong word count.
  if (verb != "get" && verb != "set" && verb != "del" && verb != "dump")
    throw UsageError("unknown reg command " + verb);
  // No options: every word after the verb is positional.
  const Options o(Args(args.begin() + 1, args.end()), {});
  const Args words = verb == "dump"  ? o.positional(0, 0, "reg dump")
                      : verb == "set" ? o.positional(3, 3, "reg set <key> <name> <type>:<data>")
                                      : o.positional(1, 2, "reg get|del <key> [<name>]");
  if (verb == "dump") {
    // dump prints the store file directly; if the file cannot be read, nothing is printed and the
    // exit status is 0.
    auto text = platform::host::readFile(root() / "registry" / "HKLM.reg");
    if (text) std::cout << *text;
    return 0;
  }
  auto& registry = platform::registry();
  const std::string& key = words[0];
  if (verb == "set") {
    // set creates the key if it is missing before writing the value.
    auto k = registry.openOrCreate(key);
    check(k.status(), "reg set");
    check((*k)->put(words[1], parseData(words[2])), "reg set");
    return 0;
  }
  if (verb == "del") {
    // With a name only that value is erased; without one, the key is removed with all its subkeys.
    if (words.size() > 1) {
      auto k = registry.open(key, platform::KeyAccess::Full);
      check(k.status(), "reg del");
      check((*k)->erase(words[1]), "reg del");
    } else {
      check(registry.removeTree(key), "reg del");
    }
    return 0;
  }
  // get needs only query access; with no name it prints every value the key lists, each in the
  // store's own text form.
  auto k = registry.open(key, platform::KeyAccess::Query);
  if (!k) throw std::runtime_error("no key " + key + ": error " + std::to_string(k.error()));
  std::vector<std::string> names;
  if (words.size() > 1) {
    names.push_back(words[1]);
  } else {
    auto all = (*k)->valueNames();
    check(all.status(), "reg get");
    names = *all;
  }
  for (const auto& n : names) {
    auto v = (*k)->get(n);
    if (!v) throw std::runtime_error("no value " + n + " in " + key + ": error " + std::to_string(v.error()));
    std::cout << show(n, *v) << "\n";
  }
  return 0;
}

Registration registration("reg",
                          "reg get <key> [<name>] | set <key> <name> <type>:<data> | del <key> [<name>] | dump\n"
                          "      (types: sz, expand_sz, multi_sz with texts joined by ',', dword, hex bytes joined by ',')",
                          reg);

}  // namespace
}  // namespace kmachine
