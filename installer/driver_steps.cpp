/*
 * Installs, verifies and uninstalls the filter drivers listed in the known-INF table. Installing
 * runs the INF's DefaultInstall section and then sets the matching service's Start value to 0.
 * Verifying reads that value back and, for the volume filter, checks the device class's
 * UpperFilters list. Uninstalling deletes the service and removes its name from the class's
 * UpperFilters. Each step writes its result to the details log, and UpdateService also shows a
 * message box on failure.
 */
#include "installer/driver_steps.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "installer/install_log.h"
#include "installer/wide_text.h"
#include "platform/dialog.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "platform/setup.h"

namespace pellmark {

namespace {

const char16_t kServicesKey[] = u"SYSTEM\\CurrentControlSet\\Services";
const char kVolumeClass[] = "{71A27CDD-812A-11D0-BEC7-08002BE2092F}";

// In the order the names are compared.
const KnownInf kKnownInfs[] = {
    {u"x86\\KvVolumeFilterInstall.inf", u"kvfltr", true, "x86"},
    {u"x64\\KvVolumeFilterInstall.inf", u"kvfltr", true, "x64"},
    {u"x86\\KvVSSFilterInstall.inf", u"kvvssfltr", false, "x86"},
    {u"x64\\KvVSSFilterInstall.inf", u"kvvssfltr", false, "x64"},
};

// A null path becomes an empty string, which matches no known INF.
std::u16string text(const char16_t* s) { return s ? std::u16string(s) : std::u16string(); }

void errorBox(platform::Code e, const char* label) {
  // The message holds the label, the numeric code and the system's text for that code.
  const std::string message =
      std::string(label) + " failed (" + std::to_string(static_cast<int>(e)) + "): " + platform::systemMessage(e);
  platform::desktop().messageBox(false, message, "Error");
}

// The names of a multi-string, up to its empty name or the end of the data.
std::vector<std::string> listNames(const char* data, std::size_t size) {
  std::vector<std::string> names;
  // Stops at an empty name or at the end of the data. A last name with no terminator runs to the
  // end of the data. Example: "a\0b\0\0" gives {"a", "b"}.
  for (std::size_t at = 0; at < size && data[at] != 0;) {
    const char* end = static_cast<const char*>(std::memchr(data + at, 0, size - at));
    const std::size_t length = end ? static_cast<std::size_t>(end - (data + at)) : size - at;
    names.emplace_back(data + at, length);
    at += length + 1;
  }
  return names;
}

// The expected names must appear in the stored list in the same order, though other names may sit
// between them. With expected {kvfltr} and stored {x, kvfltr}, x is logged as unmatched, kvfltr
// matches, and the check succeeds.
bool verifyList(const std::string& key, const std::vector<std::uint8_t>& bytes, const std::string& expected) {
  const std::vector<std::string> wanted = listNames(expected.data(), expected.size());
  std::size_t next = 0;
  for (const std::string& name : listNames(reinterpret_cast<const char*>(bytes.data()), bytes.size())) {
    if (next < wanted.size() && name == wanted[next]) {
      ++next;
    } else {
      WriteLog(detailsLog, "Verification looking for :%s found : %s", next < wanted.size() ? wanted[next].c_str() : "",
               name.c_str());
    }
  }
  if (next == wanted.size()) {
    WriteLog(detailsLog, "Verification success in :%s", key.c_str());
    return true;
  }
  WriteLog(detailsLog, "Verification faliure in %s : value mis match", key.c_str());
  return false;
}

struct Filter {
  const char16_t* service;
  const char* classKey;
  const char* serviceFailure;
  bool logMissingKey;
};

const Filter kVolumeFilter{u"kvfltr",
                           "SYSTEM\\CurrentControlSet\\Control\\Class\\{71A27CDD-812A-11D0-BEC7-08002BE2092F}",
                           "Uninstall faliure: Could not delete service kvfltr-CallbackUnInstallDriverFilter", true};
const Filter kSnapshotFilter{
    u"kvvssfltr", "System\\CurrentControlSet\\Control\\Class\\{533c5b84-ec70-11d2-9505-00c04f79deaf}",
    "Uninstall faliure: Could not delete service kvvssfltr-CallbackUnInstallDriverFileExclude", false};

// Deletes the filter's service and takes its name off the class's upper filters.
bool uninstallFilter(const Filter& filter) {
  // A failed service delete is logged, but the class key is still cleaned.
  if (!DeleteKvService(filter.service)) WriteLog(detailsLog, "%s", filter.serviceFailure);
  auto key = platform::registry().open(filter.classKey, platform::KeyAccess::Full);
  if (!key) {
    if (filter.logMissingKey) WriteLog(detailsLog, "Uninstall error: Key not found");
    return false;
  }
  const std::string name = narrow(filter.service);
  auto value = (*key)->get("UpperFilters");
  // A missing value is read as an empty list, which then fails below because the name is not
  // there.
  if (!value && value.error() != platform::err::FileNotFound) {
    WriteLog(detailsLog, "Uninstall faliure: UpperFilter registry key remove");
    return false;
  }
  std::vector<std::string> names;
  // A value of any other type is also read as an empty list.
  if (value && value->type == platform::ValueType::MultiString) {
    const auto& b = value->bytes;
    names = listNames(reinterpret_cast<const char*>(b.data()), b.size());
  }
  // Every copy of the name is removed, and finding none counts as failure.
  const auto kept = std::remove(names.begin(), names.end(), name);
  if (kept == names.end()) {
    WriteLog(detailsLog, "Uninstall error: ERROR_FILE_NOT_FOUND");
    return false;
  }
  names.erase(kept, names.end());
  // When nothing is left, the value is deleted instead of writing an empty multi-string.
  const platform::Status s = names.empty() ? (*key)->erase("UpperFilters")
                                           : (*key)->put("UpperFilters", platform::RegValue::multiString(names));
  if (!s) {
    WriteLog(detailsLog, "Uninstall faliure: UpperFilter registry key remove");
    return false;
  }
  WriteLog(detailsLog, "Uninstall Successfull : UpperFilter registry found and deleted");
  return true;
}

}  // namespace

const KnownInf* findKnownInf(const std::u16string& inf) {
  std::u16string name = inf;
  std::replace(name.begin(), name.end(), u'/', u'\\');
  for (const KnownInf& k : kKnownInfs)
    if (name == k.name) return &k;
  return nullptr;
}

bool UpdateService(void* /*window*/, const std::u16string& service) {
  auto key =
      platform::registry().open(narrow(std::u16string(kServicesKey) + u"\\" + service), platform::KeyAccess::Full);
  if (!key) {
    WriteLog(detailsLog, "UpdateService : Could not open service");
    errorBox(key.error(), "UpdateService.RegKeyOpen");
    return false;
  }
  // Start is set to 0, the value that VerifyServiceStart checks for afterwards.
  const platform::Status s = (*key)->put("Start", platform::RegValue::dword(0));
  if (!s) {
    WriteLog(detailsLog, "UpdateService : Could not set registry value");
    errorBox(s.code, "UpdateService.RegSetValueEx");
    return false;
  }
  return true;
}

bool VerifyRegistryValue(const std::u16string& subKey, const char* valueName, const std::string& expected) {
  const std::string keyName = narrow(subKey);
  auto key = platform::registry().open(keyName, platform::KeyAccess::Query);
  if (!key) {
    WriteLog(detailsLog, "Verification faliure in %s: Could not open Registry key: error code : %ld", keyName.c_str(),
             static_cast<long>(key.error()));
    return false;
  }
  auto value = (*key)->get(valueName);
  // The key is released as soon as the value has been read; the checks below use only the copied
  // value.
  key.value().reset();
  if (!value) {
    WriteLog(detailsLog, "Verification faliure in %s: can not query for key value : error code : %ld", keyName.c_str(),
             static_cast<long>(value.error()));
    return false;
  }
  switch (value->type) {
    case platform::ValueType::MultiString:
      return verifyList(keyName, value->bytes, expected);
    case platform::ValueType::Dword: {
      // The value's bytes as a text, never read past the data.
      const auto& b = value->bytes;
      // The bytes are taken up to the first zero, so a Start of 0 gives an empty text and matches
      // the empty expected text passed by VerifyServiceStart.
      const std::string asText(b.begin(), std::find(b.begin(), b.end(), 0));
      if (asText == expected.c_str()) {
        WriteLog(detailsLog, "Verification success in : %s", keyName.c_str());
        return true;
      }
      WriteLog(detailsLog, "Verification  faliure in %s : value mismatch", keyName.c_str());
      return false;
    }
    default:
      WriteLog(detailsLog, "Verification faliure in %s: Registry data type not supported ", keyName.c_str());
      return false;
  }
}

bool VerifyServiceStart(const std::u16string& service) {
  // Passes for a stored value whose first byte is zero, which includes the 0 written by
  // UpdateService.
  return VerifyRegistryValue(std::u16string(kServicesKey) + u"\\" + service, "Start", "");
}

bool DeleteKvService(const std::u16string& service) {
  const std::string name = narrow(service);
  auto& manager = platform::serviceManager();
  if (!manager.connect()) {
    WriteLog(detailsLog, "DeleteKvService error for %s: opening service provider", name.c_str());
    return false;
  }
  auto ref = manager.open(name, true);
  if (!ref) {
    WriteLog(detailsLog, "DeleteKvService error for %s: Opening Service", name.c_str());
    return false;
  }
  bool result = false;
  const platform::Status s = (*ref)->remove();
  if (s) {
    WriteLog(detailsLog, "DeleteKvService success for %s : ", name.c_str());
    result = true;
  } else if (s.code == platform::err::ServiceMarkedForDelete) {
    WriteLog(detailsLog, "DeleteKvService success for %s: The specified service has already been marked for deletion.",
             name.c_str());
    result = true;
  } else if (s.code == platform::err::AccessDenied) {
    WriteLog(detailsLog, "DeleteKvService faliure for %s: The handle does not have the DELETE access right.",
             name.c_str());
  } else if (s.code == platform::err::InvalidHandle) {
    WriteLog(detailsLog, "DeleteKvService success for %s: The specified handle is invalid.", name.c_str());
  } else {
    WriteLog(detailsLog, "DeleteKvService error for %s: Invalid error code ", name.c_str());
  }
  (*ref)->close();
  return result;
}

// The window and INF are ignored; the filter to remove is fixed.
bool CallbackUnInstallDriverFilter(void* /*window*/, const std::u16string& /*inf*/) {
  return uninstallFilter(kVolumeFilter);
}

bool CallbackUnInstallDriverFileExclude(void* /*window*/, const std::u16string& /*inf*/) {
  return uninstallFilter(kSnapshotFilter);
}

}  // namespace pellmark

// The exports keep their global names; their helpers live in pellmark.
using namespace pellmark;

bool CallbackInstallDriver(void* window, const char16_t* infPath) {
  const std::u16string inf = text(infPath);
  const platform::SetupResult ran = platform::setup().runInfSection("DefaultInstall 128 " + narrow(inf));
  // Lines the setup refused are logged whether or not the run succeeded.
  for (const std::string& line : ran.refused) WriteLog(detailsLog, "%s", line.c_str());
  if (!ran.status) {
    WriteLog(detailsLog, "CallbackInstallDriver : Could not open %s: error code : %ld", narrow(inf).c_str(),
             static_cast<long>(ran.status.code));
    return false;
  }
  const KnownInf* known = findKnownInf(inf);
  // An INF outside the table counts as installed, with no service change.
  if (!known) return true;
  WriteLog(detailsLog, "Installing : %s", narrow(known->name).c_str());
  return UpdateService(window, known->service);
}

bool CallbackInstallDriverVerify(const char16_t* infPath) {
  const std::u16string inf = text(infPath);
  const KnownInf* known = findKnownInf(inf);
  // An INF outside the table passes verification.
  if (!known) return true;
  bool result = true;
  // Checks continue after a failure so that every failing check is logged.
  if (!VerifyServiceStart(known->service)) {
    WriteLog(detailsLog, "Verification faliure in: %s", narrow(known->name).c_str());
    result = false;
  }
  // The literal is "kvfltr" followed by two NULs (eight bytes), which listNames reads as the
  // single name {kvfltr}.
  if (known->volumeFilter && !VerifyRegistryValue(u"System\\CurrentControlSet\\Control\\Class\\" + widen(kVolumeClass),
                                                  "UpperFilters", std::string("kvfltr\0", 8))) {
    WriteLog(detailsLog, "Verification faliure in: %s UpperFilter %s", known->arch, kVolumeClass);
    result = false;
  }
  return result;
}
