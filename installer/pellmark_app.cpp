/*
 * Builds the install log along with the application object. It then passes that log, the command
 * line's INF name and its flags to the dialog, which runs until the work ends.
 */
#include "installer/pellmark_app.h"

#include "installer/cmd_line.h"
#include "installer/pellmark_dlg.h"

namespace pellmark {

CpellmarkApp::CpellmarkApp() : installLog(new InstallLog("tolvex-driver-install.log")) {}

bool CpellmarkApp::InitInstance(int argc, char** argv) {
  CmdLine cmdLine;
  ParseCommandLine(cmdLine, argc, argv);
  CpellmarkDlg dlg;
  dlg.infFile = cmdLine.GetInfFile();
  dlg.install = cmdLine.install;
  dlg.uninstall = cmdLine.uninstall;
  dlg.log = installLog;
  dlg.DoModal();
  return false;
}

}  // namespace pellmark
