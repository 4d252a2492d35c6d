/*
 * Builds and parses the plaintext of one request or reply. Writes append big-endian fields to a
 * single buffer, and reads consume it from readPosition forward. send and receive pass the whole
 * buffer through the Encryption envelope on the socket copy. Each reader checks for room with
 * require before touching any bytes, so a short payload raises the underrun error rather than
 * reading past the end. receive and clear reset readPosition, so reads start again at the first
 * byte.
 */
#include "net/encrypted_message.h"

#include "net/byte_order.h"
#include "winutil/exceptions.h"

#include <cstring>

EncryptedMessage::EncryptedMessage(const Net::ServerSocket& connection)
    : socket(connection), cipherContext(Encryption::newCipherContext()) {}

EncryptedMessage& EncryptedMessage::operator<<(std::uint16_t value) {
  Net::appendBigEndian(buffer, value, 2);
  return *this;
}

EncryptedMessage& EncryptedMessage::operator<<(std::uint32_t value) {
  Net::appendBigEndian(buffer, value, 4);
  return *this;
}

EncryptedMessage& EncryptedMessage::operator<<(std::uint64_t value) {
  Net::appendBigEndian(buffer, value, 8);
  return *this;
}

// The 32-bit length goes first, so "ab" becomes 00 00 00 02 'a' 'b'.
EncryptedMessage& EncryptedMessage::operator<<(const std::string& value) {
  *this << static_cast<std::uint32_t>(value.size());
  buffer += value;
  return *this;
}

void EncryptedMessage::write(const void* data, std::size_t count) {
  buffer.append(static_cast<const char*>(data), count);
}

void EncryptedMessage::require(std::uint64_t count) {
  // Cannot wrap, because readPosition never passes buffer.size(); with 10 bytes and 8 read, 2 are
  // left, so asking for 4 fails.
  if (count <= buffer.size() - readPosition) return;
  // Consuming the rest on failure makes atEnd() true afterwards.
  readPosition = buffer.size();
  throw winutil::AgentException("Buffer underrun when attempting to read (" +
                                    std::to_string(count) + ") bytes from encrypted message buffer",
                                WINUTIL_LOCATION);
}

void EncryptedMessage::read(void* destination, std::uint64_t count) {
  require(count);
  std::memcpy(destination, buffer.data() + readPosition, static_cast<std::size_t>(count));
  readPosition += static_cast<std::size_t>(count);
}

EncryptedMessage& EncryptedMessage::operator>>(std::uint16_t& value) {
  unsigned char bytes[2];
  read(bytes, sizeof bytes);
  value = static_cast<std::uint16_t>(Net::readBigEndian(bytes, 2));
  return *this;
}

EncryptedMessage& EncryptedMessage::operator>>(std::uint32_t& value) {
  unsigned char bytes[4];
  read(bytes, sizeof bytes);
  value = static_cast<std::uint32_t>(Net::readBigEndian(bytes, 4));
  return *this;
}

EncryptedMessage& EncryptedMessage::operator>>(std::uint64_t& value) {
  unsigned char bytes[8];
  read(bytes, sizeof bytes);
  value = Net::readBigEndian(bytes, 8);
  return *this;
}

EncryptedMessage& EncryptedMessage::operator>>(std::string& value) {
  std::uint32_t length;
  *this >> length;
  // A length beyond the remaining bytes fails here, so an announced 4 GiB string never allocates
  // anything.
  require(length);  // before the string is sized
  std::string bytes(length, '\0');
  read(&bytes[0], length);
  value.swap(bytes);
  return *this;
}

EncryptedMessage& EncryptedMessage::operator>>(KeyMsg& key) {
  std::uint16_t type;
  std::uint16_t keyLength;
  std::uint16_t ivLength;
  std::string keyBytes;
  std::string iv;
  *this >> type >> keyLength;
  // The lengths here are 16-bit and the raw bytes follow directly, unlike the 32-bit prefix of
  // operator>>(std::string).
  keyBytes.resize(keyLength);
  read(&keyBytes[0], keyLength);
  *this >> ivLength;
  iv.resize(ivLength);
  read(&iv[0], ivLength);
  key = KeyMsg(type, std::move(keyBytes), std::move(iv));
  return *this;
}

void EncryptedMessage::clear() {
  buffer.clear();
  readPosition = 0;
}

void EncryptedMessage::send() {
  const std::string ciphertext =
      Encryption::encryptMessage(socket.getSessionKey(), cipherContext.get(), buffer);
  // The code, N and the ciphertext leave together in one send.
  socket << Net::PROT_ENCRYPTED_MESSAGE << ciphertext;
}

void EncryptedMessage::receive() {
  std::uint32_t length;
  socket >> length;
  // Checked before anything is allocated; a length that is not whole cipher
  // blocks is left to the cipher, whose final step refuses it.
  if (length > maxCiphertextLength)
    throw winutil::AgentException(
        "Protocol error.  Encrypted message length (" + std::to_string(length) + ") not valid",
        WINUTIL_LOCATION);
  std::string ciphertext;
  socket.receiveBytes(ciphertext, length);
  // If decryption throws, the assignment never happens, so the previous buffer and position stay
  // as they were.
  buffer = Encryption::decryptMessage(socket.getSessionKey(), cipherContext.get(), ciphertext);
  readPosition = 0;
}
