#include "peer/server_keys.h"

#include "peer/errors.h"
#include "peer/run_tag.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include <boost/filesystem/operations.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace peer {

Bytes readWholeFile(const fs::path& file) {
    const auto failed = [&](const std::string& why) { return Error("cannot read " + file.string() + ": " + why); };
    boost::system::error_code ec;
    if (fs::is_directory(file, ec)) throw failed("it is a directory");
    std::ifstream in(file.string(), std::ios::binary);
    if (!in) throw failed(std::strerror(errno));
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

Error cannotWrite(const fs::path& file, int error) {
    return Error("cannot write " + file.string() + ": " + std::strerror(error));
}

// Writes all of `content` at `fd`: 0, or the errno of the failure.
int writeAll(int fd, const Bytes& content) {
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// Test hook: KPEER_KILL_KEY=N kills the process (SIGKILL) once N steps of
// writing a new key are done: 1 its temporary made and locked, 2 the key
// written into it, 3 synced, 4 linked as the key file.
void killAfterStep(int step) {
    const char* hook = std::getenv("KPEER_KILL_KEY");
    if (hook && std::atoi(hook) == step) ::raise(SIGKILL);
}

constexpr const char* kTemporary = ".new";

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

struct flock wholeFile(short type) {
    struct flock whole = {};
    whole.l_type = type;
    whole.l_whence = SEEK_SET;
    return whole;
}

// A new key's temporary beside the key file, FILE.new.PID-RANDOM, under a
// lock of its own (an open-file-description lock, held from before its
// first byte until the name is gone): a temporary whose lock can be taken
// belongs to no run that is still alive.
class KeyTemporary {
public:
    explicit KeyTemporary(const fs::path& file) : file_(file), path_(file.string() + kTemporary + newRunTag()) {
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) throw cannotWrite(file_, errno);
        struct flock whole = wholeFile(F_WRLCK);
        const bool locked = ::fcntl(fd_, F_OFD_SETLK, &whole) == 0;
        const int error = errno;
        struct stat opened = {}, named = {};
        // One that lost its name before it was locked was taken for a dead run's.
        if (!locked || ::fstat(fd_, &opened) != 0 || ::lstat(path_.c_str(), &named) != 0 || !sameFile(opened, named)) {
            ::unlink(path_.c_str());
            ::close(fd_);
            if (!locked) throw cannotWrite(file_, error);
            throw Error("cannot write " + file_.string() + ": its temporary " + path_.string() +
                        " was removed while it was made");
        }
        killAfterStep(1);
    }
    ~KeyTemporary() {
        ::unlink(path_.c_str());
        ::close(fd_);
    }
    KeyTemporary(const KeyTemporary&) = delete;
    KeyTemporary& operator=(const KeyTemporary&) = delete;

    void write(const Bytes& content) const {
        if (const int error = writeAll(fd_, content)) throw cannotWrite(file_, error);
        killAfterStep(2);
        if (::fsync(fd_) != 0) throw cannotWrite(file_, errno);
        killAfterStep(3);
    }
    // Links the temporary as the key file; false when a key is there already.
    bool link() const {
        if (::link(path_.c_str(), file_.c_str()) != 0) {
            if (errno == EEXIST) return false;
            throw cannotWrite(file_, errno);
        }
        killAfterStep(4);
        return true;
    }

private:
    fs::path file_, path_;
    int fd_ = -1;
};

// Whether the temporary `path` of the run of `process` belongs to a run
// that is gone: no such process, and its lock is free. Anything but a
// regular file is left alone.
bool deadTemporary(const fs::path& path, int process) {
    if (::kill(process, 0) == 0 || errno != ESRCH) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st = {};
    struct flock whole = wholeFile(F_RDLCK);
    const bool dead = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fcntl(fd, F_OFD_SETLK, &whole) == 0;
    ::close(fd);
    return dead;
}

// Removes the key temporaries beside `file` (FILE.new.PID-RANDOM, nothing
// else) of runs that are gone, such as one killed while it wrote the key.
void removeDeadTemporaries(const fs::path& file) {
    const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
    const std::string prefix = file.filename().string() + kTemporary;
    boost::system::error_code error;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) != 0) continue;
        const auto process = runTagProcess(name.substr(prefix.size()));
        if (!process || !deadTemporary(it->path(), *process)) continue;
        if (::unlink(it->path().c_str()) != 0 && errno != ENOENT)
            std::cerr << "kpeer: cannot remove " << it->path().string() << ", the key temporary of a run that is gone: "
                      << std::strerror(errno) << "\n";
    }
}

}  // namespace

void writeWholeFile(const fs::path& file, const Bytes& content, unsigned mode) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw cannotWrite(file, errno);
    ::fchmod(fd, mode);
    int error = writeAll(fd, content);
    if (!error && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && !error) error = errno;
    if (error) throw cannotWrite(file, error);
}

ServerKeys ServerKeys::generate() { return ServerKeys(generateRsaKey()); }

ServerKeys ServerKeys::load(const fs::path& file) { return fromPem(readWholeFile(file)); }

ServerKeys ServerKeys::loadOrCreate(const fs::path& file) {
    removeDeadTemporaries(file);
    if (fs::exists(file)) return load(file);
    // A link, unlike a rename, never replaces a key that got there first.
    ServerKeys keys = generate();
    const KeyTemporary temporary(file);
    temporary.write(privateKeyPem(keys.key_));
    return temporary.link() ? keys : load(file);
}

ServerKeys ServerKeys::fromPem(const Bytes& privatePem) { return ServerKeys(parsePrivateKey(privatePem)); }

void ServerKeys::save(const fs::path& file) const { writeWholeFile(file, privateKeyPem(key_), 0600); }

void ServerKeys::writeAllowFile(const fs::path& dir, const std::string& name) const {
    fs::create_directories(dir);
    writeWholeFile(dir / name, publicPem());
}

}  // namespace peer
