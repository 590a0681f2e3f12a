/*
 * Sends PING, SCRIPT LOAD and EVALSHA over pooled connections and turns each reply into a result
 * or a thrown Error. A command passes its body to run_attempts, which picks a pool through
 * choose_pool, lends a connection and calls the body; the body sends through command_reply. A
 * failure that leaves the attempt goes to retry_wait, which decides between another try and the
 * end. Scripts follow a set order: run by digest, load only after NOSCRIPT, run again. The
 * counters are atomics with relaxed order, since no other data is published through them.
 */
#include "redis_client.hpp"

#include <stdexcept>
#include <string_view>
#include <utility>

#include "evalsha_command.hpp"
#include "exchange.hpp"
#include "reply.hpp"
#include "key_hashing.hpp"

namespace vesk {

namespace {

// A usable pool size, checked before construction has any effect: an empty
// pool would leave every operation waiting for good.
std::size_t checked_pool_size(int pool_size) {
    // Rejecting values below 1 also keeps a negative one from the cast: -1 would turn into the
    // largest size_t.
    if (pool_size < 1) throw std::runtime_error("pool_size must be at least 1");
    return static_cast<std::size_t>(pool_size);
}

// One timeout serves both phases, so a call that has to connect and then wait for a reply can take
// about twice timeout_ms.
ConnectionSettings engine_settings(const std::string& host, int port, int timeout_ms) {
    ConnectionSettings settings;
    settings.host = host;
    settings.port = port;
    settings.connect_timeout_ms = timeout_ms;
    settings.reply_timeout_ms = timeout_ms;
    return settings;
}

// Everything the engine's constructor does before it opens connections.
int set_up_engine_logging(int pool_size, const std::string& log_file, bool enable_console_logging) {
    // The size is checked before install_logger so that a bad one throws with the process-wide
    // logger untouched. The value is handed back unchanged because the delegating constructor
    // calls this function as an argument, which makes it run before the topology exists.
    const std::size_t checked = checked_pool_size(pool_size);
    log::install_logger(log_file, enable_console_logging);
    if (enable_console_logging) LogTarget().debug("Initializing RedisClient with pool_size={}", checked);
    return pool_size;
}

// The reply to one command on the lease's connection; when none came (I/O,
// protocol or timeout failure), throws what missing_reply_failure makes of it
// under `retry`.
ReplyPtr command_reply(ConnectionLease& lease, int argc, const char** argv, const std::size_t* lengths,
                       int reply_timeout_ms, const char* network_failure, const RetryPolicy& retry) {
    // The deadline starts afresh for each command, so an ASKING and the command after it each get
    // the full reply timeout.
    Received received = exchange(*lease.get(), argc, argv, lengths, Deadline::after_ms(reply_timeout_ms));
    if (!received.reply) throw missing_reply_failure(received, network_failure, retry.unreadable_reply_is_final);
    return std::move(received.reply);
}

}  // namespace

RedisClient::RedisClient(const std::string& host, int port, int pool_size, int timeout_ms,
                         const std::string& log_file, bool enable_console_logging)
    : RedisClient(engine_settings(host, port, timeout_ms),
                  set_up_engine_logging(pool_size, log_file, enable_console_logging), RetryPolicy{}, LogTarget{}) {}

// Checks the size itself because callers can arrive here without the logging constructor; the
// check is an argument, so it throws before any StandaloneTopology is built.
RedisClient::RedisClient(ConnectionSettings settings, int pool_size, RetryPolicy retry, LogTarget log)
    : retry_(retry),
      log_(std::move(log)),
      topology_(std::make_unique<StandaloneTopology>(std::move(settings), checked_pool_size(pool_size))) {}

RedisClient::RedisClient(std::unique_ptr<Topology> topology, RetryPolicy retry, LogTarget log)
    : retry_(retry), log_(std::move(log)), topology_(std::move(topology)) {}

// Without slot routing the keys are not looked at, so keys that would span slots on a cluster are
// accepted.
Route RedisClient::route_of(const std::vector<std::string>& keys) const {
    if (!topology_->routes_by_slot()) return Route{};
    return Route{common_slot(keys), nullptr};
}

void RedisClient::send_asking(ConnectionLease& lease) {
    static const char* argv[] = {"ASKING"};
    static const std::size_t lengths[] = {6};
    const ReplyPtr reply = command_reply(lease, 1, argv, lengths, settings().reply_timeout_ms,
                                         "Redis command failed (Network error?)", retry_);
    // An error reply here ends the operation without a retry, and the body of the attempt is not
    // run.
    if (reply->type == REDIS_REPLY_ERROR) throw Error(ErrorKind::response, false, std::string(reply->str, reply->len));
}

// With 3 attempts and a 50 ms step, the first failure makes `attempt` 1 and waits 50 ms, the
// second makes it 2 and waits 100 ms, and the third reaches the limit and returns nullopt. An
// exception that is not an Error counts as retryable. A final answer leaves `attempt` as it was
// and logs nothing.
std::optional<std::chrono::milliseconds> RedisClient::retry_wait(const std::exception& failure, int& attempt) {
    const int max_attempts = retry_.max_attempts;
    const auto* known = dynamic_cast<const Error*>(&failure);
    const bool final_answer = known != nullptr && !known->retryable();
    if (!final_answer) ++attempt;
    if (final_answer || attempt >= max_attempts) {
        if (!final_answer) {
            log_.error("All {} attempts failed. Final error: {}", max_attempts, log::printable(failure.what()));
        }
        return std::nullopt;
    }
    log_.warn("Attempt {}/{} failed: {}. Retrying in {}ms...", attempt, max_attempts, log::printable(failure.what()),
              attempt * retry_.retry_delay_step_ms);
    retries_.fetch_add(1, std::memory_order_relaxed);
    return std::chrono::milliseconds(attempt * retry_.retry_delay_step_ms);
}

// A route with its own pool skips the topology and the discovery breaker. Otherwise the order
// matters: the discovery is admitted, the pool found and the discovery marked as succeeded before
// the server's breaker is asked, so that a later failure is charged to the server and not to the
// discovery.
std::shared_ptr<ConnectionPool> RedisClient::choose_pool(const Route& route, BreakerCall& breakers) {
    if (route.pool) {
        breakers.admit(route.pool->breaker(), route.pool->address());
        return route.pool;
    }
    std::shared_ptr<ConnectionPool> pool;
    if (breakers.enabled() && topology_->discovers()) {
        // Until the servers are found, failures are the discovery's.
        breakers.admit(discovery_breaker_, topology_->discovered_from());
        pool = topology_->pool_for(route.slot);
        breakers.succeeded();
    } else {
        pool = topology_->pool_for(route.slot);
    }
    try {
        breakers.admit(pool->breaker(), pool->address());
    } catch (const Error&) {
        // The topology hears of the refusal, but its answer is not used here: this attempt fails
        // with the breaker's error either way.
        topology_->call_refused(*pool);
        throw;
    }
    return pool;
}

std::optional<Error> RedisClient::refuse_early(const Route& route) noexcept {
    if (retry_.breaker.failures <= 0) return std::nullopt;
    try {
        const auto now = CircuitBreaker::Clock::now();
        std::optional<Error> refusal;
        if (topology_->discovers() && discovery_breaker_.refusing(now)) {
            // Uses known_pool_for, unlike choose_pool, because this check must not block on
            // finding servers; when no pool is known yet there is no refusal. call_refused is
            // reached only if the breaker is refusing, and a true answer from it lets the call
            // proceed.
            refusal = circuit_open_failure(topology_->discovered_from());
        } else if (const auto pool = route.pool ? route.pool : topology_->known_pool_for(route.slot)) {
            // When the topology asks who serves now, the call goes on to that answer.
            if (pool->breaker().refusing(now) && !topology_->call_refused(*pool)) {
                refusal = circuit_open_failure(pool->address());
            }
        }
        // A refused call never enters execute_with_retry, so both counters move here. A caller
        // that got a refusal and still ran the call would count it twice.
        if (refusal) {
            calls_.fetch_add(1, std::memory_order_relaxed);
            failures_.fetch_add(1, std::memory_order_relaxed);
        }
        return refusal;
    } catch (...) {
        return std::nullopt;  // out of memory for the message: the call itself decides
    }
}

// Each counter is read on its own, so under load the values may belong to slightly different
// moments. Only the breaker list can run out of memory, and it is then dropped whole so that no
// partial list passes for a full one.
ClientStats RedisClient::stats() const noexcept {
    ClientStats stats;
    stats.calls = calls_.load(std::memory_order_relaxed);
    stats.failures = failures_.load(std::memory_order_relaxed);
    stats.retries = retries_.load(std::memory_order_relaxed);
    stats.reopens = topology_->reopens();
    stats.reloads = reloads_.load(std::memory_order_relaxed);
    try {
        const auto add = [&](const CircuitBreaker& breaker, const std::string& address) {
            stats.breakers.push_back(BreakerStats{address, breaker.state(), breaker.opened(), breaker.closed()});
        };
        for (const std::shared_ptr<ConnectionPool>& pool : topology_->known_pools()) add(pool->breaker(), pool->address());
        if (topology_->discovers()) add(discovery_breaker_, topology_->discovered_from());
    } catch (...) {
        stats.breakers.clear();  // out of memory: the counters above still hold
    }
    return stats;
}

std::string RedisClient::ping() {
    log_.debug("Executing PING command");
    // An error reply also yields "UNKNOWN" instead of throwing, so it is neither retried nor
    // followed as a redirect, and the breaker counts it as an answer. Only a missing reply fails
    // the attempt.
    return run_attempts([this](ConnectionLease& lease) {
        static const char* argv[] = {"PING"};
        static const std::size_t lengths[] = {4};
        const ReplyPtr reply = command_reply(lease, 1, argv, lengths, settings().reply_timeout_ms,
                                             "Redis command failed (Network error?)", retry_);
        if (reply->type == REDIS_REPLY_STATUS) return std::string(reply->str);
        return std::string("UNKNOWN");
    });
}

std::string RedisClient::load_script(const std::string& script_content) {
    log_.debug("load_script: content_len={}", script_content.size());
    const auto load_on = [&](const Route& route) {
        return run_attempts(route, [&](ConnectionLease& lease) {
            // Length-counted, so a script holding a NUL byte is sent whole.
            const char* argv[] = {"SCRIPT", "LOAD", script_content.data()};
            const std::size_t lengths[] = {6, 4, script_content.size()};
            const ReplyPtr reply = command_reply(lease, 3, argv, lengths, settings().reply_timeout_ms,
                                                 "Redis SCRIPT LOAD command failed (Network error?)", retry_);
            switch (reply->type) {
                case REDIS_REPLY_STRING:
                case REDIS_REPLY_STATUS: {
                    std::string sha(reply->str);
                    log_.debug("load_script: Cached successfully. SHA={}", log::printable(sha));
                    return sha;
                }
                case REDIS_REPLY_ERROR: {
                    const std::string_view text(reply->str, reply->len);
                    // The error text decides both the kind and whether the load may be tried
                    // again: it is retryable only if refused_before_running says so.
                    throw Error(error_reply_kind(text), refused_before_running(text),
                                "SCRIPT LOAD error: " + std::string(text));
                }
                default:
                    throw Error(ErrorKind::response, false, "Unexpected reply type from SCRIPT LOAD");
            }
        });
    };
    if (!topology_->routes_by_slot()) return load_on(Route{});
    // Each primary runs the scripts of its own slots.
    std::string sha;
    // Each primary is a separate counted call with its own retries, so three primaries add 3 to
    // `calls`. The first one that fails for good stops the loop and leaves the script on those
    // before it; loading again is harmless, since the digest depends only on the content. That is
    // also why keeping the last digest is enough.
    for (std::shared_ptr<ConnectionPool>& primary : topology_->primaries()) sha = load_on(Route{std::nullopt, primary});
    return sha;
}

std::vector<long long> RedisClient::eval_sha(const std::string& sha, const std::vector<std::string>& keys,
                                             const std::vector<long long>& args) {
    log_.debug("eval_sha: keys={}, args={}, sha={}", keys.size(), args.size(), log::printable(sha));
    return run_attempts([&](ConnectionLease& lease) {
        EvalshaCommand command(sha, keys, args);
        const ReplyPtr reply = command_reply(lease, command.size(), command.elements(), command.lengths(),
                                             settings().reply_timeout_ms,
                                             "Redis EVALSHA command failed (Network error?)", retry_);
        // Converted inside the attempt, so that an Error thrown by the conversion still passes
        // through the redirect and retry handling.
        return to_script_result(*reply);
    });
}

// The keys are hashed once and shared by both runs, so they address the same state. `script_sha`
// must be the digest of `script_content`: the digest that load_script returns is ignored, and a
// second NOSCRIPT goes to the caller. On a single server, a run that finds the script lost and
// then recovers counts as 3 calls, 1 failure and 1 reload.
std::vector<long long> RedisClient::eval_script(const std::string& script_sha, const std::string& script_content,
                                                const std::vector<std::string>& keys,
                                                const std::vector<long long>& args,
                                                const std::string& key_prefix) {
    const std::vector<std::string> server_keys = hashed_keys(key_prefix, keys);
    try {
        return eval_sha(script_sha, server_keys, args);
    } catch (const Error& failure) {
        // Only the server's own NOSCRIPT answer means the script did not run.
        if (failure.kind() != ErrorKind::no_script) throw;
    }
    log_.warn("NOSCRIPT received, re-loading script...");
    // Counted before the load, so a reload that fails is included.
    count_reload();
    load_script(script_content);
    return eval_sha(script_sha, server_keys, args);
}

}  // namespace vesk
