// The event log store <root>/eventlog/<log>.evt: a log of bounded size (see
// event_ring.h) holding one record per line, fields separated by TAB, strings
// by US (0x1F); changes under an exclusive lock, reads under a shared one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "platform/event_log.h"
#include "platform/files.h"

namespace platform {

class FileEventLog : public EventLog {
 public:
  FileEventLog(std::filesystem::path dir, std::shared_ptr<Files> files)
      : dir_(std::move(dir)), files_(std::move(files)) {}
  std::unique_ptr<EventSource> registerSource(const std::string& name) override;
  Result<std::unique_ptr<EventLogView>> open(const std::string& log) override;
  std::unique_ptr<MessageFile> loadMessageFile(const std::string& valueAsStored) override;

 private:
  std::filesystem::path dir_;
  std::shared_ptr<Files> files_;
};

// Appends a record to a log file, numbering it; what sources and kmachine use.
// When the log is full its oldest records make room.
Status appendEventRecord(const std::filesystem::path& file, EventRecord record);
// Drops the oldest records so that at most `keep` remain; numbers stay.
Status trimEventRecords(const std::filesystem::path& file, std::size_t keep);
// Gives the log a new maximum size in bytes, keeping the newest records that fit.
Status resizeEventLog(const std::filesystem::path& file, std::uint64_t maxSize);
Result<std::uint64_t> eventLogMaxSize(const std::filesystem::path& file);
// Every record of a log file.
Result<std::vector<EventRecord>> readEventRecords(const std::filesystem::path& file);

}  // namespace platform
