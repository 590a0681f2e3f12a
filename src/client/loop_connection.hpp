#pragma once

#include <hiredis/read.h>
#include <netdb.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connection.hpp"
#include "deadline.hpp"
#include "errors.hpp"
#include "reply.hpp"
#include "tls.hpp"

namespace vesk {

struct ReaderDeleter {
    void operator()(redisReader* reader) const noexcept { redisReaderFree(reader); }
};
using ReaderPtr = std::unique_ptr<redisReader, ReaderDeleter>;

// One connection driven by an event loop: a non-blocking socket, the bytes
// queued for it and the reply reader. Nothing here waits, except a TLS
// handshake, which runs once the socket is connected and is bounded by what
// is left of the connect timeout. The owner watches the socket (wants_read,
// wants_write) and calls on_readable / on_writable when it is ready.
//
// Once a failure is recorded (failed() true) the connection is done: the
// owner closes it and opens another. Not thread-safe: one loop's thread.
class LoopConnection {
public:
    // Starts connecting to the server of `settings` (TCP or a Unix socket).
    // Resolving a host name may block; the connect itself never does. A
    // connect that fails at once is recorded as the connection's failure.
    explicit LoopConnection(const ConnectionSettings& settings);
    // Closes the socket; a TLS session without a recorded failure sends its
    // close_notify if the socket takes it at once.
    ~LoopConnection();

    LoopConnection(const LoopConnection&) = delete;
    LoopConnection& operator=(const LoopConnection&) = delete;

    int fd() const noexcept { return fd_; }
    bool connected() const noexcept { return stage_ == Stage::open; }
    bool failed() const noexcept { return stage_ == Stage::failed; }
    // The recorded failure's reason, and whether it was a timeout or a reply
    // the reader could not parse (`unreadable`, the reader's reason).
    const std::string& failure() const noexcept { return failure_; }
    bool timed_out() const noexcept { return timed_out_; }
    const std::string& unreadable() const noexcept { return unreadable_; }
    // Set when the server refused this client's certificate.
    bool certificate_refused() const noexcept { return certificate_refused_; }
    // True once the connect (and TLS handshake) finished: a failure before
    // that means nothing queued was sent.
    bool was_open() const noexcept { return was_open_; }
    // The TLS handshake's own failure (certificate refusals are final), if
    // that is what failed.
    const std::optional<Error>& handshake_failure() const noexcept { return handshake_failure_; }
    // When the connect must have finished.
    const Deadline& connect_deadline() const noexcept { return connect_deadline_; }

    bool wants_read() const noexcept { return stage_ == Stage::open; }
    bool wants_write() const noexcept;

    // Queues encoded command bytes; nothing is sent yet.
    void queue(std::string_view bytes) { out_.append(bytes); }
    // Bytes ever queued, and ever sent: a command whose last byte's position
    // is at most bytes_sent() has left in full.
    std::uint64_t bytes_queued() const noexcept { return sent_total_ + (out_.size() - out_sent_); }
    std::uint64_t bytes_sent() const noexcept { return sent_total_; }

    // Sends what the socket takes now (finishing the connect first). False
    // when the connection failed.
    bool send_queued();
    // Reads everything the socket has into the reader. False when the
    // connection failed (the server closed it, say); replies read before
    // that can still be taken.
    bool receive();
    // The next complete reply, or null; a reply the reader cannot parse
    // records the failure (unreadable) and gives null.
    ReplyPtr next_reply();

    // Records `reason` as the failure (`timed_out` for a wait that ran out).
    void fail(const std::string& reason, bool timed_out = false);
    // For a connection inherited across fork(): closes this process's copy
    // of the socket, sending nothing, and records a failure.
    void abandon() noexcept;

private:
    enum class Stage { connecting, open, failed };

    void start_connect(const ConnectionSettings& settings);
    bool try_next_address();
    bool finish_connect();

    ConnectionSettings settings_;
    Stage stage_ = Stage::connecting;
    int fd_ = -1;
    std::vector<std::vector<unsigned char>> addresses_;  // sockaddr bytes still to try
    std::vector<int> families_;
    std::size_t next_address_ = 0;
    Deadline connect_deadline_;
    TlsSession tls_;
    ReaderPtr reader_;
    std::string out_;           // queued bytes; out_[out_sent_:] not sent yet
    std::size_t out_sent_ = 0;
    std::uint64_t sent_total_ = 0;
    std::string failure_;
    bool timed_out_ = false;
    std::string unreadable_;
    bool certificate_refused_ = false;
    bool tls_wants_write_ = false;  // a TLS read needs the socket writable
    std::size_t tls_retry_length_ = 0;  // a TLS write to retry, with this length
    bool was_open_ = false;
    std::optional<Error> handshake_failure_;
};

}  // namespace vesk
