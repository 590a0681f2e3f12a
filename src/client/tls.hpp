#pragma once

#include <hiredis/hiredis.h>

#include <memory>
#include <string>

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

// True when this build can open TLS connections.
bool tls_available() noexcept;
// Why it cannot; empty when it can.
const char* tls_unavailable_reason() noexcept;

// The shared TLS configuration of one client: trusted CAs and the client
// certificate, loaded once. Thread-safe after construction.
class TlsContext {
public:
    // Loads the files. Throws vesk::Error (not retryable) naming the file or
    // the reason when they cannot be used, or when TLS is not available.
    explicit TlsContext(const TlsSettings& settings);
    ~TlsContext();

    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // Runs the TLS handshake on a freshly connected blocking context,
    // checking the server's certificate for `host` (or server_name). Blocks,
    // bounded by the context's socket timeouts. Throws vesk::Error
    // "Redis Connection Failed: TLS handshake failed: <reason>" (retryable).
    void start(redisContext& context, const std::string& host) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vesk
