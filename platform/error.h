// Status and error numbers of the platform layer.
//
// Every failing operation returns a failed Status (or Result) and sets the
// calling thread's last error. Numbers follow the Windows numbering because
// they reach log lines, exception texts and the wire.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace platform {

using Code = std::uint32_t;

namespace err {
constexpr Code Success = 0, InvalidFunction = 1, FileNotFound = 2, PathNotFound = 3,
               TooManyOpenFiles = 4, AccessDenied = 5, InvalidHandle = 6, NoMoreFiles = 18, NotReady = 21, Crc = 23,
               SharingViolation = 32, HandleEof = 38, NotSupported = 50, FileExists = 80,
               DirectoryNotSupported = 336,
               InvalidParameter = 87, DiskFull = 112, SemTimeout = 121, InsufficientBuffer = 122,
               InvalidName = 123, AlreadyExists = 183, FileTooLarge = 223, MoreData = 234, UnrecognizedVolume = 1005, BadDb = 1009,
               ServiceDoesNotExist = 1060, NotUnderServiceController = 1063, ProcessAborted = 1067,
               ServiceMarkedForDelete = 1072, ServiceExists = 1073, IoDevice = 1117,
               DeviceRemoved = 1617;
// Socket numbers (mapped from errno by net/).
constexpr Code WsaBadFile = 10009, WsaInvalid = 10022, WsaTooManyFiles = 10024,
               WsaAddrInUse = 10048, WsaConnAborted = 10053, WsaConnReset = 10054,
               WsaNotConnected = 10057, WsaShutdown = 10058, WsaTimedOut = 10060,
               WsaConnRefused = 10061;
}  // namespace err

// The calling thread's last error.
Code lastError();
void setLastError(Code code);

// The system's message text for a number: "" when there is none; texts end in
// "\r\n". An HRESULT of the Win32 facility (0x8007xxxx) has the text of xxxx.
std::string systemMessage(std::uint32_t code);

// The HRESULT of a system error: 0x80070000 | (code & 0xFFFF); 0 stays 0.
std::uint32_t fromSystemError(Code code);

// errno to the numbering above (file and device errors).
Code fromErrno(int e);

struct Status {
  Code code = 0;
  explicit operator bool() const { return code == 0; }
  bool ok() const { return code == 0; }
  static Status success() { return Status{}; }
  // A failure: also sets the thread's last error.
  static Status failure(Code c) {
    setLastError(c);
    return Status{c};
  }
};

// A value, or the error number of the failure.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Status failed) : v_(std::in_place_index<1>, failed.code) {}  // NOLINT
  static Result failure(Code c) { return Result(Status::failure(c)); }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  Code error() const { return ok() ? 0 : std::get<1>(v_); }
  Status status() const { return Status{error()}; }

 private:
  std::variant<T, Code> v_;
};

}  // namespace platform
