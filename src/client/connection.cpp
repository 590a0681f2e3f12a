#include "connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "exchange.hpp"
#include "errors.hpp"
#include "interrupt.hpp"
#include "tls_session.hpp"

namespace vesk {

Connection::Connection(ContextPtr context, TlsSession tls, int send_timeout_ms) noexcept
    : context_(std::move(context)), tls_(std::move(tls)), send_timeout_ms_(send_timeout_ms) {}

Connection::~Connection() {
    if (tls_ && context_ && context_->err == 0 && context_->fd >= 0) tls_close_notify(tls_.get());
}

void Connection::abandon() noexcept {
    tls_.reset();  // freeing a session sends nothing
    redisContext& context = *context_;
    if (context.fd >= 0) ::close(context.fd);
    context.fd = -1;  // redisFree then closes nothing
    context.err = REDIS_ERR_IO;
    std::snprintf(context.errstr, sizeof(context.errstr), "%s", "Connection inherited from the parent process");
}

timeval split_timeout(int timeout_ms) noexcept {
    timeval tv{};
    tv.tv_sec = static_cast<decltype(tv.tv_sec)>(timeout_ms / 1000);
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>((timeout_ms % 1000) * 1000);
    return tv;
}

namespace {

[[noreturn]] void fail_connection(const std::string& reason) {
    throw Error(ErrorKind::connection, true, "Redis Connection Failed: " + reason);
}

// A plain connection's replies are read straight from the socket, whose
// receive timeout is then one interrupt slice: a wait for a reply wakes up
// that often to check its deadline and the caller's interrupt check.
void limit_receive_waits(redisContext& context) {
    const timeval slice = split_timeout(static_cast<int>(interrupt_slice.count()));
    if (setsockopt(context.fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof(slice)) != 0) {
        fail_connection(std::strerror(errno));
    }
}

ConnectionPtr connect(const ConnectionSettings& settings) {
    // Set before the connect: the handshake gets what the connect left.
    const Deadline connect_deadline = Deadline::after_ms(settings.connect_timeout_ms);
    const timeval timeout = split_timeout(settings.connect_timeout_ms);
    ContextPtr context(settings.unix_socket_path.empty()
                           ? redisConnectWithTimeout(settings.host.c_str(), settings.port, timeout)
                           : redisConnectUnixWithTimeout(settings.unix_socket_path.c_str(), timeout));
    if (!context) fail_connection("Allocation failure");
    if (context->err != 0) fail_connection(context->errstr);
    if (settings.tls) {
        // The session's socket is non-blocking; every wait on it is a poll.
        TlsSession session = settings.tls->handshake(context->fd, settings.host, connect_deadline);
        return std::make_unique<Connection>(std::move(context), std::move(session), settings.reply_timeout_ms);
    }
    // hiredis bounds only the connect itself; the socket's own timeouts also
    // bound a send to a server that stopped reading.
    if (settings.reply_timeout_ms > 0 &&
        redisSetTimeout(context.get(), split_timeout(settings.reply_timeout_ms)) != REDIS_OK) {
        fail_connection(context->errstr);
    }
    limit_receive_waits(*context);
    return std::make_unique<Connection>(std::move(context), TlsSession{}, settings.reply_timeout_ms);
}

// One set-up command and its answer. A missing answer is a connection
// failure; an error answer is left for the caller to judge.
ReplyPtr set_up_command(Connection& connection, const std::vector<std::string_view>& words,
                        const ConnectionSettings& settings) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (std::string_view word : words) {
        argv.push_back(word.data());
        lengths.push_back(word.size());
    }
    Received received = exchange(connection, static_cast<int>(argv.size()), argv.data(), lengths.data(),
                                 Deadline::after_ms(settings.reply_timeout_ms));
    if (!received.reply) {
        const redisContext& context = connection.context();
        if (connection.certificate_refused()) {
            throw Error(ErrorKind::certificate, false,
                        "client certificate refused by the server: " + std::string(context.errstr));
        }
        if (received.timed_out) {
            throw Error(ErrorKind::timeout, true, "Redis Connection Failed: " + std::string(context.errstr));
        }
        fail_connection(context.errstr);
    }
    return std::move(received.reply);
}

std::string_view error_text(const redisReply& reply) { return std::string_view(reply.str, reply.len); }

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

[[noreturn]] void fail_set_up(std::string_view server_text) {
    // An unauthenticated connection's first command meets NOAUTH; a server
    // at its connection limit refuses everything with ERR: both name the
    // real cause, in the server's own words.
    if (starts_with(server_text, "NOAUTH") || starts_with(server_text, "WRONGPASS") ||
        starts_with(server_text, "NOPERM")) {
        throw Error(ErrorKind::authentication, false, "Redis authentication failed: " + std::string(server_text));
    }
    if (server_text.find("max number of clients") != std::string_view::npos) {
        fail_connection(std::string(server_text));
    }
    throw Error(ErrorKind::response, false, "Redis connection set-up failed: " + std::string(server_text));
}

void set_up(Connection& connection, const ConnectionSettings& settings) {
    for (const std::vector<std::string>& command : set_up_commands(settings)) {
        std::vector<std::string_view> words(command.begin(), command.end());
        const ReplyPtr reply = set_up_command(connection, words, settings);
        check_set_up_reply(command, *reply);
    }
}

}  // namespace

std::vector<std::vector<std::string>> set_up_commands(const ConnectionSettings& settings) {
    std::vector<std::vector<std::string>> commands;
    if (settings.password) {
        std::vector<std::string> auth{"AUTH"};
        if (!settings.username.empty()) auth.push_back(settings.username);
        auth.push_back(*settings.password);
        commands.push_back(std::move(auth));
    }
    if (settings.db != 0) commands.push_back({"SELECT", std::to_string(settings.db)});
    if (!settings.client_name.empty()) commands.push_back({"CLIENT", "SETNAME", settings.client_name});
    if (commands.empty() && settings.confirm_on_open) commands.push_back({"PING"});
    return commands;
}

void check_set_up_reply(const std::vector<std::string>& command, const redisReply& reply) {
    if (reply.type != REDIS_REPLY_ERROR) return;
    const std::string_view text = error_text(reply);
    // A wrong password is the server's WRONGPASS (or, before ACLs, "ERR
    // invalid password"): always an authentication failure.
    if (!command.empty() && command.front() == "AUTH" && starts_with(text, "ERR") &&
        text.find("max number of clients") == std::string_view::npos) {
        throw Error(ErrorKind::authentication, false, "Redis authentication failed: " + std::string(text));
    }
    fail_set_up(text);
}

ConnectionPtr open_connection(const ConnectionSettings& settings) {
    ConnectionPtr connection = connect(settings);
    set_up(*connection, settings);
    return connection;
}

bool needs_reopen(Connection& connection, bool check_socket) noexcept {
    const redisContext& context = connection.context();
    if (context.err != 0) return true;
    const bool unsent_bytes = context.obuf != nullptr && context.obuf[0] != '\0';
    const bool unread_bytes = context.reader != nullptr && context.reader->len > context.reader->pos;
    if (unsent_bytes || unread_bytes) return true;
    ssl_st* const session = connection.tls();
    const bool buffered = session != nullptr && tls_has_buffered(session);
    if (!check_socket && !buffered) return false;
    bool readable = buffered;
    if (!readable) {
        pollfd socket{};
        socket.fd = context.fd;
        socket.events = POLLIN;
        // Any event on an idle connection (data, end of file, hang-up,
        // error), or a failing poll, means something came.
        readable = poll(&socket, 1, 0) != 0;
    }
    if (!readable) return false;
    // A plain connection's server never speaks unasked; a TLS server may,
    // without data for the caller.
    return session == nullptr || !tls_settle_idle(session);
}

void mark_broken(redisContext& context, const char* reason) noexcept {
    if (context.err != 0) return;
    context.err = REDIS_ERR_IO;
    std::snprintf(context.errstr, sizeof(context.errstr), "%s", reason);
}

}  // namespace vesk
