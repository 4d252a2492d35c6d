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

namespace kmachine {
namespace {

platform::RegValue parseData(const std::string& data) {
  const auto colon = data.find(':');
  if (colon == std::string::npos) throw std::runtime_error("value must be <type>:<data>: " + data);
  const std::string type = data.substr(0, colon), text = data.substr(colon + 1);
  if (type == "sz") return platform::RegValue::string(text);
  if (type == "expand_sz") return platform::RegValue::string(text, platform::ValueType::ExpandString);
  if (type == "dword") return platform::RegValue::dword(static_cast<std::uint32_t>(std::stoul(text, nullptr, 0)));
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
    while (std::getline(in, item, ','))
      bytes.push_back(static_cast<std::uint8_t>(std::stoul(item, nullptr, 16)));
    return platform::RegValue::binary(bytes);
  }
  throw std::runtime_error("unknown value type: " + type);
}

// One value in the store's own text form.
std::string show(const std::string& name, const platform::RegValue& value) {
  platform::RegistryTree one;
  one.create("k").put(name, value);
  const std::string text = one.serialize();
  const auto start = text.find('\n') + 1;
  return text.substr(start, text.find('\n', start) - start);
}

void check(platform::Status s, const std::string& what) {
  if (!s) throw std::runtime_error(what + ": error " + std::to_string(s.code));
}

int reg(const Args& args) {
  if (args.empty()) throw std::runtime_error("reg get|set|del|dump");
  const std::string& verb = args[0];
  auto& registry = platform::registry();
  if (verb == "dump") {
    auto text = platform::host::readFile(root() / "registry" / "HKLM.reg");
    if (text) std::cout << *text;
    return 0;
  }
  if (args.size() < 2) throw std::runtime_error("reg " + verb + ": key missing");
  const std::string& key = args[1];
  if (verb == "get") {
    auto k = registry.open(key, platform::KeyAccess::Query);
    if (!k) return 1;
    std::vector<std::string> names;
    if (args.size() > 2) {
      names.push_back(args[2]);
    } else {
      auto all = (*k)->valueNames();
      check(all.status(), "reg get");
      names = *all;
    }
    for (const auto& n : names) {
      auto v = (*k)->get(n);
      if (!v) return 1;
      std::cout << show(n, *v) << "\n";
    }
    return 0;
  }
  if (verb == "set") {
    if (args.size() != 4) throw std::runtime_error("reg set <key> <name> <type>:<data>");
    auto k = registry.openOrCreate(key);
    check(k.status(), "reg set");
    check((*k)->put(args[2], parseData(args[3])), "reg set");
    return 0;
  }
  if (verb == "del") {
    if (args.size() > 2) {
      auto k = registry.open(key, platform::KeyAccess::Full);
      check(k.status(), "reg del");
      check((*k)->erase(args[2]), "reg del");
    } else {
      check(registry.removeTree(key), "reg del");
    }
    return 0;
  }
  throw std::runtime_error("unknown reg command: " + verb);
}

Registration registration("reg", "reg get <key> [<name>] | set <key> <name> <type>:<data> | del <key> [<name>] | dump",
                          reg);

}  // namespace
}  // namespace kmachine
