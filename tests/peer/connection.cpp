#include "peer/connection.h"

#include "peer/codes.h"
#include "peer/errors.h"

namespace peer {

namespace {

bool isLogCode(uint32_t code) {
    return code == PROT_LOG_ERROR || code == PROT_LOG_WARN || code == PROT_LOG_INFO;
}

}  // namespace

std::string LogRecord::level() const {
    switch (code) {
    case PROT_LOG_WARN: return "WARN";
    case PROT_LOG_INFO: return "INFO";
    default: return "ERROR";
    }
}

Connection::Connection(const std::string& host, uint16_t port, std::chrono::milliseconds timeout)
    : stream_(host, port, timeout) {}

void Connection::send(const Bytes& message) { stream_.send(message.data(), message.size()); }

void Connection::sendCode(uint32_t code) { send(Writer().u32(code)); }

uint32_t Connection::readCode() {
    for (;;) {
        uint32_t code = readU32();
        if (!isLogCode(code)) return code;
        records_.push_back({code, readString()});
    }
}

void Connection::expectCode(uint32_t expected) {
    uint32_t code = readCode();
    if (code != expected) throw UnexpectedCode(expected, code);
}

uint32_t Connection::readU32() {
    unsigned char bytes[4];
    stream_.receive(bytes, sizeof bytes);
    return getU32(bytes);
}

uint64_t Connection::readU64() {
    uint64_t high = readU32();
    return high << 32 | readU32();
}

Bytes Connection::readString() { return readBytes(readU32()); }

Bytes Connection::readBytes(std::size_t count) {
    if (count > kMaxLength)
        throw ProtocolError("announced length " + std::to_string(count) + " exceeds the limit of " +
                            std::to_string(kMaxLength) + " bytes");
    Bytes bytes(count, '\0');
    stream_.receive(bytes.data(), count);
    return bytes;
}

void Connection::expectClosed() {
    uint32_t code;
    try {
        code = readCode();
    } catch (const ConnectionClosed&) {
        return;
    }
    throw ProtocolError("expected the agent to close the connection but received " + codeName(code));
}

std::vector<LogRecord> Connection::takeRecords() {
    std::vector<LogRecord> taken;
    taken.swap(records_);
    return taken;
}

void sendUntilClosed(const std::function<void()>& send) {
    try {
        send();
    } catch (const ConnectionClosed&) {
    }
}

}  // namespace peer
