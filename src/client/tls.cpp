#include "tls.hpp"

#include "errors.hpp"

#ifdef VESK_HAVE_TLS
#include <arpa/inet.h>
#include <hiredis/hiredis_ssl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#endif

namespace vesk {

namespace {

[[noreturn]] void fail_settings(const std::string& reason) {
    throw Error(ErrorKind::connection, false, "TLS settings cannot be used: " + reason);
}

}  // namespace

#ifdef VESK_HAVE_TLS

namespace {

std::string openssl_reason() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown reason";
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

bool is_ip_address(const std::string& host) {
    unsigned char address[16];
    return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

struct SslCtxDeleter {
    void operator()(SSL_CTX* context) const noexcept { SSL_CTX_free(context); }
};
struct SslDeleter {
    void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};

}  // namespace

struct TlsContext::Impl {
    std::unique_ptr<SSL_CTX, SslCtxDeleter> context;
    std::string server_name;
    bool verify = true;
};

bool tls_available() noexcept { return true; }
const char* tls_unavailable_reason() noexcept { return ""; }

TlsContext::TlsContext(const TlsSettings& settings) : impl_(std::make_unique<Impl>()) {
    impl_->context.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX* context = impl_->context.get();
    if (context == nullptr) fail_settings(openssl_reason());
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    impl_->server_name = settings.server_name;
    impl_->verify = settings.verify;
    if (settings.verify) {
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        const bool own_store = !settings.ca_file.empty() || !settings.ca_path.empty();
        const int loaded = own_store
                               ? SSL_CTX_load_verify_locations(context,
                                                               settings.ca_file.empty() ? nullptr : settings.ca_file.c_str(),
                                                               settings.ca_path.empty() ? nullptr : settings.ca_path.c_str())
                               : SSL_CTX_set_default_verify_paths(context);
        if (loaded != 1) fail_settings("CA certificates: " + openssl_reason());
    } else {
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    }
    if (settings.cert_file.empty() != settings.key_file.empty()) {
        fail_settings("a client certificate needs both its certificate and its key file");
    }
    if (!settings.cert_file.empty()) {
        if (SSL_CTX_use_certificate_chain_file(context, settings.cert_file.c_str()) != 1) {
            fail_settings("client certificate " + settings.cert_file + ": " + openssl_reason());
        }
        if (SSL_CTX_use_PrivateKey_file(context, settings.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
            fail_settings("client key " + settings.key_file + ": " + openssl_reason());
        }
    }
}

TlsContext::~TlsContext() = default;

void TlsContext::start(redisContext& context, const std::string& host) const {
    auto fail = [](const std::string& reason) {
        throw Error(ErrorKind::connection, true, "Redis Connection Failed: TLS handshake failed: " + reason);
    };
    std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(impl_->context.get()));
    if (!ssl) fail(openssl_reason());
    const std::string& name = impl_->server_name.empty() ? host : impl_->server_name;
    if (!is_ip_address(name)) SSL_set_tlsext_host_name(ssl.get(), name.c_str());
    if (impl_->verify) {
        X509_VERIFY_PARAM* checks = SSL_get0_param(ssl.get());
        X509_VERIFY_PARAM_set_hostflags(checks, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        const int named = is_ip_address(name) ? X509_VERIFY_PARAM_set1_ip_asc(checks, name.c_str())
                                              : X509_VERIFY_PARAM_set1_host(checks, name.c_str(), 0);
        if (named != 1) fail("cannot verify the name " + name);
    }
    // hiredis owns the SSL object once the handshake succeeds; a failed one
    // leaves it to the caller.
    if (redisInitiateSSL(&context, ssl.get()) != REDIS_OK) fail(context.errstr);
    (void)ssl.release();
}

#else  // no TLS in this build

struct TlsContext::Impl {};

bool tls_available() noexcept { return false; }
const char* tls_unavailable_reason() noexcept {
    return "this build's hiredis has no TLS support (hiredis_ssl was not found when it was built)";
}

TlsContext::TlsContext(const TlsSettings&) { fail_settings(std::string("TLS is not available: ") + tls_unavailable_reason()); }

TlsContext::~TlsContext() = default;

void TlsContext::start(redisContext&, const std::string&) const {}

#endif

}  // namespace vesk
