/*
 * Stores and reads event records. RecordSource::report builds an EventRecord from its source name
 * and hands it to the store callback. RecordsView reloads all records through load() on every call
 * and remembers in next_ the number where the next forward read starts. expandMessage fills in
 * %-insert templates, and CatalogMessageFile parses a text catalog of hex ids and falls back to
 * system messages.
 */
#include "platform/event_log.h"

#include <sstream>
#include <stdexcept>

#include "platform/event_log_view.h"

namespace platform {

std::size_t storedRecordSize(const std::string& source, const std::vector<std::string>& strings) {
  std::size_t size = 56 + source.size() + 1;
  for (const auto& s : strings) size += s.size() + 1;
  // A fixed 56 bytes plus the source and each string with a terminator, rounded up to a multiple
  // of 4. Source "App" and one string "x" give 56+4+2 = 62, which rounds to 64.
  return (size + 3) & ~std::size_t{3};
}

Status RecordSource::report(EventKind kind, std::uint16_t category, std::uint32_t eventId,
                            const std::vector<std::string>& strings) {
  EventRecord r;
  r.kind = kind;
  r.category = category;
  r.eventId = eventId;
  r.source = name_;
  r.strings = strings;
  return store_(std::move(r));
}

Result<std::uint32_t> RecordsView::recordCount() {
  auto records = load();
  if (!records) return records.status();
  return static_cast<std::uint32_t>(records->size());
}

Result<std::uint32_t> RecordsView::oldestRecord() {
  auto records = load();
  if (!records) return records.status();
  // An empty log reports 0.
  return records->empty() ? 0u : records->front().number;
}

Status RecordsView::seek(std::uint32_t record) {
  auto records = load();
  if (!records) return records.status();
  // The number must lie between the first and last records; gaps between them are not checked.
  if (records->empty() || record < records->front().number || record > records->back().number)
    return Status::failure(err::InvalidParameter);
  next_ = record;
  return Status::success();
}

Result<std::vector<EventRecord>> RecordsView::readForward(std::size_t maxBytes) {
  auto records = load();
  if (!records) return records.status();
  std::vector<EventRecord> out;
  std::size_t used = 0;
  for (auto& r : *records) {
    if (r.number < next_) continue;
    // Reading stops at the first record that does not fit rather than skipping it, so the output
    // stays contiguous.
    if (used + r.storedSize > maxBytes) break;
    used += r.storedSize;
    out.push_back(std::move(r));
  }
  if (out.empty()) {
    // An empty result tells end of log (HandleEof) apart from a first record larger than maxBytes
    // (InsufficientBuffer).
    const bool atEnd = records->empty() || next_ > records->back().number;
    return Result<std::vector<EventRecord>>::failure(atEnd ? err::HandleEof : err::InsufficientBuffer);
  }
  // The next read continues after the last record returned.
  next_ = out.back().number + 1;
  return out;
}

std::string expandMessage(const std::string& templ, const std::vector<std::string>& inserts) {
  std::string out;
  for (std::size_t i = 0; i < templ.size(); ++i) {
    // A '%' at the very end of the template is copied literally.
    if (templ[i] != '%' || i + 1 >= templ.size()) {
      out.push_back(templ[i]);
      continue;
    }
    const char c = templ[i + 1];
    if (c == 'n') {
      out += "\r\n";
      ++i;
    } else if (c == '%') {
      out.push_back('%');
      ++i;
    } else if (c >= '1' && c <= '9') {
      // Takes one or two digits. "%12" with 12 inserts gives inserts[11]; "%3" with only two
      // inserts stays as the text "%3".
      std::size_t j = i + 2;
      if (j < templ.size() && templ[j] >= '0' && templ[j] <= '9') ++j;
      const std::size_t n = std::stoul(templ.substr(i + 1, j - i - 1));
      out += n <= inserts.size() ? inserts[n - 1] : templ.substr(i, j - i);
      i = j - 1;
    } else {
      // An unknown escape keeps the '%', and the next loop pass copies the following character.
      out.push_back('%');
    }
  }
  return out;
}

CatalogMessageFile::CatalogMessageFile(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Strips the CR of CRLF line ends; blank lines and lines starting with '#' are skipped.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.find(' ');
    // A line "0x1F Text %1" gives id 31 with the template "Text %1". A later line with the same id
    // overwrites the earlier one.
    if (line.compare(0, 2, "0x") != 0 || space == std::string::npos)
      throw std::runtime_error("bad message catalog line: " + line);
    templates_[static_cast<std::uint32_t>(std::stoul(line.substr(2, space - 2), nullptr, 16))] =
        line.substr(space + 1);
  }
}

std::optional<std::string> CatalogMessageFile::format(std::uint32_t messageId,
                                                      const std::vector<std::string>& inserts) {
  auto it = templates_.find(messageId);
  // The catalog is tried first. A system message gets no inserts and already ends in "\r\n"; with
  // neither, the result is nullopt.
  if (it != templates_.end()) return expandMessage(it->second, inserts);
  std::string system = systemMessage(messageId);
  if (!system.empty()) return system;
  return std::nullopt;
}

bool loadableMessageValue(const std::string& value) {
  // Accepts only a non-empty value that contains neither '%' nor ';'.
  return !value.empty() && value.find('%') == std::string::npos && value.find(';') == std::string::npos;
}

}  // namespace platform
