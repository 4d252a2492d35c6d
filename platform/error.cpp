/*
 * Keeps a per-thread last-error number, maps the numbers of the err namespace to their message
 * texts, converts codes to and from Win32-facility HRESULTs, and maps errno values onto the
 * Windows numbering. Status::failure is the writer that sets the last error, and lastError reads
 * it back on the same thread only. The message table is built once on first use and is only ever
 * read after that.
 */
#include "platform/error.h"

#include <cerrno>
#include <map>

namespace platform {

namespace {
// Because this is thread_local, each thread sees only the failures of its own calls; it starts at
// 0 (success).
thread_local Code tlsLastError = 0;

const std::map<Code, const char*>& messageTable() {
  // A function-local static is initialized once even when several threads reach it first together.
  // Only the codes listed here have a text.
  static const std::map<Code, const char*> table = {
      {0, "The operation completed successfully."},
      {1, "Incorrect function."},
      {2, "The system cannot find the file specified."},
      {3, "The system cannot find the path specified."},
      {4, "The system cannot open the file."},
      {5, "Access is denied."},
      {6, "The handle is invalid."},
      {18, "There are no more files."},
      {21, "The device is not ready."},
      {23, "Data error (cyclic redundancy check)."},
      {32, "The process cannot access the file because it is being used by another process."},
      {38, "Reached the end of the file."},
      {50, "The request is not supported."},
      {80, "The file exists."},
      {87, "The parameter is incorrect."},
      {112, "There is not enough space on the disk."},
      {121, "The semaphore timeout period has expired."},
      {122, "The data area passed to a system call is too small."},
      {123, "The filename, directory name, or volume label syntax is incorrect."},
      {183, "Cannot create a file when that file already exists."},
      {223, "The file size exceeds the limit allowed and cannot be saved."},
      {234, "More data is available."},
      {336, "An operation is not supported on a directory."},
      {1005, "The volume does not contain a recognized file system."},
      {1009, "The configuration registry database is corrupt."},
      {1060, "The specified service does not exist as an installed service."},
      {1063, "The service process could not connect to the service controller."},
      {1072, "The specified service has been marked for deletion."},
      {1073, "The specified service already exists."},
      {1117, "The request could not be performed because of an I/O device error."},
      {1617, "The device has been removed."},
      {10009, "The file handle supplied is not valid."},
      {10022, "An invalid argument was supplied."},
      {10024, "Too many open sockets."},
      {10048, "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
      {10053, "An established connection was aborted by the software in your host machine."},
      {10054, "An existing connection was forcibly closed by the remote host."},
      {10057, "A request to send or receive data was disallowed because the socket is not connected."},
      {10058, "A request to send or receive data was disallowed because the socket had already been shut down."},
      {10060, "A connection attempt failed because the connected party did not properly respond after a period of time."},
      {10061, "No connection could be made because the target machine actively refused it."},
  };
  return table;
}
}  // namespace

Code lastError() { return tlsLastError; }
void setLastError(Code code) { tlsLastError = code; }

std::string systemMessage(std::uint32_t code) {
  // Strips the Win32 facility: 0x80070005 becomes 5, which gives "Access is denied.". Any other
  // HRESULT is looked up as it stands.
  if ((code & 0xFFFF0000u) == 0x80070000u) code &= 0xFFFFu;
  const auto& table = messageTable();
  auto it = table.find(code);
  // A number absent from the table gives empty text rather than a generic message.
  if (it == table.end()) return "";
  // Every text that is found gets "\r\n" appended, matching the system's own message format.
  return std::string(it->second) + "\r\n";
}

std::uint32_t fromSystemError(Code code) {
  // Only the low 16 bits are kept: 5 becomes 0x80070005. Codes below 0x10000 therefore round-trip
  // through systemMessage.
  return code == 0 ? 0 : (0x80070000u | (code & 0xFFFFu));
}

Code fromErrno(int e) {
  // Several errno values share one code, for example EACCES, EISDIR, EPERM and EROFS all give
  // AccessDenied. EIO and any errno not listed fall to IoDevice.
  switch (e) {
    case 0: return err::Success;
    case ENOENT: return err::FileNotFound;
    case ENOTDIR: return err::PathNotFound;
    case EMFILE:
    case ENFILE: return err::TooManyOpenFiles;
    case EACCES:
    case EISDIR:
    case EPERM:
    case EROFS: return err::AccessDenied;
    case EBADF: return err::InvalidHandle;
    case EBUSY:
    // A lock or resource that is busy is reported as a sharing violation, like a file held open
    // elsewhere.
    case EWOULDBLOCK: return err::SharingViolation;
    case EINVAL: return err::InvalidParameter;
    case ENOSPC: return err::DiskFull;
    case EEXIST: return err::FileExists;
    case ENAMETOOLONG: return err::InvalidName;
    case ENOTSUP: return err::NotSupported;
    case EIO:
    default: return err::IoDevice;
  }
}

}  // namespace platform
