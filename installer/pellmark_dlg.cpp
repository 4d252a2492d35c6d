/*
 * Runs the install or uninstall on a detached thread that starts when the modal dialog
 * initialises. The worker updates the dialog's progress and status, logs through the dialog's log,
 * and ends the dialog itself, which lets DoModal return. An install that succeeds but then fails
 * verification is rolled back by the filter's removal step and by deleting its driver file.
 */
#include "installer/pellmark_dlg.h"

#include <cstdio>
#include <exception>
#include <thread>

#include "installer/driver_steps.h"
#include "installer/wide_text.h"
#include "platform/dialog.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace pellmark {

namespace {

// How a failed install of one filter is undone.
struct Rollback {
  bool (*uninstall)(void*, const std::u16string&);
  const char* driverFile;
  const char* driverName;
  const char* infName;
};

// Each entry holds the removal step, the driver file deleted on the host, and the names shown in
// log lines.
const Rollback kSnapshotRollback{CallbackUnInstallDriverFileExclude, "C:\\Windows\\system32\\drivers\\kvvssfltr.sys",
                                 "kvvssfltr.sys", "KvVSSFilterInstall.inf"};
const Rollback kVolumeRollback{CallbackUnInstallDriverFilter, "C:\\Windows\\system32\\drivers\\kvfltr.sys",
                               "kvfltr.sys", "KvVolumeFilterInstall.inf"};

}  // namespace

int CpellmarkDlg::DoModal() {
  return platform::desktop().runModal([this](platform::Dialog& window) {
    // Kept so the worker thread can update and end the window after OnInitDialog returns.
    window_ = &window;
    OnInitDialog();
  });
}

// The thread is never joined, so it must call end on the window for DoModal to return.
void CpellmarkDlg::OnInitDialog() { std::thread(InstallDriverThread, this).detach(); }

std::uint32_t InstallDriverThread(void* dialog) {
  auto* dlg = static_cast<CpellmarkDlg*>(dialog);
  try {
    dlg->work();
  } catch (const std::exception& e) {
    WriteLog(dlg->log, "thread error: %s", e.what());
    WriteLog(dlg->log, "thread exit ");
    dlg->window_->end(0);
  }
  return 0;
}

void CpellmarkDlg::work() {
  const std::u16string inf = GetInfFile();
  const std::string infText = narrow(inf);
  window_->setStep(50);
  WriteLog(log, "Starting thread");
  WriteLog(log, "Install: %d", install);
  WriteLog(log, "Uninstall: %d", uninstall);
  window_->setStatus("Installing driver");
  window_->step();

  // Set only after a verified install or after an uninstall; it decides whether the second
  // progress step is shown.
  bool complete = false;
  if (!install && !uninstall) {
    platform::desktop().messageBox(true, "You must specify to install or uninstall", "Error");
  } else if (inf.empty() && !uninstall) {
    platform::desktop().messageBox(true, "You must specify a driver ini file", "Error");
  } else if (install) {
    WriteLog(log, "installing driver ");
    window_->setStatus("Installing driver");
    if (!CallbackInstallDriver(this, inf.c_str())) {
      WriteLog(log, "driver install failed for : %s", infText.c_str());
    } else {
      WriteLog(log, "driver install success for : %s", infText.c_str());
      if (CallbackInstallDriverVerify(inf.c_str())) {
        WriteLog(log, "driver install verification successful. ");
        complete = true;
      } else {
        rollBack(inf);
        platform::desktop().messageBox(false, "Driver install verification failed. Please contact Tolvex support",
                                       "ERROR");
      }
    }
  } else {
    window_->setStatus("Uninstalling driver");
    if (inf == u"KvVolumeFilterInstall.inf")
      CallbackUnInstallDriverFileExclude(this, inf);
    else
      CallbackUnInstallDriverFilter(this, inf);
    complete = true;
  }
  if (complete) window_->step();
  WriteLog(log, "thread exit ");
  window_->end(0);
}

void CpellmarkDlg::rollBack(const std::u16string& inf) {
  WriteLog(log, " %s. Executing rolled back ", narrow(inf).c_str());
  const KnownInf* known = findKnownInf(inf);
  // A known INF whose volumeFilter is false takes the snapshot rollback. A known volume-filter
  // INF, or any unknown INF, takes the volume rollback.
  const Rollback& r = known && !known->volumeFilter ? kSnapshotRollback : kVolumeRollback;
  const bool removed = r.uninstall(this, inf);
  // std::remove returns 0 when the host file was deleted; either outcome is only logged.
  if (std::remove(platform::files().hostPath(r.driverFile).c_str()) == 0)
    WriteLog(log, "%s found and deleted", r.driverName);
  else
    WriteLog(log, "%s deleted delete error", r.driverName);
  WriteLog(log, "Rolled back execution of %s %s ", r.infName, removed ? "success" : "failed");
}

}  // namespace pellmark
