/*
 * Defines the command-line and configuration-file options with strict validators, reads both
 * sources into one variables map, and copies the results into AgentOptions. readOptions must run
 * first: it takes the config file from the command line before parsing that file, and it sets the
 * snapshot time-out. applyOptions then copies the file's settings and the recovery flag. Flag and
 * Number wrap the values so that Boost's overload lookup uses the validate functions here.
 */
#include "agent/options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iostream>
#include <limits>
#include <sstream>

#include "net/file_util.h"
#include "winutil/agent_options.h"
#include "winutil/logger.h"

namespace po = boost::program_options;

namespace {

// In seconds: 1200 is the 20 minutes that the help text gives as the default.
constexpr std::int32_t defaultVssTimeout = 1200;

// The configuration file's text, read as every file the agent is given:
// never waiting on a pipe, never taking a terminal. False when there is none
// that can be read.
bool configText(const std::string& path, std::istringstream& text) {
  struct stat info;
  const Descriptor file = FileUtil::openRegular(FileUtil::hostPath(path), info);
  std::string read;
  // The limit is the largest size_t, so the whole regular file is read; a failure to open or read
  // it counts as no configuration file.
  if (!file || !FileUtil::readAtMost(file.get(), std::numeric_limits<std::size_t>::max(), read)) return false;
  text.str(read);
  return true;
}

// A bool setting: "true", "yes", "on", "1" or "false", "no", "off", "0", in
// any letter case.
struct Flag {
  bool value = false;
};

// An integer that must fit T: digits only, a minus sign only for signed types.
template <class T>
struct Number {
  T value{};
};

// check_first_occurrence makes a repeated option an error. The single token is lower-cased and
// then matched, so "Yes" gives true and "2" raises.
void validate(boost::any& store, const std::vector<std::string>& tokens, Flag*, int) {
  po::validators::check_first_occurrence(store);
  const std::string& text = po::validators::get_single_string(tokens);
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "true" || lower == "yes" || lower == "on" || lower == "1") {
    store = Flag{true};
  } else if (lower == "false" || lower == "no" || lower == "off" || lower == "0") {
    store = Flag{false};
  } else {
    throw po::error_with_option_name("in option '%canonical_option%': '" + text +
                                     "' doesn't look like a bool value.");
  }
}

template <class T>
void validate(boost::any& store, const std::vector<std::string>& tokens, Number<T>*, int) {
  po::validators::check_first_occurrence(store);
  const std::string& text = po::validators::get_single_string(tokens);
  T value{};
  const char* end = text.data() + text.size();
  // from_chars accepts a leading minus only for a signed T, and no plus sign or spaces. A value
  // that does not fit fails, e.g. "70000" for uint16_t. Requiring ptr to reach the end rejects
  // trailing text such as "12s".
  const auto result = std::from_chars(text.data(), end, value);
  if (text.empty() || result.ec != std::errc() || result.ptr != end)
    throw po::invalid_option_value(text);
  store = Number<T>{value};
}

template <class T>
bool given(const po::variables_map& vm, const char* name, T& into) {
  if (!vm.count(name)) return false;
  into = vm[name].as<T>();
  return true;
}

}  // namespace

po::options_description genericOptions() {
  po::options_description generic("Generic options");
  generic.add_options()
      ("help,h", "produce help message")
      ("config,c", po::value<std::string>(), "use specified config file")
      ("install,i", "install as a new NT service")
      ("delete,d", "delete NT service")
      ("recovery,r", "run in recovery mode")
      ("vsstrace,v", "enhanced VSS tracing")
      ("vsstimeout,t", po::value<Number<std::int32_t>>(),
       "VSS snapshot timeout in seconds (default 20 min, 0=infinite)");
  return generic;
}

po::options_description configFileOptions() {
  po::options_description config("Config file options");
  config.add_options()
      ("ConfDir", po::value<std::string>(), "Config Directory")
      ("LogDir", po::value<std::string>(), "Log Directory")
      ("LocalPort", po::value<Number<std::uint16_t>>(), "Local Port")
      ("Timeout", po::value<Number<std::int32_t>>(), "Network Timeout")
      ("IPAuthentication", po::value<Flag>(), "IP Authentication");
  return config;
}

po::variables_map readOptions(int argc, const char* const argv[], AgentOptions& options) {
  const po::options_description generic = genericOptions();
  const po::options_description config = configFileOptions();
  po::variables_map vm;

  try {
    // An empty positional description makes a stray argument an error.
    const po::positional_options_description noPositional;
    po::store(po::command_line_parser(argc, argv).options(generic).positional(noPositional).run(),
              vm);
  } catch (const po::error& e) {
    winutil::Logger::instance()->log(winutil::ERROR)
        << "Error parsing command line arguments: " << e.what();
    throw;
  }

  // The config file is chosen before it is read, so -c changes which file supplies the settings.
  if (vm.count("config")) options.setConfigFile(vm["config"].as<std::string>());

  std::istringstream file;
  // A missing or unreadable config file is not an error: the command-line values and the defaults
  // stand.
  if (configText(options.getConfigFile(), file)) {
    try {
      // Parsing against the config description alone rejects any key that is not declared there.
      po::store(po::parse_config_file(file, config), vm);
    } catch (const po::error& e) {
      winutil::Logger::instance()->log(winutil::ERROR)
          << "Error parsing config file: " << e.what();
      throw;
    }
  }

  po::notify(vm);

  Number<std::int32_t> vssTimeout{defaultVssTimeout};
  // A missing option leaves the 1200 default; 0 is passed through unchanged, which the help text
  // calls infinite.
  given(vm, "vsstimeout", vssTimeout);
  options.vssTimeout = vssTimeout.value;
  return vm;
}

void printHelp(std::ostream& out) { out << genericOptions() << "\n"; }

void applyOptions(const po::variables_map& vm, AgentOptions& options) {
  std::string dir;
  if (given(vm, "ConfDir", dir)) options.setConfDir(dir);
  if (given(vm, "LogDir", dir)) options.setLogDir(dir);
  // The port and the time-out are copied only when the file gave them; otherwise AgentOptions
  // keeps its own values.
  Number<std::uint16_t> port;
  if (given(vm, "LocalPort", port)) options.localPort = port.value;
  Number<std::int32_t> timeout;
  if (given(vm, "Timeout", timeout)) options.timeout = timeout.value;
  Flag ipAuthentication;
  if (given(vm, "IPAuthentication", ipAuthentication))
    options.ipAuthentication = ipAuthentication.value;
  if (vm.count("recovery")) {
    options.recovery = true;
    winutil::Logger::instance()->log(winutil::WARN) << "Agent is running in disaster recovery mode";
  }
}
