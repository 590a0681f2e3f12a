#pragma once

#include <memory>
#include <string>

#include "deadline.hpp"

struct ssl_st;  // OpenSSL's SSL: one TLS session

namespace vesk {

// What a TLS connection trusts and presents.
struct TlsSettings {
    std::string ca_file;      // PEM bundle of trusted CAs; with ca_path empty too, the system's store
    std::string ca_path;      // directory of hashed CA certificates
    std::string cert_file;    // client certificate (PEM), for servers that ask for one
    std::string key_file;     // its private key (PEM)
    std::string server_name;  // name to send (SNI) and to verify; the host when empty
    bool verify = true;       // verify the server's chain and name
};

// True: every build opens TLS connections (OpenSSL over the connection's
// own socket). Kept for callers that ask.
bool tls_available() noexcept;
// Always empty.
const char* tls_unavailable_reason() noexcept;

// Frees a TLS session. Sends nothing: a close_notify is the owner's choice
// (see Connection), and a session inherited across fork() must never send.
struct TlsSessionDeleter {
    void operator()(ssl_st* session) const noexcept;
};
using TlsSession = std::unique_ptr<ssl_st, TlsSessionDeleter>;

// The shared TLS configuration of one client: TLS 1.2 at least, the trusted
// CAs and the client certificate, loaded once. Thread-safe after construction.
class TlsContext {
public:
    // Loads the files. Throws vesk::Error "TLS settings cannot be used:
    // <reason>" (not retryable) naming the file or the reason when they
    // cannot be used, a key that does not match its certificate included.
    explicit TlsContext(const TlsSettings& settings);
    ~TlsContext();

    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // Runs the TLS handshake over the connected socket `fd`, which it leaves
    // non-blocking, and returns the established session (the socket stays
    // the caller's). Sends SNI for a host name (not for an IP address) and,
    // with verification on, checks the server's chain and its name or
    // address against `host` (or server_name). Blocks until `deadline` at
    // most, in slices between which the calling thread's interrupt check
    // runs. Throws vesk::Error: "certificate verify failed: <reason>" when
    // the server's certificate is refused, "client certificate refused by
    // the server: <alert>" when the server refuses this client's (both kind
    // certificate, not retryable); "Redis Connection Failed: TLS handshake
    // timed out" (timeout) or "Redis Connection Failed: TLS handshake
    // failed: <reason>" (connection), both retryable; Interrupted when the
    // caller asks to stop.
    TlsSession handshake(int fd, const std::string& host, const Deadline& deadline) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vesk
