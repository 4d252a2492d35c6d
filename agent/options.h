// Option handling: the command line and the configuration file "kestrad.conf"
// fill the process's AgentOptions.
#pragma once

#include <iosfwd>

#include <boost/program_options.hpp>

class AgentOptions;

// Builds theAgentOptions from the program's directory and both sources; ends
// the process for help (1), install and delete (0 or 1). Raises on a bad
// option or configuration file, after logging the parse error.
void handleOptions(int argc, const char* const argv[]);

// The command-line options ("Generic options").
boost::program_options::options_description genericOptions();
// The configuration-file keys ("Config file options").
boost::program_options::options_description configFileOptions();

// Parses the command line (argv[0] is the program) and then the configuration
// file it selects; sets the config file and the snapshot time-out of
// `options`. Parse errors are logged and raised again.
boost::program_options::variables_map readOptions(int argc, const char* const argv[],
                                                  AgentOptions& options);

// The help listing: the generic options and an empty line.
void printHelp(std::ostream& out);

// Applies the configuration-file settings and the recovery flag.
void applyOptions(const boost::program_options::variables_map& vm, AgentOptions& options);
