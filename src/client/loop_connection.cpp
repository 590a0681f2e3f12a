/*
 * Drives one non-blocking socket to a Redis server: it collects the candidate addresses, tries
 * them in turn, runs the TLS handshake if there is one, then moves queued bytes out and received
 * bytes into the hiredis reader. The stage goes from connecting to open to failed and never leaves
 * failed. The constructor starts the connect and send_queued finishes it, so the owner has to call
 * send_queued even when it has nothing to send. Replies are parsed apart from reading, in
 * next_reply, which still works after a failure.
 */
#include "loop_connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "errors.hpp"
#include "tls_session.hpp"

namespace vesk {

namespace {

constexpr std::size_t read_chunk = 64 * 1024;
// Sent bytes are dropped from the front of the queue once they are this many.
constexpr std::size_t compact_after = 256 * 1024;

}  // namespace

// The connect deadline starts before start_connect runs, so the time spent resolving the host name
// counts against the connect timeout.
LoopConnection::LoopConnection(const ConnectionSettings& settings)
    : settings_(settings),
      connect_deadline_(Deadline::after_ms(settings.connect_timeout_ms)),
      reader_(redisReaderCreate()) {
    if (!reader_) throw std::bad_alloc();
    start_connect(settings);
}

LoopConnection::~LoopConnection() {
    // The session writes through the descriptor, so the notice goes out and the session is freed
    // before the socket is closed.
    if (tls_ && stage_ == Stage::open && fd_ >= 0) tls_close_notify(tls_.get());
    tls_.reset();
    if (fd_ >= 0) ::close(fd_);
}

void LoopConnection::start_connect(const ConnectionSettings& settings) {
    if (!settings.unix_socket_path.empty()) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The copy below includes the terminating null, so a path must be shorter than sun_path:
        // on Linux, where that has 108 bytes, 107 is the longest accepted.
        if (settings.unix_socket_path.size() >= sizeof(address.sun_path)) {
            fail("Unix socket path too long");
            return;
        }
        std::memcpy(address.sun_path, settings.unix_socket_path.c_str(), settings.unix_socket_path.size() + 1);
        const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
        addresses_.emplace_back(bytes, bytes + sizeof(address));
        families_.push_back(AF_UNIX);
    } else {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const std::string port = std::to_string(settings.port);
        const int status = ::getaddrinfo(settings.host.c_str(), port.c_str(), &hints, &found);
        if (status != 0) {
            fail(::gai_strerror(status));
            return;
        }
        for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(entry->ai_addr);
            addresses_.emplace_back(bytes, bytes + entry->ai_addrlen);
            families_.push_back(entry->ai_family);
        }
        ::freeaddrinfo(found);
    }
    try_next_address();
}

// Starts connecting to the next address; false once none is left (the
// failure recorded) or the connect finished and failed.
bool LoopConnection::try_next_address() {
    // Each failed attempt overwrites this, so the reason recorded at the end is that of the last
    // address tried.
    std::string cause = "Connection refused";
    while (next_address_ < addresses_.size()) {
        if (fd_ >= 0) ::close(fd_);
        const std::vector<unsigned char>& address = addresses_[next_address_];
        const int family = families_[next_address_];
        ++next_address_;
        fd_ = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            cause = std::strerror(errno);
            continue;
        }
        if (family != AF_UNIX) {
            const int on = 1;
            (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        }
        const int result = ::connect(fd_, reinterpret_cast<const sockaddr*>(address.data()),
                                     static_cast<socklen_t>(address.size()));
        if (result == 0) return finish_connect();
        // True means under way, not connected: the stage stays connecting until a later
        // send_queued calls finish_connect.
        if (errno == EINPROGRESS || errno == EAGAIN || errno == EINTR) return true;
        cause = std::strerror(errno);
    }
    fail(cause);
    return false;
}

// Takes the connect's result from SO_ERROR. On an error with addresses left it starts the next one
// and may return true with the stage still connecting, which is why send_queued looks at the stage
// again after this call.
bool LoopConnection::finish_connect() {
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) {
        if (next_address_ < addresses_.size()) return try_next_address();
        fail(std::strerror(error));
        return false;
    }
    if (settings_.tls) {
        // Blocks for the handshake, bounded by what the connect left.
        try {
            tls_ = settings_.tls->handshake(fd_, settings_.host, connect_deadline_);
        } catch (const Error& failure) {
            // Set by hand rather than through fail() so that the Error is kept whole: the engine
            // passes its kind and retryability on to the calls that were waiting.
            stage_ = Stage::failed;
            failure_ = failure.what();
            handshake_failure_ = failure;
            return false;
        } catch (const Interrupted&) {
            fail("TLS handshake interrupted");
            return false;
        }
        // The queue may grow, and move, between a write that must be retried and its retry.
        SSL_set_mode(tls_.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
    }
    stage_ = Stage::open;
    was_open_ = true;
    return true;
}

bool LoopConnection::wants_write() const noexcept {
    // A non-blocking connect reports its end by making the socket writable.
    if (stage_ == Stage::connecting) return true;
    if (stage_ != Stage::open) return false;
    return out_sent_ < out_.size() || tls_wants_write_;
}

bool LoopConnection::send_queued() {
    if (stage_ == Stage::connecting && !finish_connect()) return false;
    if (stage_ == Stage::connecting) return true;
    if (stage_ != Stage::open) return false;
    // A TLS read stopped because it had to write first; the socket is writable now, so it is
    // resumed. The flag is cleared beforehand because receive() may set it again.
    if (tls_wants_write_) {
        tls_wants_write_ = false;
        if (!receive()) return false;
    }
    while (out_sent_ < out_.size()) {
        const char* data = out_.data() + out_sent_;
        std::size_t left = out_.size() - out_sent_;
        if (tls_) {
            // A write to retry is retried with the same length (the bytes are the same).
            if (tls_retry_length_ != 0) left = tls_retry_length_;
            const TlsOutcome outcome = tls_write(tls_.get(), data, left);
            if (outcome.status == TlsStatus::done) {
                tls_retry_length_ = 0;
                out_sent_ += outcome.bytes;
                sent_total_ += outcome.bytes;
                continue;
            }
            if (outcome.status == TlsStatus::want_read || outcome.status == TlsStatus::want_write) {
                tls_retry_length_ = left;
                break;
            }
            if (outcome.certificate_refused) certificate_refused_ = true;
            fail(outcome.status == TlsStatus::closed ? "Server closed the connection" : outcome.reason);
            return false;
        }
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that could end the process.
        const ssize_t sent = ::send(fd_, data, left, MSG_NOSIGNAL);
        if (sent > 0) {
            out_sent_ += static_cast<std::size_t>(sent);
            sent_total_ += static_cast<std::uint64_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        fail(sent < 0 ? std::strerror(errno) : "Server closed the connection");
        return false;
    }
    // Erasing the front moves all the bytes behind it, so a partly sent queue is compacted only
    // after 256 KiB have gone. bytes_queued() is unchanged by it: the size and out_sent_ shrink by
    // the same amount.
    if (out_sent_ == out_.size()) {
        out_.clear();
        out_sent_ = 0;
    } else if (out_sent_ >= compact_after) {
        out_.erase(0, out_sent_);
        out_sent_ = 0;
    }
    return true;
}

bool LoopConnection::receive() {
    if (stage_ != Stage::open) return stage_ != Stage::failed;
    char buffer[read_chunk];
    for (;;) {
        // TLS is read until the session asks for more input: decrypted bytes may wait inside the
        // session, where the socket's readiness would not show them.
        if (tls_) {
            const TlsOutcome outcome = tls_read(tls_.get(), buffer, sizeof(buffer));
            if (outcome.status == TlsStatus::done) {
                if (redisReaderFeed(reader_.get(), buffer, outcome.bytes) != REDIS_OK) throw std::bad_alloc();
                continue;
            }
            if (outcome.status == TlsStatus::want_read) return true;
            if (outcome.status == TlsStatus::want_write) {
                tls_wants_write_ = true;
                return true;
            }
            if (outcome.certificate_refused) certificate_refused_ = true;
            fail(outcome.status == TlsStatus::closed ? "Server closed the connection" : outcome.reason);
            return false;
        }
        const ssize_t received = ::recv(fd_, buffer, sizeof(buffer), 0);
        if (received > 0) {
            if (redisReaderFeed(reader_.get(), buffer, static_cast<std::size_t>(received)) != REDIS_OK) {
                throw std::bad_alloc();
            }
            // A short read took everything there was: spare the call that would say so.
            if (static_cast<std::size_t>(received) < sizeof(buffer)) return true;
            continue;
        }
        if (received == 0) {
            fail("Server closed the connection");
            return false;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        fail(std::strerror(errno));
        return false;
    }
}

// The stage is not checked, so replies received before the server closed the connection can still
// be taken. After a parse error the reader is not asked again, and unreadable_ is set even if
// another failure was recorded first.
ReplyPtr LoopConnection::next_reply() {
    if (!unreadable_.empty()) return nullptr;
    void* raw = nullptr;
    if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK) {
        unreadable_ = reader_->errstr;
        fail(unreadable_);
        return nullptr;
    }
    return adopt_reply(raw);
}

void LoopConnection::fail(const std::string& reason, bool timed_out) {
    // The first failure wins: later ones are mostly its consequences and would hide the cause.
    if (stage_ == Stage::failed) return;
    stage_ = Stage::failed;
    failure_ = reason;
    timed_out_ = timed_out;
}

// The parent still uses the same connection, so not even a close_notify may go out. Setting fd_ to
// -1 keeps the destructor from closing a number that may have been reused by then.
void LoopConnection::abandon() noexcept {
    tls_.reset();  // freeing a session sends nothing
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    stage_ = Stage::failed;
}

}  // namespace vesk
