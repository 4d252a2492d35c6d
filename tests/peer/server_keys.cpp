#include "peer/server_keys.h"

#include "peer/errors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include <boost/filesystem/operations.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace peer {

Bytes readWholeFile(const fs::path& file) {
    std::ifstream in(file.string(), std::ios::binary);
    if (!in) throw Error("cannot open " + file.string());
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

// Writes `content` to `file`, new or replaced, and syncs it; an error
// names `shown`.
void writeSynced(const fs::path& file, const fs::path& shown, const Bytes& content, unsigned mode) {
    const auto failed = [&](int error) { return Error("cannot write " + shown.string() + ": " + std::strerror(error)); };
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw failed(errno);
    ::fchmod(fd, mode);
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            throw failed(error);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        throw failed(error);
    }
    if (::close(fd) != 0) throw failed(errno);
}

}  // namespace

void writeWholeFile(const fs::path& file, const Bytes& content, unsigned mode) {
    writeSynced(file, file, content, mode);
}

ServerKeys ServerKeys::generate() { return ServerKeys(generateRsaKey()); }

ServerKeys ServerKeys::load(const fs::path& file) { return fromPem(readWholeFile(file)); }

ServerKeys ServerKeys::loadOrCreate(const fs::path& file) {
    if (fs::exists(file)) return load(file);
    // A link, unlike a rename, never replaces a key that got there first.
    ServerKeys keys = generate();
    std::random_device random;
    char tag[48];
    std::snprintf(tag, sizeof tag, ".new.%ld-%08x%08x", static_cast<long>(::getpid()), random(), random());
    const fs::path temporary = file.string() + tag;
    try {
        writeSynced(temporary, file, privateKeyPem(keys.key_), 0600);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    const int linked = ::link(temporary.c_str(), file.c_str());
    const int error = errno;
    ::unlink(temporary.c_str());
    if (linked == 0) return keys;
    if (error == EEXIST) return load(file);
    throw Error("cannot write " + file.string() + ": " + std::strerror(error));
}

ServerKeys ServerKeys::fromPem(const Bytes& privatePem) { return ServerKeys(parsePrivateKey(privatePem)); }

void ServerKeys::save(const fs::path& file) const { writeWholeFile(file, privateKeyPem(key_), 0600); }

void ServerKeys::writeAllowFile(const fs::path& dir, const std::string& name) const {
    fs::create_directories(dir);
    writeWholeFile(dir / name, publicPem());
}

}  // namespace peer
