#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "breaker_call.hpp"
#include "deadline.hpp"
#include "errors.hpp"
#include "loop_connection.hpp"
#include "redis_client.hpp"
#include "resp_command.hpp"
#include "script_runner.hpp"

namespace vesk {

// Where one call's outcome goes (the binding completes a future). Called on
// the loop's thread; none of these may throw.
class CallSink {
public:
    virtual ~CallSink() = default;
    // True once nobody waits for the outcome (the caller gave up): a call not
    // sent yet is dropped, and one sent has its reply read and dropped.
    virtual bool abandoned() noexcept = 0;
    // The reply of a call sent; a sink abandoned meanwhile drops it.
    virtual void succeed(const redisReply& reply) noexcept = 0;
    virtual void fail(const Error& failure) noexcept = 0;
};

// What an event loop offers the engine (the binding implements it).
class LoopHost {
public:
    virtual ~LoopHost() = default;
    // The events of socket `fd` the engine waits for now (neither: none).
    virtual void watch(int fd, bool read, bool write) = 0;
    // Calls LoopEngine::flush once, in a later step of the loop.
    virtual void schedule_flush() = 0;
    // Calls LoopEngine::on_wakeup at `at` or a little later.
    virtual void schedule_wakeup(Deadline::Clock::time_point at) = 0;
};

// How a reply ends a call: a script run (NOSCRIPT reload, redirects, error
// replies judged by the retry policy), a PING (any reply), a SCRIPT LOAD (an
// error reply fails it).
enum class ReplyCheck { script, ping, load };

// A script whose reload after NOSCRIPT is under way on one connection.
struct Reload {
    std::optional<Error> failure;  // set when the server refused to load it
};

// The circuit breakers of one operation on the loop: a call, or the calls of
// one batch. Each server its calls went to is one BreakerCall, told once
// every call has ended what they got there, as a blocking call or a batch's
// part is (BatchVerdict): a batch counts once per server, and goes through a
// half-open breaker whole, as its probe. Shared by the operation's calls.
class LoopBreakers {
public:
    LoopBreakers(const BreakerPolicy& policy, const LogTarget& log, std::size_t calls) noexcept
        : policy_(policy), log_(log), unfinished_(calls) {}

    // A call's next attempt goes to `node`; returns the server's number, for
    // answered() and ended(). Throws as BreakerCall::admit.
    std::size_t admit(const std::shared_ptr<ConnectionPool>& node);
    // True while a server's breaker is half-open for this operation: its
    // calls make one attempt.
    bool probing() const noexcept;
    // `server` answered one of the calls (not a "cannot serve now" answer).
    void answered(std::size_t server) noexcept;
    // A call ended, its last attempt on `server` (none: never admitted), with
    // `failure` (null: it succeeded); the last call to end reports to every
    // server's breaker.
    void ended(std::optional<std::size_t> server, const Error* failure) noexcept;

private:
    struct Server {
        std::shared_ptr<ConnectionPool> node;
        BreakerCall call;
        BatchVerdict verdict;
    };

    const BreakerPolicy& policy_;
    const LogTarget& log_;
    std::size_t unfinished_;
    std::vector<std::unique_ptr<Server>> servers_;
};

// One call, as it goes from attempt to attempt.
struct LoopCall {
    ReplyCheck check = ReplyCheck::script;
    std::string command;                        // the encoded command
    std::shared_ptr<const OwnedScript> script;  // a script run's script, for a reload
    std::optional<int> slot;                    // its keys' slot on a cluster
    std::shared_ptr<ConnectionPool> node;       // when set, that node's, whatever the topology says
    // An item of a batch: sent and never answered, it is not sent again (it may
    // have run), as run_script_batch does; and its failure is the item's
    // outcome, not a failed operation (the batch is one, and counts once).
    bool batch_item = false;
    std::unique_ptr<CallSink> sink;

    int attempt = 0;                    // failed attempts so far
    int redirects = 0;                  // within this attempt
    std::optional<NodeAddress> asking;  // the ASK target of the next try
    std::shared_ptr<Reload> reload;     // set once the script was loaded again for it
    // The circuit breakers of its operation (see RedisClient), shared by a
    // batch's calls: made on its first attempt when the client has breakers
    // and none was given; `breaker_server` is where its last attempt went.
    std::shared_ptr<LoopBreakers> breakers;
    std::optional<std::size_t> breaker_server;
};

// The EVALSHA of `call` to `script`, encoded.
std::string evalsha_command(std::string_view sha, const ScriptCall& call);

// Runs calls for one event loop, with the loop's thread doing every read and
// write: one connection per server, commands of one loop step written
// together, replies matched in order. Every rule of the blocking client holds:
// per-reply timeouts, the retry policy (RedisClient::retry_wait; a call the
// server answered is never sent again), the reload after NOSCRIPT on the same
// connection, MOVED and ASK on a cluster, the topology's view of failures.
// A broken connection is closed and a new one opened for the next call.
//
// Not thread-safe: every member runs on the loop's thread. Never blocks,
// except that opening a connection may resolve a host name and run a TLS
// handshake (bounded by the connect timeout), and that a cluster's or a
// sentinel's topology is learnt (by the topology, bounded by its timeouts)
// when it asks to be.
class LoopEngine {
public:
    LoopEngine(std::shared_ptr<RedisClient> client, LoopHost& host, std::size_t max_batch);
    // Closes the connections; calls still pending get no outcome.
    ~LoopEngine();

    LoopEngine(const LoopEngine&) = delete;
    LoopEngine& operator=(const LoopEngine&) = delete;

    RedisClient& client() noexcept { return *client_; }

    // Queues `call`; it is routed and written at the next flush, unless its
    // sink is abandoned by then.
    void submit(std::unique_ptr<LoopCall> call);
    // Queues the calls of one batch, each a batch item (see LoopCall); their
    // servers' breakers count the batch once (see LoopBreakers).
    void submit_batch(std::vector<std::unique_ptr<LoopCall>> calls);
    // Every primary's pool, for a command each must see (SCRIPT LOAD): a
    // call per pool, with LoopCall::node set. May learn the topology first.
    std::vector<std::shared_ptr<ConnectionPool>> primaries() { return client_->topology().primaries(); }

    void flush();
    void on_ready(int fd, bool readable, bool writable);
    void on_wakeup();

    // Fails every call with `failure` and closes every connection. Idempotent;
    // later calls fail at once with `failure`.
    void close(const Error& failure);
    // In a forked child: closes this process's copies of the sockets, sending
    // nothing and asking nothing of the host, and drops every call unanswered.
    void abandon() noexcept;

private:
    struct Entry {
        enum class Kind { call, set_up, asking, load } kind = Kind::call;
        std::unique_ptr<LoopCall> call;
        std::vector<std::string> set_up;  // a set-up command's words
        std::shared_ptr<Reload> reload;   // a reload's outcome
        std::string load_sha;
        std::uint64_t end = 0;            // the position after its last byte
        std::optional<Deadline::Clock::time_point> deadline;
    };
    struct Link {
        std::shared_ptr<ConnectionPool> node;
        std::unique_ptr<LoopConnection> connection;
        std::deque<Entry> entries;  // queued or sent, oldest first
        std::unordered_map<std::string, std::shared_ptr<Reload>> loading;  // by digest, until answered
        std::size_t calls_unwritten = 0;
        bool dirty = false;
        bool dead = false;
        bool reopening = false;  // it replaces a connection that broke, once set up
        bool reading = false, writing = false;  // what the host watches
    };

    Link& link_for(LoopCall& call);
    void dispatch(std::unique_ptr<LoopCall> call);
    void append(Link& link, Entry entry, std::string_view bytes);
    void write(Link& link);
    void write_dirty();
    void update_watch(Link& link);
    void take_replies(Link& link);
    void on_reply(Link& link, Entry& entry, const redisReply& reply);
    void on_script_reply(Link& link, std::unique_ptr<LoopCall> call, const redisReply& reply);
    void reload(Link& link, std::unique_ptr<LoopCall> call);
    // A failed attempt: retried under the policy, or the call's outcome.
    void failed(std::unique_ptr<LoopCall> call, Error failure, Link* link, bool unanswered);
    void finish(std::unique_ptr<LoopCall> call, const Error& failure);
    // A call's reply `reply` (a success when no failure follows): told to its breakers.
    void succeed(std::unique_ptr<LoopCall> call, const redisReply& reply);
    void break_link(Link& link, const std::optional<Error>& cause = std::nullopt);
    void reap();
    void wake_at(Deadline::Clock::time_point at);

    std::shared_ptr<RedisClient> client_;
    LoopHost& host_;
    std::size_t max_batch_;
    int reply_timeout_ms_;
    std::vector<std::unique_ptr<LoopCall>> queued_;  // made since the last flush
    bool flush_scheduled_ = false;
    std::vector<std::unique_ptr<Link>> links_;
    // Servers whose open connection broke: the next one made to each is a reopen.
    std::vector<std::shared_ptr<ConnectionPool>> broken_;
    std::multimap<Deadline::Clock::time_point, std::unique_ptr<LoopCall>> retries_;  // waiting to go again
    std::optional<Deadline::Clock::time_point> wakeup_;
    std::optional<Error> closed_;
};

}  // namespace vesk
