// Installing, verifying and removing the two upper filter drivers. Every
// step reports a bool and writes its outcome to detailsLog.
#pragma once

#include <string>

// Runs the INF's DefaultInstall section; for a known INF, sets its driver
// service to start at boot. `window` is not used.
bool CallbackInstallDriver(void* window, const char16_t* inf);
// Checks what a known INF must have installed; true for any other INF.
bool CallbackInstallDriverVerify(const char16_t* inf);

namespace pellmark {

// One of the four INF names the installer knows, with the filter it installs.
struct KnownInf {
  const char16_t* name;
  const char16_t* service;
  bool volumeFilter;
  const char* arch;
};

// The known INF of a name such as "x64\KvVolumeFilterInstall.inf", also when
// written with "/" as paths are typed on this host; null for any other INF.
const KnownInf* findKnownInf(const std::u16string& inf);

// Sets the driver service's "Start" value to 0 (boot start).
bool UpdateService(void* window, const std::u16string& service);
// Checks a value below the local machine's root. `expected` is a text for a
// DWORD value, and a list of NUL-terminated names ended by an empty one for
// a multi-string value, whose names must appear in it in that order.
bool VerifyRegistryValue(const std::u16string& subKey, const char* valueName, const std::string& expected);
bool VerifyServiceStart(const std::u16string& service);
// Deletes a driver service from the service manager (without stopping it).
bool DeleteKvService(const std::u16string& service);
// Remove the volume filter kvfltr, or the snapshot filter kvvssfltr: its
// service and its name in the device class's upper filters.
bool CallbackUnInstallDriverFilter(void* window, const std::u16string& inf);
bool CallbackUnInstallDriverFileExclude(void* window, const std::u16string& inf);

}  // namespace pellmark
