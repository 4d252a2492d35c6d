/*
 * Parses a command's words once into positional words and (name, value) pairs kept in the order
 * given, which positional, has, value and given then read without parsing again. A word counts as
 * an option only if it starts with "--" and has at least three characters, so "--" and "-h" stay
 * positional. Callers construct it on the words after their subcommand and then call positional to
 * enforce how many words the command takes.
 */
#include "tools/kmachine/options.h"

#include <algorithm>

namespace kmachine {

Options::Options(const Args& args, const std::vector<OptionSpec>& specs) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word.size() < 3 || word.compare(0, 2, "--") != 0) {
      positional_.push_back(word);
      continue;
    }
    const auto eq = word.find('=');
    // The name ends at the first '=': "--log=System" gives the name log and the value System.
    const std::string name = word.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const auto spec = std::find_if(specs.begin(), specs.end(), [&](const OptionSpec& s) { return s.name == name; });
    if (spec == specs.end()) throw UsageError("unknown option --" + name);
    if (!spec->takesValue) {
      if (eq != std::string::npos) throw UsageError("--" + name + " takes no value");
      // Flags are stored with the value "1" so that given() lists them too.
      given_.emplace_back(name, "1");
    } else if (eq != std::string::npos) {
      given_.emplace_back(name, word.substr(eq + 1));
    } else {
      if (i + 1 >= args.size()) throw UsageError("--" + name + " needs a value");
      // The next word is taken as the value even if it starts with "--".
      given_.emplace_back(name, args[++i]);
    }
  }
}

Args Options::positional(std::size_t least, std::size_t most, const std::string& usage) const {
  if (positional_.size() < least) throw UsageError("missing arguments (usage: " + usage + ")");
  // Names the first extra word: with most 1 and the words a b, the error cites b.
  if (positional_.size() > most)
    throw UsageError("unexpected argument " + positional_[most] + " (usage: " + usage + ")");
  return positional_;
}

bool Options::has(const std::string& name) const {
  return std::any_of(given_.begin(), given_.end(), [&](const auto& g) { return g.first == name; });
}

std::optional<std::string> Options::value(const std::string& name) const {
  // Searches from the end so that a repeated option's last value wins.
  for (auto it = given_.rbegin(); it != given_.rend(); ++it)
    if (it->first == name) return it->second;
  return std::nullopt;
}

}  // namespace kmachine
