// The floor: the fixed-window script run with bare hiredis on one blocking
// connection, with nothing around it. Each call hashes the key with the
// engine's own SHA-256 routine and sends EVALSHA length-counted, which is the
// least any client of this script has to do per call.
//
// Usage: floor_client HOST PORT SHA CALLS [WARMUP] [KEY] [PREFIX] [LIMIT] [WINDOW_MS] [BATCH]
// BATCH 0 (the default): CALLS single calls on KEY, each sent with
// redisCommandArgv and answered before the next.
// BATCH N >= 1: CALLS batches (WARMUP batches first) of N calls on the keys
// KEY:0 .. KEY:N-1; each batch appends its N EVALSHA commands with
// redisAppendCommandArgv, then reads the N replies with redisGetReply, so the
// batch goes out in one write and comes back in as few reads as the kernel allows.
// Prints one line of key=value pairs on success: calls_per_s (script runs per
// second, in batch mode too), p50_us and p99_us (per call, or per batch in
// batch mode), cpu_us_per_call (per script run), hiredis. Exits 1 with a
// message on stderr on any failure or unexpected reply.

#include <hiredis/hiredis.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sha256.hpp"

namespace {

std::int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "floor_client: %s\n", message.c_str());
    std::exit(1);
}

// Nearest-rank percentile of sorted samples, the same rule as bench/stats.py.
double percentile_us(const std::vector<std::int64_t>& sorted, double q) {
    const auto rank = std::clamp<std::size_t>(static_cast<std::size_t>(std::ceil(q * sorted.size())), 1, sorted.size());
    return sorted[rank - 1] / 1000.0;
}

// Exits unless the reply is the script's {allowed, count}; frees it either way.
void check_reply(redisReply* reply, redisContext* context) {
    if (reply == nullptr) fail(std::string("no reply: ") + context->errstr);
    const bool ok = reply->type == REDIS_REPLY_ARRAY && reply->elements == 2 &&
                    reply->element[0]->type == REDIS_REPLY_INTEGER &&
                    reply->element[1]->type == REDIS_REPLY_INTEGER;
    if (!ok) {
        const std::string text = reply->type == REDIS_REPLY_ERROR ? std::string(reply->str, reply->len) : "";
        freeReplyObject(reply);
        fail("unexpected reply " + text);
    }
    freeReplyObject(reply);
}

struct Call {
    redisContext* context;
    std::string sha;
    std::string key;
    std::string prefix;
    std::string limit;
    std::string window_ms;

    // One script call; exits on anything but the {allowed, count} reply.
    void run() const {
        const std::string hashed = prefix + vesk::sha256_hex(key);
        const char* argv[] = {"EVALSHA", sha.data(), "1", hashed.data(), limit.data(), window_ms.data()};
        const std::size_t lengths[] = {7, sha.size(), 1, hashed.size(), limit.size(), window_ms.size()};
        check_reply(static_cast<redisReply*>(redisCommandArgv(context, 6, argv, lengths)), context);
    }
};

// N calls on N keys, pipelined: every key hashed and every command appended,
// then every reply read; exits on anything but N {allowed, count} replies.
struct Batch {
    redisContext* context;
    std::string sha;
    std::vector<std::string> keys;
    std::string prefix;
    std::string limit;
    std::string window_ms;

    void run() const {
        for (const std::string& key : keys) {
            const std::string hashed = prefix + vesk::sha256_hex(key);
            const char* argv[] = {"EVALSHA", sha.data(), "1", hashed.data(), limit.data(), window_ms.data()};
            const std::size_t lengths[] = {7, sha.size(), 1, hashed.size(), limit.size(), window_ms.size()};
            if (redisAppendCommandArgv(context, 6, argv, lengths) != REDIS_OK) {
                fail(std::string("append failed: ") + context->errstr);
            }
        }
        for (std::size_t i = 0; i < keys.size(); ++i) {
            void* reply = nullptr;
            if (redisGetReply(context, &reply) != REDIS_OK) reply = nullptr;
            check_reply(static_cast<redisReply*>(reply), context);
        }
    }
};

// Times `iterations` runs of `step` after `warmup` untimed ones; prints the result line.
// `calls_per_iteration` script runs make up one iteration.
template <typename Step>
void measure(const Step& step, long iterations, long warmup, long calls_per_iteration) {
    for (long i = 0; i < warmup; ++i) step.run();

    std::vector<std::int64_t> latencies(static_cast<std::size_t>(iterations));
    const double cpu_start = cpu_seconds();
    const std::int64_t start = now_ns();
    for (long i = 0; i < iterations; ++i) {
        const std::int64_t before = now_ns();
        step.run();
        latencies[static_cast<std::size_t>(i)] = now_ns() - before;
    }
    const std::int64_t elapsed = now_ns() - start;
    const double cpu_used = cpu_seconds() - cpu_start;
    const double calls = static_cast<double>(iterations) * calls_per_iteration;

    std::sort(latencies.begin(), latencies.end());
    std::printf("calls_per_s=%.1f p50_us=%.2f p99_us=%.2f cpu_us_per_call=%.3f hiredis=%d.%d.%d\n",
                calls / (elapsed / 1e9), percentile_us(latencies, 0.50), percentile_us(latencies, 0.99),
                cpu_used / calls * 1e6, HIREDIS_MAJOR, HIREDIS_MINOR, HIREDIS_PATCH);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) fail("usage: floor_client HOST PORT SHA CALLS [WARMUP] [KEY] [PREFIX] [LIMIT] [WINDOW_MS] [BATCH]");
    const char* host = argv[1];
    const int port = std::atoi(argv[2]);
    const long calls = std::atol(argv[4]);
    const long warmup = argc > 5 ? std::atol(argv[5]) : 100;
    const std::string key = argc > 6 ? argv[6] : "bench:floor";
    const std::string prefix = argc > 7 ? argv[7] : "rl:";
    const std::string limit = argc > 8 ? argv[8] : "1000000000";
    const std::string window_ms = argc > 9 ? argv[9] : "60000";
    const long batch = argc > 10 ? std::atol(argv[10]) : 0;
    if (calls < 1) fail("CALLS must be at least 1");
    if (warmup < 0) fail("WARMUP must not be negative");
    if (batch < 0) fail("BATCH must not be negative");

    redisContext* context = redisConnect(host, port);
    if (context == nullptr || context->err) fail(context ? context->errstr : "allocation failure");

    if (batch == 0) {
        measure(Call{context, argv[3], key, prefix, limit, window_ms}, calls, warmup, 1);
    } else {
        std::vector<std::string> keys;
        for (long i = 0; i < batch; ++i) keys.push_back(key + ":" + std::to_string(i));
        measure(Batch{context, argv[3], keys, prefix, limit, window_ms}, calls, warmup, batch);
    }
    redisFree(context);
    return 0;
}
