// The options of one kmachine command: "--name value", "--name=value" and
// "--flag" among its positional words.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kmachine {

using Args = std::vector<std::string>;

// A command line kmachine cannot take; main prints it with a pointer to the
// command's help and exits with 2 (other failures exit with 1).
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct OptionSpec {
  std::string name;  // without the leading "--"
  bool takesValue = false;
};

class Options {
 public:
  // Throws UsageError for an option not in `specs` or a value that is
  // missing (or given to a flag).
  Options(const Args& args, const std::vector<OptionSpec>& specs);

  // The positional words, which must number from `least` to `most`.
  Args positional(std::size_t least, std::size_t most, const std::string& usage) const;
  bool has(const std::string& name) const;
  // The last value given for the option.
  std::optional<std::string> value(const std::string& name) const;
  // Every option in the order given (flags with the value "1").
  const std::vector<std::pair<std::string, std::string>>& given() const { return given_; }

 private:
  Args positional_;
  std::vector<std::pair<std::string, std::string>> given_;
};

}  // namespace kmachine
