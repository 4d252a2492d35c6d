// One request or reply under construction: a byte buffer with typed reads and
// writes in the wire encoding, sent and received as one encrypted envelope.
#pragma once

#include "net/code.h"
#include "net/encryption.h"
#include "net/key_msg.h"
#include "net/server_socket.h"

#include <cstddef>
#include <cstdint>
#include <string>

class EncryptedMessage {
 public:
  // The longest ciphertext a peer may announce; longer envelopes are refused
  // before anything is allocated.
  static constexpr std::uint32_t maxCiphertextLength = 64u << 20;

  // An empty message over a copy of the connection's state.
  explicit EncryptedMessage(const Net::ServerSocket& connection);
  EncryptedMessage(const EncryptedMessage&) = delete;
  EncryptedMessage& operator=(const EncryptedMessage&) = delete;

  // Big-endian values; a string as its 32-bit length and its bytes.
  EncryptedMessage& operator<<(Net::Code code) { return *this << static_cast<std::uint32_t>(code); }
  EncryptedMessage& operator<<(std::uint16_t value);
  EncryptedMessage& operator<<(std::uint32_t value);
  EncryptedMessage& operator<<(std::uint64_t value);
  EncryptedMessage& operator<<(const std::string& value);
  // Raw bytes, as they are.
  void write(const void* data, std::size_t count);

  // Takes exactly `count` bytes from the front, or raises the underrun error
  // (the bytes that were there are consumed).
  void read(void* destination, std::uint64_t count);
  EncryptedMessage& operator>>(std::uint16_t& value);
  EncryptedMessage& operator>>(std::uint32_t& value);
  EncryptedMessage& operator>>(std::uint64_t& value);
  EncryptedMessage& operator>>(std::string& value);
  // Type, key length, key, IV length, IV; `key` changes only when all were read.
  EncryptedMessage& operator>>(KeyMsg& key);

  // True when every byte of the buffer has been read.
  bool atEnd() const { return readPosition == buffer.size(); }
  void clear();

  // Encrypts the whole buffer and sends it as one envelope, queued log
  // records in front.
  void send();
  // After PROT_ENCRYPTED_MESSAGE was read: reads the rest of the envelope and
  // replaces the buffer with its payload.
  void receive();

  Net::ServerSocket& getSocket() { return socket; }

 private:
  // Raises the underrun error, consuming the rest, unless `count` bytes are left.
  void require(std::uint64_t count);

  std::string buffer;
  std::size_t readPosition = 0;
  Net::ServerSocket socket;
  Encryption::CipherContext cipherContext;
};
