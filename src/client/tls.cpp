/*
 * Sets up an OpenSSL client context from the TLS settings and runs handshakes with it over sockets
 * that are already connected. The constructor loads the CA certificates and the client
 * certificate, and throws when one cannot be used. A handshake makes the socket non-blocking, sets
 * the name to send and check, then alternates SSL_connect with waits on the socket until it
 * succeeds, fails, runs out of time or is interrupted. OpenSSL keeps its errors in a queue per
 * thread, so the queue is cleared before work whose failure will be reported from it.
 */
#include "tls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "errors.hpp"
#include "socket_wait.hpp"
#include "tls_session.hpp"

namespace vesk {

namespace {

// Where distributions keep their CA bundle. OpenSSL's compiled-in default
// is the build machine's layout, which a statically linked copy carries to
// every system; these cover the others (as Go's crypto/x509 does).
constexpr const char* system_ca_bundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL 7 and rebuilds
    "/etc/ssl/cert.pem",                                  // Alpine
};

// The system's trusted CAs: SSL_CERT_FILE / SSL_CERT_DIR when set, else
// OpenSSL's default locations plus the first distribution bundle found.
// Returns 1 like the OpenSSL calls it wraps.
int load_system_store(SSL_CTX* context) {
    if (SSL_CTX_set_default_verify_paths(context) != 1) return 0;
    // OpenSSL's default paths already honour these variables. Returning here keeps the bundles
    // below from widening the store the user chose; a variable set to an empty value counts as
    // set.
    if (std::getenv("SSL_CERT_FILE") != nullptr || std::getenv("SSL_CERT_DIR") != nullptr) return 1;
    for (const char* bundle : system_ca_bundles) {
        // Only the first readable bundle is loaded. One that can be read but not parsed fails the
        // whole store, and finding none is no failure.
        if (::access(bundle, R_OK) == 0) {
            if (SSL_CTX_load_verify_locations(context, bundle, nullptr) != 1) return 0;
            break;
        }
    }
    return 1;
}

[[noreturn]] void fail_settings(const std::string& reason) {
    throw Error(ErrorKind::connection, false, "TLS settings cannot be used: " + reason);
}

[[noreturn]] void fail_handshake(const std::string& reason) {
    throw Error(ErrorKind::connection, true, "Redis Connection Failed: TLS handshake failed: " + reason);
}

// The reason of the OpenSSL failure on this thread: its first error, the
// cause (a file's "No such file or directory" before OpenSSL's "system
// lib"). Never key material: OpenSSL's reasons name what failed, not what
// was read.
std::string openssl_reason() {
    // Takes the oldest error and then drops the whole queue, so a second call for the same failure
    // would find nothing.
    const unsigned long code = ERR_peek_error();
    ERR_clear_error();
    if (code == 0) return "unknown reason";
    // For system errors OpenSSL stores the errno value as the reason, which strerror can put into
    // words.
    if (ERR_GET_LIB(code) == ERR_LIB_SYS) return std::strerror(ERR_GET_REASON(code));
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) return reason;
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

// Decides whether a name is sent to the server and how the certificate is matched. It takes bare
// IPv4 and IPv6 text; an IPv6 address in square brackets counts as a host name.
bool is_ip_address(const std::string& host) {
    unsigned char address[16];
    return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

struct SslCtxDeleter {
    void operator()(SSL_CTX* context) const noexcept { SSL_CTX_free(context); }
};

// On a blocking socket SSL_connect would wait inside its own reads, where neither the deadline nor
// an interrupt could end it. The other flags are kept.
void make_non_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) fail_handshake(std::strerror(errno));
}

// The failure of a handshake that ended with `outcome`.
Error handshake_failure(SSL* session, const TlsOutcome& outcome, bool verified_peer) {
    // Without verification the chain is still checked, but its verdict ends nothing.
    const long verified = verified_peer ? SSL_get_verify_result(session) : X509_V_OK;
    // Asked first because a rejected chain also ends the handshake with a general error, and the
    // verification result says precisely what was wrong.
    if (verified != X509_V_OK) {
        return Error(ErrorKind::certificate, false,
                     std::string("certificate verify failed: ") + X509_verify_cert_error_string(verified));
    }
    if (outcome.certificate_refused) {
        return Error(ErrorKind::certificate, false, "client certificate refused by the server: " + outcome.reason);
    }
    const std::string reason = outcome.status == TlsStatus::closed ? "the server closed the connection" : outcome.reason;
    return Error(ErrorKind::connection, true, "Redis Connection Failed: TLS handshake failed: " + reason);
}

}  // namespace

void TlsSessionDeleter::operator()(ssl_st* session) const noexcept { SSL_free(session); }

struct TlsContext::Impl {
    std::unique_ptr<SSL_CTX, SslCtxDeleter> context;
    // Empty means that each handshake uses the host it is given.
    std::string server_name;
    bool verify = true;
};

bool tls_available() noexcept { return true; }
const char* tls_unavailable_reason() noexcept { return ""; }

// A throw from here on still frees the context, which impl_ already owns.
TlsContext::TlsContext(const TlsSettings& settings) : impl_(std::make_unique<Impl>()) {
    ERR_clear_error();
    impl_->context.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX* context = impl_->context.get();
    if (context == nullptr) fail_settings(openssl_reason());
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) fail_settings(openssl_reason());
    // Whole records per read: fewer system calls; tls_has_buffered tells
    // what was read ahead.
    SSL_CTX_set_read_ahead(context, 1);
    impl_->server_name = settings.server_name;
    impl_->verify = settings.verify;
    if (settings.verify) {
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        // A CA file or directory from the settings replaces the system's store and is not added to
        // it.
        const bool own_store = !settings.ca_file.empty() || !settings.ca_path.empty();
        const int loaded = own_store
                               ? SSL_CTX_load_verify_locations(context,
                                                               settings.ca_file.empty() ? nullptr : settings.ca_file.c_str(),
                                                               settings.ca_path.empty() ? nullptr : settings.ca_path.c_str())
                               : load_system_store(context);
        if (loaded != 1) {
            const std::string where = own_store ? settings.ca_file.empty() ? settings.ca_path : settings.ca_file
                                                : "the system's store";
            fail_settings("CA certificates (" + where + "): " + openssl_reason());
        }
    } else {
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    }
    // True when exactly one of the two is given; with neither, no client certificate is set up.
    if (settings.cert_file.empty() != settings.key_file.empty()) {
        fail_settings("a client certificate needs both its certificate and its key file");
    }
    if (!settings.cert_file.empty()) {
        if (SSL_CTX_use_certificate_chain_file(context, settings.cert_file.c_str()) != 1) {
            fail_settings("client certificate " + settings.cert_file + ": " + openssl_reason());
        }
        const std::string mismatch = "client key " + settings.key_file + " does not match the certificate " +
                                     settings.cert_file;
        // The certificate has to be loaded first: OpenSSL compares the key with it while loading,
        // so a mismatch can already show up here.
        if (SSL_CTX_use_PrivateKey_file(context, settings.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
            // Looks at the newest error, where the mismatch is reported, while openssl_reason
            // would give the oldest. The queue is left intact for the message below.
            const unsigned long code = ERR_peek_last_error();
            if (ERR_GET_LIB(code) == ERR_LIB_X509 && ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH) {
                ERR_clear_error();
                fail_settings(mismatch);
            }
            fail_settings("client key " + settings.key_file + ": " + openssl_reason());
        }
        // Confirms that the pair belongs together even when loading the key raised no complaint.
        if (SSL_CTX_check_private_key(context) != 1) {
            ERR_clear_error();
            fail_settings(mismatch);
        }
    }
}

TlsContext::~TlsContext() = default;

TlsSession TlsContext::handshake(int fd, const std::string& host, const Deadline& deadline) const {
    make_non_blocking(fd);
    ERR_clear_error();
    TlsSession session(SSL_new(impl_->context.get()));
    if (!session) fail_handshake(openssl_reason());
    // A configured name wins over the host connected to, both for what is sent and for what the
    // certificate must match.
    const std::string& name = impl_->server_name.empty() ? host : impl_->server_name;
    const bool ip_address = is_ip_address(name);
    // The server name extension carries DNS names only, so an IP address is not sent.
    if (!ip_address && SSL_set_tlsext_host_name(session.get(), name.c_str()) != 1) {
        fail_handshake("cannot send the server name " + name + ": " + openssl_reason());
    }
    // Trusting the chain is not enough: without a name to match, a valid certificate issued for
    // some other host would pass.
    if (impl_->verify) {
        X509_VERIFY_PARAM* checks = SSL_get0_param(session.get());
        // Refuses a wildcard that covers only part of a label, such as "db*"; one that stands for
        // a whole label still matches.
        X509_VERIFY_PARAM_set_hostflags(checks, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        const int named = ip_address ? X509_VERIFY_PARAM_set1_ip_asc(checks, name.c_str())
                                     : X509_VERIFY_PARAM_set1_host(checks, name.c_str(), 0);
        if (named != 1) fail_handshake("cannot verify the name " + name + ": " + openssl_reason());
    }
    // The socket is not the session's to close: SSL_set_fd leaves it open.
    if (SSL_set_fd(session.get(), fd) != 1) fail_handshake(openssl_reason());
    for (;;) {
        // Both are reset before each attempt, so an error left by an earlier call is not taken for
        // this one's.
        ERR_clear_error();
        errno = 0;
        const TlsOutcome outcome = tls_outcome(session.get(), SSL_connect(session.get()));
        if (outcome.status == TlsStatus::done) return session;
        if (outcome.status != TlsStatus::want_read && outcome.status != TlsStatus::want_write) {
            throw handshake_failure(session.get(), outcome, impl_->verify);
        }
        // Either direction can be needed at any step of a handshake, so the wait is for the one
        // OpenSSL asked for.
        const short events = outcome.status == TlsStatus::want_read ? POLLIN : POLLOUT;
        switch (wait_for_socket(fd, events, deadline, true)) {
            case SocketWait::ready:
                // Leaves only the switch; the loop then calls SSL_connect again, which resumes
                // where it stopped.
                break;
            case SocketWait::timed_out:
                throw Error(ErrorKind::timeout, true, "Redis Connection Failed: TLS handshake timed out");
            case SocketWait::interrupted:
                throw Interrupted{};
        }
    }
}

}  // namespace vesk
