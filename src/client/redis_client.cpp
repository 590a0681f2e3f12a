#include "redis_client.hpp"

#include <stdexcept>
#include <string_view>

#include "evalsha_command.hpp"
#include "reply.hpp"
#include "sha256.hpp"

namespace vesk {

namespace {

// A usable pool size, checked before construction has any effect: an empty
// pool would leave every operation waiting for good.
std::size_t checked_pool_size(int pool_size) {
    if (pool_size < 1) throw std::runtime_error("pool_size must be at least 1");
    return static_cast<std::size_t>(pool_size);
}

// The reply of a command, or the operation's network failure when hiredis
// gave none (I/O, protocol or timeout failure).
ReplyPtr require_reply(void* raw, const char* network_failure) {
    ReplyPtr reply = adopt_reply(raw);
    if (!reply) throw std::runtime_error(network_failure);
    return reply;
}

}  // namespace

RedisClient::RedisClient(const std::string& host, int port, int pool_size, int timeout_ms,
                         const std::string& log_file, bool enable_console_logging)
    : host_(host), port_(port), timeout_ms_(timeout_ms), pool_size_(checked_pool_size(pool_size)) {
    log::install_logger(log_file, enable_console_logging);
    if (enable_console_logging) log::debug("Initializing RedisClient with pool_size={}", pool_size_);
    // A failure leaves the constructor with the opened connections still in
    // pool_, whose destruction closes them.
    for (std::size_t i = 0; i < pool_size_; ++i) pool_.push_back(open_connection(host_, port_, timeout_ms_));
}

RedisClient::~RedisClient() {
    std::unique_lock<std::mutex> lock(pool_mutex_);
    shutting_down_ = true;
    pool_cv_.notify_all();
    pool_cv_.wait(lock, [this] { return borrowers_ == 0; });
    pool_.clear();
}

std::string RedisClient::ping() {
    log::debug("Executing PING command");
    return execute_with_retry([this] {
        ConnectionLease lease(*this);
        const ReplyPtr reply =
            require_reply(redisCommand(lease.get(), "PING"), "Redis command failed (Network error?)");
        if (reply->type == REDIS_REPLY_STATUS) return std::string(reply->str);
        return std::string("UNKNOWN");
    });
}

std::string RedisClient::load_script(const std::string& script_content) {
    log::debug("load_script: content_len={}", script_content.size());
    return execute_with_retry([&] {
        ConnectionLease lease(*this);
        // Length-counted, so a script holding a NUL byte is sent whole.
        const ReplyPtr reply =
            require_reply(redisCommand(lease.get(), "SCRIPT LOAD %b", script_content.data(), script_content.size()),
                          "Redis SCRIPT LOAD command failed (Network error?)");
        switch (reply->type) {
            case REDIS_REPLY_STRING:
            case REDIS_REPLY_STATUS: {
                std::string sha(reply->str);
                log::debug("load_script: Cached successfully. SHA={}", sha);
                return sha;
            }
            case REDIS_REPLY_ERROR:
                throw std::runtime_error("SCRIPT LOAD error: " + std::string(reply->str, reply->len));
            default:
                throw std::runtime_error("Unexpected reply type from SCRIPT LOAD");
        }
    });
}

std::vector<long long> RedisClient::eval_sha(const std::string& sha, const std::vector<std::string>& keys,
                                             const std::vector<long long>& args) {
    log::debug("eval_sha: keys={}, args={}, sha={}", keys.size(), args.size(), sha);
    return execute_with_retry([&] {
        ConnectionLease lease(*this);
        EvalshaCommand command(sha, keys, args);
        const ReplyPtr reply =
            require_reply(redisCommandArgv(lease.get(), command.size(), command.elements(), command.lengths()),
                          "Redis EVALSHA command failed (Network error?)");
        return to_script_result(*reply);
    });
}

std::vector<long long> RedisClient::eval_script(const std::string& script_sha, const std::string& script_content,
                                                const std::vector<std::string>& keys,
                                                const std::vector<long long>& args,
                                                const std::string& key_prefix) {
    std::vector<std::string> hashed_keys;
    hashed_keys.reserve(keys.size());
    for (const std::string& key : keys) hashed_keys.push_back(key_prefix + sha256_hex(key));

    try {
        return eval_sha(script_sha, hashed_keys, args);
    } catch (const std::runtime_error& failure) {
        if (std::string_view(failure.what()) != "NOSCRIPT") throw;
    }
    log::warn("NOSCRIPT received, re-loading script...");
    load_script(script_content);
    return eval_sha(script_sha, hashed_keys, args);
}

}  // namespace vesk
