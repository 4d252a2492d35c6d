/*
 * Turns the global options into connection settings and opens an authenticated session with the
 * agent, turning handshake failures into messages for the operator. The constructor loads or
 * creates the server key, connects and authenticates. showRecords() writes the agent's log records
 * to standard error and keeps the agent's first error in file-wide state, which agentReason()
 * reports once a session has ended on an error. finish() ends the session and checks that the
 * agent closes. commands() gathers every command group once.
 */
#include "peer/cli/command.h"

#include "peer/cli/agent_text.h"
#include "peer/codes.h"
#include "peer/errors.h"
#include "peer/handshake.h"
#include "peer/server_keys.h"

#include <boost/filesystem/operations.hpp>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <utility>

namespace kpeer {

const std::vector<OptionSpec>& GlobalOptions::specs() {
    static const std::vector<OptionSpec> specs = {
        {"--host", "ADDR", "the agent's address (default 127.0.0.1)"},
        {"--port", "N", "the agent's port (default 1167; 1159 for status)"},
        {"--key", "FILE", "the server's private key, created when missing (default ~/.kpeer/server.pem)"},
        {"--timeout", "SECONDS", "longest wait for the agent (default 30)"},
        {"--protocol", "VERSION", "the protocol version announced (default 0x00010020)"},
        {"--verbose", "", "show the agent's INFO log records too"},
        {"--help", "", "show the help and exit"},
    };
    return specs;
}

GlobalOptions GlobalOptions::from(const Arguments& args) {
    GlobalOptions o;
    o.host = args.value("--host", o.host);
    // -1 marks the port as not given, so each command can pick its own default; AgentSession falls
    // back to kAgentPort.
    o.port = static_cast<int>(args.number("--port", 1, 65535, -1));
    o.keyFile = args.value("--key");
    // "--key=" leaves the option present but empty, which would otherwise quietly fall back to the
    // default file.
    if (args.has("--key") && o.keyFile.empty()) throw UsageError("--key needs a file name");
    o.timeoutSeconds = args.number("--timeout", 1, 86400, o.timeoutSeconds);
    o.protocol = peer::kProtocolVersion;
    if (args.has("--protocol")) {
        try {
            o.protocol = peer::parseCode(args.value("--protocol"));
        } catch (const std::exception&) {
            throw UsageError("bad value for --protocol: '" + args.value("--protocol") + "'");
        }
    }
    o.verbose = args.has("--verbose");
    return o;
}

std::string keyFileOf(const GlobalOptions& options) {
    if (!options.keyFile.empty()) return options.keyFile;
    const char* home = std::getenv("HOME");
    std::string dir;
    // HOME is used when it is set and non-empty; otherwise the password database entry of the
    // current user supplies the directory.
    if (home && *home) dir = home;
    else if (const passwd* pw = ::getpwuid(::getuid())) dir = pw->pw_dir;
    if (dir.empty()) throw UsageError("no home directory: give the key file with --key");
    dir += "/.kpeer";
    try {
        boost::filesystem::create_directories(dir);
        // The directory that holds the private key gets owner-only access (0700), also when it
        // already existed.
        boost::filesystem::permissions(dir, boost::filesystem::owner_all);
    } catch (const boost::filesystem::filesystem_error& e) {
        throw peer::Error("cannot make the key directory " + dir + ": " + e.code().message() +
                          " (--key FILE names a key file elsewhere)");
    }
    return dir + "/server.pem";
}

peer::ServerKeys serverKeysOf(const GlobalOptions& options) {
    const std::string file = keyFileOf(options);
    try {
        return peer::ServerKeys::loadOrCreate(file);
    } catch (const peer::CryptoError&) {
        throw peer::Error("the key file " + file + " holds no RSA private key in PEM form");
    }
}

AgentSession::AgentSession(const GlobalOptions& options, std::string device)
    : verbose_(options.verbose), device_(std::move(device)) {
    const peer::ServerKeys keys = serverKeysOf(options);
    const uint16_t port = static_cast<uint16_t>(options.port < 0 ? kAgentPort : options.port);
    client_ = std::make_unique<peer::Client>(port, keys, options.host, std::chrono::seconds(options.timeoutSeconds));
    peer::HandshakeOptions handshake;
    handshake.version = options.protocol;
    try {
        const peer::HandshakeOutcome outcome = client_->authenticate(handshake);
        if (outcome == peer::HandshakeOutcome::Rejected)
            throw AgentFailure("the agent refused this server's key; allow it first (kpeer pubkey prints it)");
        if (outcome != peer::HandshakeOutcome::SessionUp)
            throw AgentFailure("the handshake ended with " + peer::outcomeName(outcome));
    } catch (const peer::UnexpectedCode& e) {
        // This runs first because it fills the agent's reason, which the check below reads. A
        // constructor that throws gets no destructor call, so these records would otherwise never
        // be shown.
        showRecords();
        // Before it has taken this server's key, the agent says nothing of why.
        if (e.received() == peer::PROT_ERROR && agentReason().empty())
            throw AgentFailure("the agent ended the handshake on an error of its own before it took this server's "
                               "key; the agent's log (kestrad.log) says why");
        // Other unexpected codes are rethrown unchanged; a throw from this handler does not reach
        // the catch (...) below, so the records were shown above.
        if (e.received() != peer::PROT_STATUS) throw;
        throw AgentFailure("port " + std::to_string(port) +
                           " is the agent's status port ('kpeer status' reads it); the agent takes requests on "
                           "its LocalPort, 1167 unless configured otherwise");
    } catch (...) {
        // What the agent logged before it refused tells why.
        showRecords();
        throw;
    }
}

AgentSession::~AgentSession() { showRecords(); }

namespace {

// This state is shared by every AgentSession of the process, so the first error of the run stays
// the reason across sessions.
std::string firstAgentError;
bool agentEndedOnError = false;

}  // namespace

void AgentSession::showRecords() {
    if (!client_) return;
    static const std::string closing = "Closing connection: ";
    for (const auto& r : client_->connection().takeRecords()) {
        // An ERROR record whose text begins with "Closing connection: " ended the connection; that
        // prefix is cut off before the text becomes the reason.
        const bool ending = r.code == peer::PROT_LOG_ERROR && r.text.rfind(closing, 0) == 0;
        // The first error is the reason; when it ended the connection, it
        // is shown once, as kpeer's own error line.
        const bool reason = r.code == peer::PROT_LOG_ERROR && firstAgentError.empty();
        if (reason) firstAgentError = operatorReason(ending ? r.text.substr(closing.size()) : r.text, device_);
        agentEndedOnError |= ending;
        // With --verbose, every record is shown with its location. Otherwise INFO records are
        // dropped, and so is the first error when it ended the connection, since agentReason()
        // carries it to kpeer's own error line.
        if (verbose_) std::cerr << "agent " << r.level() << ": " << r.text << "\n";
        else if (r.code != peer::PROT_LOG_INFO && !(reason && ending))
            std::cerr << "agent " << r.level() << ": " << withoutLocation(r.text) << "\n";
    }
}

const std::string& AgentSession::agentReason() {
    static const std::string none;
    // A record that ended any connection makes the first error visible, even when that error came
    // from an earlier record.
    return agentEndedOnError ? firstAgentError : none;
}

void AgentSession::finish() {
    try {
        // A connection the agent has already closed is not an error here; expectClosed() still
        // runs, and then the last records are shown.
        session().finish();
    } catch (const peer::ConnectionClosed&) {
        // The agent has already hung up; what it sent before tells why.
    }
    connection().expectClosed();
    showRecords();
}

void AgentSession::finishRefusing(const std::string& reason) {
    finish();
    throw peer::Error(reason);
}

const std::vector<Command>& commands() {
    // Built once, on the first call, by concatenating the transfer, request and local groups in
    // that order.
    static const std::vector<Command> all = [] {
        std::vector<Command> out;
        for (auto group : {transferCommands, requestCommands, localCommands})
            for (auto& c : group()) out.push_back(std::move(c));
        return out;
    }();
    return all;
}

}  // namespace kpeer
