// One kpeer command: its name, help, options and body; and the connection
// to the agent that most commands open.
#pragma once

#include "peer/cli/arguments.h"
#include "peer/client.h"
#include "peer/server_keys.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kpeer {

// The options every command takes.
struct GlobalOptions {
    std::string host = "127.0.0.1";
    int port = -1;  // the command's default when not given
    std::string keyFile;
    long timeoutSeconds = 30;
    uint32_t protocol = 0;
    bool verbose = false;

    static const std::vector<OptionSpec>& specs();
    static GlobalOptions from(const Arguments& args);
};

struct Invocation {
    GlobalOptions global;
    Arguments args;
};

struct Command {
    std::string name;
    std::string synopsis;  // the arguments after the name
    std::string summary;   // one line for the command list
    std::string details;   // more help text, may be empty
    std::vector<OptionSpec> options;
    std::size_t minArgs = 0;
    std::size_t maxArgs = 0;
    std::function<int(const Invocation&)> run;
};

// Every command, in the order of the help text.
const std::vector<Command>& commands();

// The agent answered, but not as asked (refused the server, failed the
// request): exit status 1.
class AgentFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An authenticated connection to the agent. The agent's log records are
// shown on standard error (INFO ones with --verbose only), without their
// source locations but with --verbose; the first ERROR one is the agent's
// reason, not shown when it ended the connection ("Closing connection:
// ...") but with --verbose, since kpeer's own error line then tells it.
class AgentSession {
public:
    static constexpr int kAgentPort = 1167;

    // `device` is the device the requests name, for the agent's reason.
    explicit AgentSession(const GlobalOptions& options, std::string device = "");
    ~AgentSession();
    AgentSession(const AgentSession&) = delete;
    AgentSession& operator=(const AgentSession&) = delete;

    peer::Session& session() { return client_->session(); }
    peer::Connection& connection() { return client_->connection(); }
    peer::Client& client() { return *client_; }
    // PROT_FINISHED; the agent must then close the connection.
    void finish();
    // For what kpeer refuses between requests: finishes the session, then
    // raises `reason`.
    [[noreturn]] void finishRefusing(const std::string& reason);
    void showRecords();
    // Once the agent has ended a session of this run on an error, its first
    // error, in the operator's words; else empty.
    static const std::string& agentReason();

private:
    bool verbose_;
    std::string device_;
    std::unique_ptr<peer::Client> client_;
};

// The server key file: --key, or ~/.kpeer/server.pem.
std::string keyFileOf(const GlobalOptions& options);
// The server's keys from that file, created when missing; a file that holds
// no key is named.
peer::ServerKeys serverKeysOf(const GlobalOptions& options);

// Commands by group, defined in their own files.
std::vector<Command> transferCommands();  // backup, restore, verify
std::vector<Command> requestCommands();   // list, partitions, files, keys, allow, echo, info
Command filesRestoreCommand();            // files-restore, listed among requestCommands
std::vector<Command> localCommands();     // pubkey, status, handshake

}  // namespace kpeer
