/*
 * Encodes messages as big-endian integers and strings prefixed with a 4-byte length. ShortMessage
 * collects writes and sends them in one send when flushed or destroyed, while LongMessage sends
 * each write straight to the socket. Writing a code first sends any pending network log records.
 */
#include "net/message.h"

#include "net/byte_order.h"
#include "net/server_socket.h"
#include "winutil/logger.h"

namespace Net {

namespace {
std::string bigEndian(std::uint64_t value, std::size_t bytes) {
  std::string out;
  appendBigEndian(out, value, bytes);
  return out;
}
}  // namespace

Message& Message::operator<<(Code code) {
  if (auto netLogger = winutil::Logger::instance()->getNetLogger()) {
    // Pending records go out raw, ahead of the 4-byte code.
    const std::string records = netLogger->takePending();
    if (!records.empty()) write(records.data(), static_cast<std::int64_t>(records.size()));
  }
  return *this << static_cast<std::uint32_t>(code);
}

Message& Message::operator<<(std::uint32_t value) {
  const std::string bytes = bigEndian(value, 4);
  write(bytes.data(), 4);
  return *this;
}

Message& Message::operator<<(std::uint64_t value) {
  const std::string bytes = bigEndian(value, 8);
  write(bytes.data(), 8);
  return *this;
}

Message& Message::operator<<(const std::string& value) {
  *this << static_cast<std::uint32_t>(value.size());
  write(value.data(), static_cast<std::int64_t>(value.size()));
  return *this;
}

ShortMessage::ShortMessage(ShortMessage&& other) noexcept
    : Message(std::move(other)), buffer(std::move(other.buffer)) {
  // Leaves nothing for the moved-from object's destructor to send again.
  other.buffer.clear();
}

ShortMessage::~ShortMessage() {
  try {
    flush();
  } catch (...) {
    // A lost plain code shows up as a failure of the next read.
  }
}

void ShortMessage::flush() {
  std::string out;
  // Empties the buffer before sending, so if send throws a later flush does not resend these
  // bytes.
  out.swap(buffer);
  socket->send(out.data(), out.size());
}

void ShortMessage::write(const void* data, std::int64_t count) {
  buffer.append(static_cast<const char*>(data), static_cast<std::size_t>(count));
}

LongMessage::LongMessage(ServerSocket& connection) : Message(connection.getSocket()) {}

void LongMessage::write(const void* data, std::int64_t count) {
  socket->send(data, static_cast<std::uint64_t>(count));
}

}  // namespace Net
