// The installer's command line: one flag for install or uninstall, and the
// INF path.
#pragma once

#include <string>

namespace pellmark {

class CmdLine {
 public:
  // One argument, after one leading "-" or "/" was stripped (then isSwitch).
  // Only its first character decides, case-sensitively.
  void ParseParam(const char16_t* param, bool isSwitch, bool isLast);
  std::u16string GetInfFile() const { return infFile; }

  bool install = false;
  bool uninstall = false;
  std::u16string infFile;
};

// Hands every argument after the program name to ParseParam, except one
// that names an existing file: that is the INF path, whatever it begins with.
void ParseCommandLine(CmdLine& cmdLine, int argc, char** argv);

}  // namespace pellmark
