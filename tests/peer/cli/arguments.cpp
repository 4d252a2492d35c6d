/*
 * Splits a command line into positional arguments and option values, checking each option against
 * the command's specs. A later occurrence of an option replaces the earlier value. A flag is
 * stored with an empty value so that has() finds it. value() and number() read the stored text
 * afterwards, and number() also checks its range.
 */
#include "peer/cli/arguments.h"

#include <cerrno>
#include <cstdlib>

namespace kpeer {

namespace {

const std::map<std::string, std::string> kShortNames = {{"-o", "--output"}, {"-h", "--help"}};

const OptionSpec* find(const std::vector<OptionSpec>& specs, const std::string& name) {
    for (const auto& s : specs)
        if (s.name == name) return &s;
    return nullptr;
}

}  // namespace

Arguments::Arguments(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs) {
    bool optionsEnd = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        // A lone "-" and every argument after "--" are positional.
        if (optionsEnd || arg.size() < 2 || arg[0] != '-') {
            positional_.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnd = true;
            continue;
        }
        auto shortName = kShortNames.find(arg);
        // Only the exact arguments "-o" and "-h" are renamed, and this happens before the "="
        // split, which applies to long options only.
        if (shortName != kShortNames.end()) arg = shortName->second;
        std::string name = arg;
        std::string inlineValue;
        bool hasInline = false;
        const auto eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            inlineValue = arg.substr(eq + 1);
            hasInline = true;
        }
        const OptionSpec* spec = find(specs, name);
        if (!spec) throw UsageError("unknown option " + name);
        if (spec->valueName.empty()) {
            if (hasInline) throw UsageError(name + " takes no value");
            values_[name] = "";
        } else if (hasInline) {
            values_[name] = inlineValue;
        } else {
            // The next argument is taken as the value even when it begins with '-', so "--output
            // --help" stores "--help" as the output.
            if (i + 1 >= args.size()) throw UsageError(name + " needs a value (" + spec->valueName + ")");
            values_[name] = args[++i];
        }
    }
}

std::string Arguments::value(const std::string& name, const std::string& fallback) const {
    auto v = values_.find(name);
    return v == values_.end() ? fallback : v->second;
}

long Arguments::number(const std::string& name, long low, long high, long fallback) const {
    if (!has(name)) return fallback;
    const std::string text = value(name);
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(text.c_str(), &end, 10);
    // Rejects empty text, trailing characters ("12x" stops at 'x'), overflow that strtol reports
    // through errno, and values outside [low, high].
    if (text.empty() || *end != '\0' || errno != 0 || n < low || n > high)
        throw UsageError("bad value for " + name + ": '" + text + "' (a number from " + std::to_string(low) +
                         " to " + std::to_string(high) + ")");
    return n;
}

std::string describeOptions(const std::vector<OptionSpec>& specs) {
    std::string out;
    for (const auto& s : specs) {
        std::string left = "  " + s.name + (s.valueName.empty() ? "" : " " + s.valueName);
        // The left part is padded to column 24 so the help texts line up; a longer one just gets
        // two spaces.
        if (left.size() < 24) left.resize(24, ' ');
        else left += "  ";
        out += left + s.help + "\n";
    }
    return out;
}

}  // namespace kpeer
