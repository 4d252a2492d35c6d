// kpeer's command line: options as "--name value" or "--name=value",
// anywhere among the arguments, checked against the options a command takes.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace kpeer {

// A command line that does not fit the command: exit status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct OptionSpec {
    std::string name;       // "--port"
    std::string valueName;  // "N"; empty for a flag
    std::string help;
};

class Arguments {
public:
    // Parses `args` against `specs`; "--" ends the options. "-o" is taken
    // as "--output" and "-h" as "--help".
    Arguments(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs);

    bool has(const std::string& name) const { return values_.count(name) != 0; }
    std::string value(const std::string& name, const std::string& fallback = "") const;
    // A whole number in [low, high]; `fallback` when the option is absent.
    long number(const std::string& name, long low, long high, long fallback) const;
    const std::vector<std::string>& positional() const { return positional_; }

private:
    std::map<std::string, std::string> values_;
    std::vector<std::string> positional_;
};

// The options of `specs` as help lines.
std::string describeOptions(const std::vector<OptionSpec>& specs);

}  // namespace kpeer
