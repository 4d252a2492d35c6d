// Outgoing messages on a connection. Writing a Code first writes the calling
// thread's queued log records, so they reach the peer ahead of the code.
#pragma once

#include "net/code.h"
#include "net/socket.h"

#include <cstdint>
#include <string>

namespace Net {

class ServerSocket;

class Message {
 public:
  explicit Message(TcpSocket& socket) : socket(&socket) {}
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  virtual ~Message() = default;

  virtual void flush() {}
  virtual void write(const void* /*data*/, std::int64_t /*count*/) {}

  Message& operator<<(Code code);
  Message& operator<<(std::uint32_t value);
  Message& operator<<(std::uint64_t value);
  Message& operator<<(const std::string& value);

 protected:
  Message(Message&& other) noexcept : socket(other.socket) {}

  TcpSocket* socket;
};

// Collected whole and sent with one send: at flush, and at destruction, where
// errors are swallowed.
class ShortMessage : public Message {
 public:
  explicit ShortMessage(TcpSocket& socket) : Message(socket) {}
  ShortMessage(ShortMessage&& other) noexcept;
  ~ShortMessage() override;

  void flush() override;
  void write(const void* data, std::int64_t count) override;

 private:
  std::string buffer;
};

// Every write goes to the socket at once (block data).
class LongMessage : public Message {
 public:
  explicit LongMessage(ServerSocket& connection);

  void write(const void* data, std::int64_t count) override;
};

}  // namespace Net
