#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "redis_client.hpp"
#include "script_runner.hpp"

namespace vesk {

// A script's digest and text, owned, for requests that outlive their caller.
struct OwnedScript {
    std::string sha;
    std::string text;
    ScriptSource source() const noexcept { return ScriptSource{sha, text}; }
};

// One script run handed to the dispatcher; `id` names its completion.
struct AsyncRequest {
    std::uint64_t id;
    std::shared_ptr<const OwnedScript> script;
    ScriptCall call;
};

// What came of one request: its reply, or its failure.
struct AsyncCompletion {
    std::uint64_t id;
    ReplyPtr reply;
    std::optional<Error> failure;
};

// Runs script calls for callers that must not block (an event loop): submit
// returns at once; worker threads take every request queued so far as one
// pipelined batch on a pooled connection of `client` (so requests issued
// together go out in one write), and each completion is queued for
// take_completions. The completion descriptor becomes readable whenever
// completions are waiting. Every behaviour of the client (reopening, bounded
// waits, retries only where nothing ran, instant script reload) holds.
// Thread-safe.
class AsyncDispatcher {
public:
    // Starts `workers` threads (at least 1) taking batches of at most
    // `max_batch` requests. Throws std::system_error when the completion
    // descriptor or a thread cannot be made.
    AsyncDispatcher(std::shared_ptr<RedisClient> client, std::size_t workers, std::size_t max_batch);
    // Closes, then frees the descriptor.
    ~AsyncDispatcher();

    AsyncDispatcher(const AsyncDispatcher&) = delete;
    AsyncDispatcher& operator=(const AsyncDispatcher&) = delete;

    // Queues the requests; never blocks on the network. After close(), every
    // request completes at once with "Client is closed".
    void submit(std::vector<AsyncRequest> requests);

    // Every completion waiting, oldest first; empties the descriptor. Never blocks.
    std::vector<AsyncCompletion> take_completions();

    // Readable while completions wait; for an event loop's reader.
    int completion_fd() const noexcept { return completion_fd_; }

    // Fails every request still queued with "Client is closed", lets the
    // batches under way finish (bounded by the client's timeouts), and joins
    // the workers. Idempotent. Blocks.
    void close();

    // Frees `dispatcher` without waiting on the network: requests still
    // queued are dropped, and a batch still being sent is waited for on a
    // thread of its own, which then frees the dispatcher. In a process forked
    // from the one that made it, where its workers do not exist, only the
    // descriptor and the client are let go; the rest is left alone for good.
    // Never throws.
    static void discard(std::unique_ptr<AsyncDispatcher> dispatcher) noexcept;

private:
    void work();
    void complete(std::vector<AsyncCompletion> completions);
    // Refuses further requests and takes those queued; true while a batch is being sent.
    bool stop_taking_requests(std::deque<AsyncRequest>& abandoned);

    std::shared_ptr<RedisClient> client_;
    std::size_t max_batch_;
    int completion_fd_ = -1;
    pid_t owner_pid_;                          // the process whose threads these are

    std::mutex requests_mutex_;                // guards requests_, closing_, idle_workers_, batches_sending_
    std::condition_variable requests_cv_;      // a request came, or closing began
    std::deque<AsyncRequest> requests_;
    bool closing_ = false;
    std::size_t idle_workers_ = 0;             // workers waiting on requests_cv_
    std::size_t batches_sending_ = 0;          // batches taken whose outcomes are not known yet

    std::mutex completions_mutex_;             // guards completions_
    std::vector<AsyncCompletion> completions_;

    std::vector<std::thread> workers_;
};

}  // namespace vesk
