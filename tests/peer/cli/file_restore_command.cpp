// files-restore: the files of a local directory sent to the agent, item by
// item, while a thread of their own reads the agent's reports.
#include "peer/cli/command.h"
#include "peer/cli/progress.h"
#include "peer/cli/shown_text.h"
#include "peer/cli/signal_cleanup.h"
#include "peer/cli/standard_output.h"
#include "peer/codes.h"
#include "peer/errors.h"
#include "peer/file_restore_exchange.h"
#include "peer/reply.h"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <thread>

namespace kpeer {

namespace {

namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;

// One item of a file restore, from the local tree.
struct LocalItem {
    fs::path path;
    std::string relative;  // with backslashes
    bool directory = false;
    struct stat info = {};
    std::string failure;  // why it cannot be sent; empty when it can
};

// The items to send or to fail, and what is not sent: items kpeer refuses
// (they count as failed) and items that are neither files nor directories.
struct LocalTree {
    std::vector<LocalItem> items;
    std::size_t refused = 0;
    std::size_t skipped = 0;

    void take(LocalTree&& other) {
        for (LocalItem& item : other.items) items.push_back(std::move(item));
        refused += other.refused;
        skipped += other.skipped;
    }
};

// What lstat calls an item that is neither a file nor a directory.
std::string kindOf(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a fifo";
    if (S_ISSOCK(mode)) return "a socket";
    return "a device";
}

// The items under `dir`, which is under `root`. A directory that cannot be
// listed to its end is an item that fails, with nothing under it.
LocalTree listed(const fs::path& root, const fs::path& dir, boost::system::error_code& error) {
    LocalTree tree;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        LocalItem item;
        item.path = it->path();
        item.relative = item.path.lexically_relative(root).generic_string();
        if (::lstat(item.path.c_str(), &item.info) != 0) {
            const int reason = errno;
            item.failure = "cannot read " + item.path.string() + ": " + std::strerror(reason);
        } else if (!S_ISDIR(item.info.st_mode) && !S_ISREG(item.info.st_mode)) {
            std::cerr << "kpeer: skipping " << shownText(item.path.string()) << " (" << kindOf(item.info.st_mode)
                      << ")\n";
            ++tree.skipped;
            continue;
        }
        item.directory = item.failure.empty() && S_ISDIR(item.info.st_mode);
        LocalTree below;
        if (item.directory) {
            boost::system::error_code belowError;
            below = listed(root, item.path, belowError);
            if (belowError) {
                item.failure = "cannot list " + item.path.string() + ": " + belowError.message();
                below.items.clear();
            }
        }
        // The agent reads a backslash as a separator: the name would become folders.
        if (item.relative.find('\\') != std::string::npos) {
            std::cerr << "kpeer: refusing " << shownText(item.path.string())
                      << ": a backslash in a name would separate folders on the agent's machine\n";
            ++tree.refused;
        } else {
            std::replace(item.relative.begin(), item.relative.end(), '/', '\\');
            tree.items.push_back(std::move(item));
        }
        tree.take(std::move(below));
    }
    return tree;
}

LocalTree localTree(const fs::path& root) {
    if (!fs::is_directory(root)) throw peer::Error(root.string() + " is not a directory");
    boost::system::error_code error;
    LocalTree tree = listed(root, root, error);
    if (error) throw peer::Error("cannot list " + root.string() + ": " + error.message());
    // Parents before their children.
    std::sort(tree.items.begin(), tree.items.end(),
              [](const LocalItem& x, const LocalItem& y) { return x.relative < y.relative; });
    return tree;
}

// The output line of an item that failed.
std::string failedLine(const LocalItem& item, const std::string& reason) {
    return "failed " + shownText(item.relative) + ": " + shownText(reason);
}

// The agent's reports of one file restore, read as they come until
// PROT_FILE_RESTORE_DONE. The agent answers an item before it reads the
// item's end and reports at most 50 failures, so the items go out without
// waiting for any report; this thread keeps the agent's sends from filling
// the connection meanwhile. Item N (from 1) is counter N. The reading
// fails when neither side has moved for the time-out; a failure shuts the
// connection down, so that a send waiting for the agent ends too. Each
// report's line goes to `lines`, and counts in `settled`.
class ReportReader {
public:
    ReportReader(peer::Connection& connection, const std::vector<LocalItem>& items, OutputLines& lines,
                 std::atomic<uint64_t>& settled, std::chrono::seconds timeout)
        : connection_(connection),
          items_(items),
          lines_(lines),
          settled_(settled),
          outcomes_(items.size()),
          timeout_(timeout) {
        thread_ = std::thread([this] { run(); });
    }
    ~ReportReader() {
        if (!thread_.joinable()) return;
        connection_.shutdown();
        thread_.join();
    }
    ReportReader(const ReportReader&) = delete;
    ReportReader& operator=(const ReportReader&) = delete;

    // Waits for PROT_FILE_RESTORE_DONE; raises what ended the reading
    // before it.
    void wait() {
        thread_.join();
        if (error_) std::rethrow_exception(error_);
    }

    // After wait(): each item's report, none where the agent sent none.
    const std::vector<std::optional<peer::FileOutcome>>& outcomes() const { return outcomes_; }

private:
    void run() {
        try {
            Clock::time_point moved = Clock::now();
            std::size_t queued = connection_.unacknowledged();
            for (;;) {
                while (!connection_.readable(std::chrono::milliseconds(200))) {
                    // Bytes handed to the system earlier still going out count too.
                    if (const std::size_t now = connection_.unacknowledged(); now != queued) {
                        queued = now;
                        moved = Clock::now();
                    }
                    if (Clock::now() - std::max(connection_.lastSent(), moved) > timeout_)
                        throw peer::TimeoutError("no report from the agent within " +
                                                 std::to_string(timeout_.count()) + " s");
                }
                moved = Clock::now();
                const uint32_t code = connection_.readCode();
                if (code == peer::PROT_FILE_RESTORE_DONE) return;
                take(peer::readFileOutcome(connection_, code));
            }
        } catch (...) {
            error_ = std::current_exception();
            connection_.shutdown();
        }
    }

    void take(peer::FileOutcome outcome) {
        if (outcome.counter < 1 || outcome.counter > items_.size())
            throw peer::ProtocolError("the agent reported on item " + std::to_string(outcome.counter) + " of " +
                                      std::to_string(items_.size()));
        if (outcomes_[outcome.counter - 1])
            throw peer::ProtocolError("the agent reported twice on item " + std::to_string(outcome.counter));
        const LocalItem& item = items_[outcome.counter - 1];
        lines_.write(outcome.restored ? "restored " + shownText(item.relative) : failedLine(item, outcome.reason));
        ++settled_;
        outcomes_[outcome.counter - 1] = std::move(outcome);
    }

    peer::Connection& connection_;
    const std::vector<LocalItem>& items_;
    OutputLines& lines_;
    std::atomic<uint64_t>& settled_;
    std::vector<std::optional<peer::FileOutcome>> outcomes_;
    const std::chrono::seconds timeout_;
    std::exception_ptr error_;
    std::thread thread_;
};

// A local file opened for sending; its size is the descriptor's.
class LocalFile {
public:
    explicit LocalFile(const fs::path& path) : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct stat info;
        if (fd_ < 0 || ::fstat(fd_, &info) != 0) fail();
        size_ = static_cast<uint64_t>(info.st_size);
    }
    ~LocalFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    LocalFile(const LocalFile&) = delete;
    LocalFile& operator=(const LocalFile&) = delete;

    uint64_t size() const { return size_; }

    // Exactly `count` bytes; a file that ends early raises.
    std::string read(std::size_t count) {
        std::string bytes(count, '\0');
        for (std::size_t got = 0; got < count;) {
            const ssize_t n = ::read(fd_, &bytes[got], count - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail();
            if (n == 0) throw peer::Error("cannot read " + path_.string() + ": it shrank while being sent");
            got += static_cast<std::size_t>(n);
        }
        return bytes;
    }

private:
    [[noreturn]] void fail() const {
        throw peer::Error("cannot read " + path_.string() + ": " + std::strerror(errno));
    }

    fs::path path_;
    int fd_;
    uint64_t size_ = 0;
};

// Sends one item: its entry, its data and its end. An item the walk failed,
// or a file that cannot be opened or read before its entry goes out, fails
// by itself: false, with the reason in `failure`. Once the entry is out, nothing short of the
// whole file may follow: a failure then raises.
bool sendItem(peer::Connection& c, const LocalItem& item, uint64_t counter, std::string& failure) {
    constexpr std::size_t kChunk = 1 << 20;
    if (!item.failure.empty()) {
        failure = item.failure;
        return false;
    }
    std::optional<LocalFile> file;
    std::string first;
    try {
        if (!item.directory) {
            file.emplace(item.path);
            first = file->read(static_cast<std::size_t>(std::min<uint64_t>(file->size(), kChunk)));
        }
    } catch (const peer::Error& e) {
        failure = e.what();
        return false;
    }
    const uint64_t size = file ? file->size() : 0;
    peer::FileTimes times{static_cast<uint64_t>(item.info.st_atime), static_cast<uint64_t>(item.info.st_mtime),
                          static_cast<uint64_t>(item.info.st_mtime)};
    const auto record = peer::fileAttributes(item.relative, size, item.directory, times, "posix");
    peer::sendFileEntry(c, record.bytes(), counter);
    if (file) {
        // A file that takes a while shows how far it is.
        ProgressLine progress;
        const auto megabytes = [](uint64_t bytes) { return fixed(static_cast<double>(bytes) / 1e6, 1); };
        uint64_t left = size;
        for (std::string chunk = std::move(first); left > 0;) {
            peer::sendFileChunk(c, counter, chunk);
            left -= chunk.size();
            if (progress.due())
                progress.draw("files-restore: " + shownText(item.relative) + ": " + megabytes(size - left) + "/" +
                              megabytes(size) + " MB");
            if (left > 0) chunk = file->read(static_cast<std::size_t>(std::min<uint64_t>(left, kChunk)));
        }
    }
    peer::sendFileEnd(c);
    return true;
}

int runFilesRestore(const Invocation& in) {
    const LocalTree tree = localTree(in.args.positional()[0]);
    const auto& items = tree.items;
    peer::FileRestoreFields fields;
    fields.destPath = in.args.positional()[1];
    AgentSession agent(in.global);
    // The items with their outcome known: the refused ones, then each
    // item's line as it is written.
    std::atomic<uint64_t> settled{tree.refused};
    const SignalCleanup interrupted({}, {"kpeer: files-restore interrupted after ", settled,
                                         " of " + std::to_string(items.size() + tree.refused) + " items\n"});
    agent.session().send(peer::fileRestorePayload(fields));
    if (const uint32_t accepted = peer::readReplyCode(agent.session()); accepted != peer::PROT_REQUEST_ACCEPTED)
        throw peer::UnexpectedCode(peer::PROT_REQUEST_ACCEPTED, accepted);
    peer::Connection& c = agent.connection();
    c.sendCode(peer::PROT_FILE_LIST_BEGIN);
    // The lines of both threads: the reports' and the items not sent.
    OutputLines lines;
    ReportReader reports(c, items, lines, settled, std::chrono::seconds(in.global.timeoutSeconds));
    // A failed connection still ends with the summary, then its error.
    std::exception_ptr failure;
    bool closed = false;
    std::vector<bool> notSent(items.size());
    try {
        for (std::size_t i = 0; i < items.size(); ++i) {
            std::string reason;
            if (sendItem(c, items[i], i + 1, reason)) continue;
            lines.write(failedLine(items[i], reason));
            ++settled;
            notSent[i] = true;
        }
        c.sendCode(peer::PROT_FILE_LIST_END);
    } catch (const peer::ConnectionClosed&) {
        // What ended the reading tells why.
        failure = std::current_exception();
        closed = true;
    } catch (...) {
        failure = std::current_exception();
        c.shutdown();
    }
    try {
        reports.wait();
        if (!failure) agent.finish();
    } catch (...) {
        if (!failure || closed) failure = std::current_exception();
    }
    std::size_t restored = 0, unreported = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (notSent[i]) continue;
        const auto& outcome = reports.outcomes()[i];
        if (!outcome) lines.write(failedLine(items[i], "the agent sent no report"));
        restored += outcome && outcome->restored;
        unreported += !outcome;
    }
    const std::size_t failed = items.size() - restored + tree.refused;
    lines.write("files-restore: " + std::to_string(restored) + " restored, " + std::to_string(failed) + " failed, " +
                (unreported ? std::to_string(unreported) + " of them not reported by the agent, " : "") +
                std::to_string(tree.skipped) + " skipped");
    if (failure) std::rethrow_exception(failure);
    return failed ? 1 : 0;
}

}  // namespace

Command filesRestoreCommand() {
    return {"files-restore", "SOURCE_DIR DEST_PATH", "restore the files of a local directory onto the agent's machine",
            "Every file and directory under SOURCE_DIR is recreated under DEST_PATH, a path on the agent's\n"
            "machine such as 'C:\\restored' (quote it for the shell). Each item succeeds or fails by itself.\n"
            "Links, fifos and devices are skipped; a name that holds a backslash is refused and counts as failed.\n"
            "A file that cannot be read, or a directory that cannot be listed (nothing under it is sent),\n"
            "fails by itself; a file that shrinks while it is sent ends the restore.\n"
            "An item the agent sent no report on (it reports at most 50 failures) counts as failed.\n"
            "Every item has one line, \"restored NAME\" or \"failed NAME: REASON\". In names, paths and\n"
            "reasons, a byte below 0x20, 0x7F, '%' and the UTF-8 forms of U+0080 to U+009F, U+2028 and\n"
            "U+2029 are written as %HH (two upper-case hex digits of the byte); every other byte is itself.\n",
            {}, 2, 2, runFilesRestore};
}

}  // namespace kpeer
