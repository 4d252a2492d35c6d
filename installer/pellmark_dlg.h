// The progress dialog and its worker thread.
#pragma once

#include <cstdint>
#include <string>

#include "installer/install_log.h"

namespace platform {
class Dialog;
}

namespace pellmark {

class CpellmarkDlg {
 public:
  // Shows the dialog, whose initialisation starts the worker; returns when
  // the dialog was ended.
  int DoModal();
  std::u16string GetInfFile() const { return infFile; }

  std::u16string infFile;
  bool install = false;
  bool uninstall = false;
  InstallLog* log = nullptr;

 private:
  friend std::uint32_t InstallDriverThread(void* dialog);
  void OnInitDialog();
  void work();
  // Removes what a failed install left.
  void rollBack(const std::u16string& inf);

  platform::Dialog* window_ = nullptr;
};

// The worker: installs (and verifies, or rolls back) or uninstalls, then
// ends the dialog.
std::uint32_t InstallDriverThread(void* dialog);

}  // namespace pellmark
