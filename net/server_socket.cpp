/*
 * Carries ServerSocket's typed traffic over the TcpSocket it does not own. Each send operator
 * builds a ShortMessage and returns it by value, so chained values join the same message, which is
 * sent when the temporary is destroyed. Reads take exact byte counts and decode big-endian
 * integers. Codes are checked for the remote error, and strings against the current limit.
 */
#include "net/server_socket.h"

#include "net/byte_order.h"
#include "net/protocol_exception.h"
#include "winutil/exceptions.h"
#include "winutil/logger.h"

#include <algorithm>

namespace Net {

ServerSocket::ServerSocket(TcpSocket& socket) : socket(&socket), sessionKey(1, 128) {}

ShortMessage ServerSocket::operator<<(Code code) {
  ShortMessage message(*socket);
  message << code;
  return message;
}

ShortMessage ServerSocket::operator<<(std::uint64_t value) {
  ShortMessage message(*socket);
  message << value;
  return message;
}

ShortMessage ServerSocket::operator<<(const std::string& value) {
  ShortMessage message(*socket);
  message << value;
  return message;
}

void ServerSocket::reject(const std::string& line) {
  winutil::Logger* logger = winutil::Logger::instance();
  logger->log(winutil::WARN) << line;
  // When the net logger is withholding records, show lets this one line through to the unproved
  // server before PROT_REJECTED goes out.
  if (const auto records = logger->getNetLogger(); records && records->withholding())
    records->show(winutil::WARN, line);
  *this << PROT_REJECTED;
}

void ServerSocket::read(void* buffer, std::size_t count) { socket->receive(buffer, count); }

ServerSocket& ServerSocket::operator>>(Code& code) {
  std::uint32_t value;
  *this >> value;
  // The error code is tested on the raw value, before any cast to Code.
  if (value == PROT_ERROR)
    throw ProtocolException("Remote host has reported an error and closed the connection.",
                                  WINUTIL_LOCATION);
  code = static_cast<Code>(value);
  return *this;
}

ServerSocket& ServerSocket::operator>>(std::uint32_t& value) {
  unsigned char bytes[4];
  read(bytes, sizeof bytes);
  // The bytes arrive most significant first: 00 00 01 00 gives 256.
  value = static_cast<std::uint32_t>(readBigEndian(bytes, 4));
  return *this;
}

ServerSocket& ServerSocket::operator>>(std::uint64_t& value) {
  unsigned char bytes[8];
  read(bytes, sizeof bytes);
  value = readBigEndian(bytes, 8);
  return *this;
}

ServerSocket& ServerSocket::operator>>(std::string& value) {
  std::uint32_t length;
  *this >> length;
  if (length > stringLimit)
    throw ProtocolException("Protocol error.  String length (" + std::to_string(length) +
                                      ") exceeds the limit (" + std::to_string(stringLimit) + ")",
                                  WINUTIL_LOCATION);
  std::string bytes;
  receiveBytes(bytes, length);
  // The swap leaves `value` untouched when the read throws partway.
  value.swap(bytes);
  return *this;
}

void ServerSocket::receiveBytes(std::string& bytes, std::uint64_t count) {
  // Each step at most doubles what has arrived, so a peer that announces
  // much and sends little holds little.
  constexpr std::uint64_t firstStep = 64u << 10;
  bytes.clear();
  while (bytes.size() < count) {
    const std::uint64_t have = bytes.size();
    // For 200 KiB the steps are 64 KiB (nothing yet), 64 KiB (matching what arrived) and the
    // remaining 72 KiB.
    const std::uint64_t step = std::min(count - have, std::max(have, firstStep));
    bytes.resize(have + step);
    read(&bytes[have], step);
  }
}

void ServerSocket::verifyCode(Code expected, Code received) {
  if (expected == received) return;
  // A finished code where another was expected gets its own text, apart from the generic mismatch.
  if (received == PROT_FINISHED)
    throw ProtocolException(
        "Remote host has unexpectedly reported it is finished and closed the connection.",
        WINUTIL_LOCATION);
  throw ProtocolException("Protocol error.  Expected (0x" + hex(expected) +
                                    ") but received (0x" + hex(received) + ")",
                                WINUTIL_LOCATION);
}

void ServerSocket::expectCode(Code expected) {
  Code received;
  *this >> received;
  verifyCode(expected, received);
}

}  // namespace Net
