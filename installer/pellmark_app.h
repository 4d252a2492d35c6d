// The installer program: parses the command line and runs the dialog.
#pragma once

#include "installer/install_log.h"

namespace pellmark {

class CpellmarkApp {
 public:
  // Opens "tolvex-driver-install.log" in the current directory.
  CpellmarkApp();
  // Runs the dialog to its end; false: the program then ends.
  bool InitInstance(int argc, char** argv);

  InstallLog* installLog;
};

}  // namespace pellmark
