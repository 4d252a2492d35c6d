/*
 * Turns snapshot-service result codes into names, descriptions and exception text. Two parallel
 * tables of the same 28 codes back two constant translators. The names translator leaves an
 * unknown code as hex, and the descriptions translator adds the system message. GetHResultName
 * falls back from the snapshot names to a few common codes and then to the system message. The
 * winutil functions build VssException text from a kind, a code and an operation, and checkVssCall
 * raises it for any code with the severity bit set.
 */
#include "winutil/vssclient/vss_codes.h"

#include <sstream>

#include "platform/error.h"
#include "winutil/exceptions.h"
#include "winutil/wide_text.h"

namespace {

// Both tables are declared with this length, so a table given more entries fails to compile; keep
// the count equal to each table's entries.
constexpr int vssCodeCount = 28;

// Looked up by linear search on the code, so entry order does not matter. The three 0x0004 codes
// lack the severity bit and are success results.
constexpr CodeTranslator::Entry vssNames[vssCodeCount] = {
    {0x80042301, L"VSS_E_BAD_STATE"},
    {0x80042303, L"VSS_E_PROVIDER_ALREADY_REGISTERED"},
    {0x80042304, L"VSS_E_PROVIDER_NOT_REGISTERED"},
    {0x80042306, L"VSS_E_PROVIDER_VETO"},
    {0x80042307, L"VSS_E_PROVIDER_IN_USE"},
    {0x80042308, L"VSS_E_OBJECT_NOT_FOUND"},
    {0x00042309, L"VSS_S_ASYNC_PENDING"},
    {0x0004230A, L"VSS_S_ASYNC_FINISHED"},
    {0x0004230B, L"VSS_S_ASYNC_CANCELLED"},
    {0x8004230C, L"VSS_E_VOLUME_NOT_SUPPORTED"},
    {0x8004230E, L"VSS_E_VOLUME_NOT_SUPPORTED_BY_PROVIDER"},
    {0x8004230D, L"VSS_E_OBJECT_ALREADY_EXISTS"},
    {0x8004230F, L"VSS_E_UNEXPECTED_PROVIDER_ERROR"},
    {0x80042310, L"VSS_E_CORRUPT_XML_DOCUMENT"},
    {0x80042311, L"VSS_E_INVALID_XML_DOCUMENT"},
    {0x80042312, L"VSS_E_MAXIMUM_NUMBER_OF_VOLUMES_REACHED"},
    {0x80042313, L"VSS_E_FLUSH_WRITES_TIMEOUT"},
    {0x80042314, L"VSS_E_HOLD_WRITES_TIMEOUT"},
    {0x80042315, L"VSS_E_UNEXPECTED_WRITER_ERROR"},
    {0x80042316, L"VSS_E_SNAPSHOT_SET_IN_PROGRESS"},
    {0x80042317, L"VSS_E_MAXIMUM_NUMBER_OF_SNAPSHOTS_REACHED"},
    {0x80042318, L"VSS_E_WRITER_INFRASTRUCTURE"},
    {0x80042319, L"VSS_E_WRITER_NOT_RESPONDING"},
    {0x8004231A, L"VSS_E_WRITER_ALREADY_SUBSCRIBED"},
    {0x8004231B, L"VSS_E_UNSUPPORTED_CONTEXT"},
    {0x8004231D, L"VSS_E_VOLUME_IN_USE"},
    {0x8004231E, L"VSS_E_MAXIMUM_DIFFAREA_ASSOCIATIONS_REACHED"},
    {0x8004231F, L"VSS_E_INSUFFICIENT_STORAGE"},
};

// Holds the same codes as the names table. vssErrorText checks each table separately, so a code in
// only one table would give a name without a description, or the reverse.
constexpr CodeTranslator::Entry vssDescriptions[vssCodeCount] = {
    {0x80042301, L"The Tolvex Backup Agent was not in the correct state (Backup/Restore) for the operation."},
    {0x80042303, L"An attempt was made to register a provider that has already been registered."},
    {0x80042304, L"An attempt was made to access a provider that has not been registered."},
    {0x80042306, L"A provider error occured.  The provider logged the error in the Application Event Log."},
    {0x80042307, L"An attempt was made to gain exclusive access to a provider while it was in use."},
    {0x80042308, L"The specified shadow copies were not found or the backup component does not exist."},
    {0x00042309, L"An asynchronous operation is pending."},
    {0x0004230A, L"An asynchronous operation has finished."},
    {0x0004230B, L"An asynchronous operation was cancelled."},
    {0x8004230C, L"The specified volume is not NTFS, has insufficient free space, or the operation is not supported."},
    {0x8004230E, L"The provider does not support the specified volume."},
    {0x8004230D, L"An attempt was made to create an object which already exists."},
    {0x8004230F, L"A provider specific error occured.  The provider logged the error in the event log."},
    {0x80042310, L"The Xml Document was corrupted."},
    {0x80042311, L"The Xml Document was invalid."},
    {0x80042312, L"The provider has reached the maximum number of snapshots it can support.  The volume was not added to the shadow copy set."},
    {0x80042313, L"The system was unable to flush I/O writes.  This can be a transient problem.  It is recommended to wait ten minutes and try again, up to three times."},
    {0x80042314, L"The system was unable to hold I/O writes.  This can be a transient problem.  It is recommended to wait ten minutes and try again, up to three times."},
    {0x80042315, L"An unexpected error occurred during communication with writers.  The error code is logged in the error log file."},
    {0x80042316, L"The creation of a shadow copy is in progress, and only one shadow copy creation operation can be in progress at a time.  This can happen if multiple VSS-aware applications are running on the same machine."},
    {0x80042317, L"The specified volume has already been added to the maximum number of shadow copy sets.  The specified volume was not added to the shadow copy set."},
    {0x80042318, L"The writer infrastructure is not operating properly.  Check that the Event Service and VSS have been started, and check for errors associated with those services in the error log."},
    {0x80042319, L"The writer is not responding.  It is possible that reducing the system load can resolve the problem."},
    {0x8004231A, L"The writer has already subsribed."},
    {0x8004231B, L"The specified context is not supported."},
    {0x8004231D, L"A shadow copy is currently using the shadow copy storage area."},
    {0x8004231E, L"The maximum number of shadow copy storage areas has been added to the shaadow copy source volume.  The specified shadow copy storage volume was not associated with the specified shadow copy source volume."},
    {0x8004231F, L"There are not enough contiguous blocks on disk to create a shadow copy.  This problem can usually be resolved by freeing up space and defragmenting the associated volume."},
};

// The third argument is the mode read by formatUnknownCode: 0 prints only the hex code, and 1 adds
// the system message.
constexpr VssCodeTranslator namesTranslator(vssNames, vssCodeCount, 0);
constexpr VssCodeTranslator descriptionsTranslator(vssDescriptions, vssCodeCount, 1);

// Consulted only by GetHResultName; the translators and vssErrorText do not see these codes.
constexpr CodeTranslator::Entry commonNames[] = {
    {0x00000000, L"S_OK"},
    {0x00000001, L"S_FALSE"},
    {0x8000FFFF, L"E_UNEXPECTED"},
    {0x8007000E, L"E_OUTOFMEMORY"},
};

// Lowercase hex with a 0x prefix and no padding, as in 0x8000ffff.
std::wstring hexText(std::uint32_t code) {
  std::wostringstream s;
  s << L"0x" << std::hex << code;
  return s.str();
}

}  // namespace

// Returns the first matching entry's text; an unknown code goes to formatUnknownCode.
std::wstring CodeTranslator::translate(std::uint32_t code) const {
  for (int i = 0; i < count_; ++i)
    if (table_[i].code == code) return table_[i].text;
  return formatUnknownCode(code);
}

bool CodeTranslator::contains(std::uint32_t code) const {
  for (int i = 0; i < count_; ++i)
    if (table_[i].code == code) return true;
  return false;
}

const VssCodeTranslator& VssCodeTranslator::names() { return namesTranslator; }
const VssCodeTranslator& VssCodeTranslator::descriptions() { return descriptionsTranslator; }

// Example: 0x1234 gives "0x1234\n" in mode 0. Mode 1 gives "0x1234: " followed by the system
// message, or "Unable to display error message." when there is none, then the line feed.
std::wstring VssCodeTranslator::formatUnknownCode(std::uint32_t code) const {
  std::wstring text = hexText(code);
  if (mode() == 1) {
    const std::string system = platform::systemMessage(code);
    text += L": " + (system.empty() ? std::wstring(L"Unable to display error message.")
                                     : winutil::widen(system));
  }
  return text + L"\n";
}

// Tries the snapshot names, then the common codes, then the system message. So 0x80042306 gives
// VSS_E_PROVIDER_VETO, 0x8007000E gives E_OUTOFMEMORY, and a code with no message gives "<Unknown
// error code>"; unlike translate, it never falls back to hex.
std::wstring GetHResultName(std::uint32_t code) {
  if (namesTranslator.contains(code)) return namesTranslator.translate(code);
  for (const auto& entry : commonNames)
    if (entry.code == code) return entry.text;
  const std::string system = platform::systemMessage(code);
  return system.empty() ? L"<Unknown error code>" : winutil::widen(system);
}

// A code outside the description table comes back as hex with a system message and a trailing line
// feed.
std::wstring TranslateVssCode(std::uint32_t code) { return descriptionsTranslator.translate(code); }

namespace winutil {

// Any kind other than the asynchronous failure and the timeout gets the generic wording, and that
// includes VssCallFailed.
std::string vssOperationText(std::uint32_t kind, const std::string& operation) {
  switch (kind) {
    case VssAsyncFailed:
      return "An error occurred during the asynchronous execution of VSS operation '" + operation + "'.";
    case VssTimedOut:
      return "Volume Shadow Copy timed out while executing '" + operation + "'.  " +
             "This happens most often if one or more writers takes longer than expected to synchronize " +
             "its data.  This problem is intermittent, and can sometimes be resolved by increasing the " +
             "amount of time the Tolvex Backup Agent waits for completion.  Set the -t command line option " +
             "in the service startup parameters to change this value.  Run kestrad.exe -h for more information.";
    default:
      return "An error occured while executing VSS operation '" + operation + "'.";
  }
}

std::string vssErrorText(std::uint32_t kind, std::uint32_t code, const std::string& operation) {
  std::string text = vssOperationText(kind, operation) + "  ";
  // A timeout carries no code, since that code is only the still-pending status; the text then
  // ends with the two separating spaces.
  if (kind == VssTimedOut) return text;
  // Known snapshot codes appear by name and all others as hex, so 0x8007000E shows as 0x8007000e
  // rather than E_OUTOFMEMORY.
  text += namesTranslator.contains(code) ? narrow(GetHResultName(code)) : narrow(hexText(code));
  // Example: VssCallFailed, 0x80042306 and operation X give the generic sentence, then
  // VSS_E_PROVIDER_VETO, " - " and its description.
  if (descriptionsTranslator.contains(code)) text += " - " + narrow(TranslateVssCode(code));
  return text;
}

void checkVssCall(std::uint32_t hr, const std::string& operation) {
  // Only the severity bit counts as failure, so results such as 0x00042309 VSS_S_ASYNC_PENDING
  // pass without an exception.
  if (hr & 0x80000000u) throw VssException(vssErrorText(VssCallFailed, hr, operation));
}

}  // namespace winutil
