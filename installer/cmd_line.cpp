#include "installer/cmd_line.h"

#include <filesystem>
#include <system_error>

#include "installer/wide_text.h"

namespace pellmark {

void CmdLine::ParseParam(const char16_t* param, bool isSwitch, bool /*isLast*/) {
  if (param[0] == u'i')
    install = true;
  else if (param[0] == u'u')
    uninstall = true;
  else if (!isSwitch)
    infFile = param;
}

void ParseCommandLine(CmdLine& cmdLine, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::u16string arg = widen(argv[i]);
    // A host path starts with "/" like a switch; a file that exists is the INF.
    std::error_code ec;
    if (std::filesystem::is_regular_file(argv[i], ec)) {
      cmdLine.infFile = arg;
      continue;
    }
    const bool isSwitch = !arg.empty() && (arg[0] == u'-' || arg[0] == u'/');
    if (isSwitch) arg.erase(0, 1);
    cmdLine.ParseParam(arg.c_str(), isSwitch, i == argc - 1);
  }
}

}  // namespace pellmark
