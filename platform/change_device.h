// The control device of the change-tracking volume filter driver,
// "\\.\KvControlDevice". It is opened exclusively and answers five control
// requests with the driver's own buffers (little-endian):
//   GetChanges      out: whole 24-byte change records, removed from the
//                   driver's queue; the bytes returned / 24 are delivered
//   GetPendingCount out: u32, the records waiting
//   Enable          in:  u32 (1)
//   GetState        out: u32; 0 = the driver is not tracking
//   GetVolumeNames  in:  u32 volume id; out: the volume's names as one
//                   NUL-terminated UTF-16 text separated by ";", each with
//                   the "\??\" prefix; InsufficientBuffer (122) when the
//                   text does not fit
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"

namespace platform {

namespace kv {
constexpr std::uint32_t GetChanges = 0x00221E22;
constexpr std::uint32_t GetPendingCount = 0x00221E24;
constexpr std::uint32_t Enable = 0x00221E30;
constexpr std::uint32_t GetState = 0x00221E34;
constexpr std::uint32_t GetVolumeNames = 0x00221E54;

constexpr const char* deviceName = "\\\\.\\KvControlDevice";
}  // namespace kv

// One write seen by the driver, in sectors of the volume from its start.
struct ChangeRecord {
  static constexpr std::size_t size = 24;

  std::uint32_t volumeId = 0;
  std::uint64_t firstSector = 0;
  std::uint64_t sectorCount = 0;

  // bytes 0-3 volume id, 4-7 reserved (zero), 8-15 first sector, 16-23 count
  void encode(std::uint8_t* out) const;
  static ChangeRecord decode(const std::uint8_t* in);
  bool operator==(const ChangeRecord& o) const {
    return volumeId == o.volumeId && firstSector == o.firstSector && sectorCount == o.sectorCount;
  }
};

void putU32(std::uint8_t* out, std::uint32_t v);
std::uint32_t getU32(const std::uint8_t* in);

// An open handle of the control device.
class ControlHandle {
 public:
  virtual ~ControlHandle() = default;
  // Sends one control request; returns the bytes written to `out`.
  // InvalidFunction (1) for an unknown code.
  virtual Result<std::size_t> control(std::uint32_t code, const std::uint8_t* in,
                                      std::size_t inBytes, std::uint8_t* out,
                                      std::size_t outBytes) = 0;
  // From any thread: a request that waits for the driver (a fetch on an
  // empty queue) answers at once with what it has, and so does the next one
  // when none is waiting now.
  virtual void cancelWait() {}
};

// A handle that answers the five requests from a model of the driver; the
// buffers are laid out here, once for every implementation.
class DriverHandle : public ControlHandle {
 public:
  Result<std::size_t> control(std::uint32_t code, const std::uint8_t* in, std::size_t inBytes,
                              std::uint8_t* out, std::size_t outBytes) final;

 protected:
  // At most maxRecords records, removed from the queue.
  virtual Result<std::vector<ChangeRecord>> fetch(std::uint32_t maxRecords) = 0;
  virtual Result<std::uint32_t> pendingCount() = 0;
  virtual Status enable(std::uint32_t value) = 0;
  virtual Result<std::uint32_t> state() = 0;
  // UTF-8 "\??\Volume{...};..."; FileNotFound for an unknown volume.
  virtual Result<std::string> volumeNames(std::uint32_t volumeId) = 0;
};

class ChangeDevice {
 public:
  virtual ~ChangeDevice() = default;
  // Opens the control device for reading and writing, shared with no other
  // handle: FileNotFound (2) when there is no such device (the driver is not
  // loaded), SharingViolation (32) while another handle is open.
  virtual Result<std::unique_ptr<ControlHandle>> open(const std::string& name) = 0;
  // What the implementation found behind an open that failed with `error`,
  // for a log line ahead of the failure's own; "" when it has nothing to add.
  virtual std::string openFailureCause(Code /*error*/) const { return {}; }
};

}  // namespace platform
