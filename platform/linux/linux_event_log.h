// The event log store <root>/eventlog/<log>.evt: one record per line, fields
// separated by TAB, strings by US (0x1F); appends under an exclusive lock.
#pragma once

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
Status appendEventRecord(const std::filesystem::path& file, EventRecord record);
// Drops the oldest records so that at most `keep` remain; numbers stay.
Status trimEventRecords(const std::filesystem::path& file, std::size_t keep);
// Every record of a log file.
Result<std::vector<EventRecord>> readEventRecords(const std::filesystem::path& file);

}  // namespace platform
