#include "script_runner.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "breaker_call.hpp"
#include "deadline.hpp"
#include "exchange.hpp"
#include "interrupt.hpp"

namespace vesk {

const char* const evalsha_no_reply = "Redis EVALSHA command failed (Network error?)";
const char* const load_no_reply = "Redis SCRIPT LOAD command failed (Network error?)";

Error error_reply_failure(const redisReply& reply) {
    const std::string_view text(reply.str, reply.len);
    if (is_no_script_reply(reply)) return Error(ErrorKind::no_script, true, std::string(text));
    return Error(error_reply_kind(text), refused_before_running(text), std::string(text));
}

Error load_reply_failure(const redisReply& reply) {
    const std::string_view text(reply.str, reply.len);
    return Error(error_reply_kind(text), false, "SCRIPT LOAD error: " + std::string(text));
}

void note_reload(RedisClient& client, std::string_view sha) {
    client.count_reload();
    if (client.log().reports_events()) {
        client.log().warn("The server did not hold script {}; loaded it again", log::printable(sha));
    }
}

namespace {


// The argument vector of one EVALSHA; it refers to the digest, keys and
// arguments, which must outlive it.
class ScriptCommand {
public:
    ScriptCommand(std::string_view sha, const ScriptCall& call) : key_count_(std::to_string(call.keys.size())) {
        const std::size_t count = 3 + call.keys.size() + call.args.size();
        argv_.reserve(count);
        lengths_.reserve(count);
        add("EVALSHA");
        add(sha);
        add(key_count_);
        for (const std::string& key : call.keys) add(key);
        for (const std::string& arg : call.args) add(arg);
    }

    void append_to(Connection& connection) const {
        append_command(connection, static_cast<int>(argv_.size()), argv_.data(), lengths_.data());
    }

private:
    void add(std::string_view element) {
        argv_.push_back(element.data());
        lengths_.push_back(element.size());
    }

    std::string key_count_;
    std::vector<const char*> argv_;
    std::vector<std::size_t> lengths_;
};

void append_load(Connection& connection, std::string_view text) {
    const char* argv[] = {"SCRIPT", "LOAD", text.data()};
    const std::size_t lengths[] = {6, 4, text.size()};
    append_command(connection, 3, argv, lengths);
}

ReplyPtr checked(ReplyPtr reply) {
    if (reply->type == REDIS_REPLY_ERROR) throw error_reply_failure(*reply);
    return reply;
}

void check_load(const redisReply& reply) {
    if (reply.type == REDIS_REPLY_ERROR) throw load_reply_failure(reply);
}

Received next_reply(Connection& connection, int timeout_ms) {
    return receive_reply(connection, Deadline::after_ms(timeout_ms));
}

}  // namespace

namespace {

// One attempt of `command` on the lease's connection, with the reload after
// NOSCRIPT (see run_script).
ReplyPtr script_attempt(RedisClient& client, const ScriptSource& script, const ScriptCommand& command,
                        ConnectionLease& lease) {
    const int timeout_ms = client.settings().reply_timeout_ms;
    const bool unreadable_is_final = client.retry_policy().unreadable_reply_is_final;
    const auto no_reply = [&](const Received& received, const char* message) {
        return missing_reply_failure(received, message, unreadable_is_final);
    };
    Connection& connection = *lease.get();
    command.append_to(connection);
    if (!flush_commands(connection)) throw Error(ErrorKind::connection, true, evalsha_no_reply);
    Received first = next_reply(connection, timeout_ms);
    if (!first.reply) throw no_reply(first, evalsha_no_reply);
    if (!is_no_script_reply(*first.reply)) return checked(std::move(first.reply));

    note_reload(client, script.sha);
    append_load(connection, script.text);
    command.append_to(connection);
    if (!flush_commands(connection)) throw Error(ErrorKind::connection, true, load_no_reply);
    const Received load = next_reply(connection, timeout_ms);
    if (!load.reply) throw no_reply(load, load_no_reply);
    check_load(*load.reply);
    Received again = next_reply(connection, timeout_ms);
    if (!again.reply) throw no_reply(again, evalsha_no_reply);
    // NOSCRIPT right after a successful load: the digest is not the
    // text's, and no retry can change that.
    if (is_no_script_reply(*again.reply)) {
        throw Error(ErrorKind::no_script, false, std::string(again.reply->str, again.reply->len));
    }
    return checked(std::move(again.reply));
}

}  // namespace

ReplyPtr run_script(RedisClient& client, const ScriptSource& script, const ScriptCall& call) {
    const ScriptCommand command(script.sha, call);
    return client.run_attempts(client.route_of(call.keys), [&](ConnectionLease& lease) {
        return script_attempt(client, script, command, lease);
    });
}

namespace {

// Sends the commands of `indexes` (already queued) and reads their replies
// in order into `outcomes`; the calls that met NOSCRIPT go to `lost`. When a
// reply does not come, that call and every later one fail; when it comes but
// cannot be read, that call fails as missing_reply_failure says, and the
// later ones as unanswered (the reader has lost its place in the stream).
void collect_replies(Connection& connection, int timeout_ms, bool unreadable_is_final,
                     const std::vector<std::size_t>& indexes, std::vector<CallOutcome>& outcomes,
                     std::vector<std::size_t>* lost) {
    const bool sent = flush_commands(connection);
    for (std::size_t position = 0; position < indexes.size(); ++position) {
        Received received = sent ? next_reply(connection, timeout_ms) : Received{};
        if (!received.reply) {
            outcomes[indexes[position]].failure = missing_reply_failure(received, evalsha_no_reply, unreadable_is_final);
            const Error unanswered = missing_reply_failure(received, evalsha_no_reply, false);
            for (std::size_t rest = position + 1; rest < indexes.size(); ++rest) {
                outcomes[indexes[rest]].failure = unanswered;
            }
            return;
        }
        CallOutcome& outcome = outcomes[indexes[position]];
        if (lost != nullptr && is_no_script_reply(*received.reply)) {
            lost->push_back(indexes[position]);
        } else if (received.reply->type == REDIS_REPLY_ERROR) {
            outcome.failure = error_reply_failure(*received.reply);
            outcome.refused = outcome.failure->retryable();
        } else {
            outcome.reply = std::move(received.reply);
        }
    }
}

}  // namespace

std::vector<CallOutcome> run_script_batch(RedisClient& client, const ScriptSource& script,
                                          const std::vector<ScriptCall>& calls) {
    std::vector<BatchCall> batch;
    batch.reserve(calls.size());
    for (const ScriptCall& call : calls) batch.push_back(BatchCall{&script, &call});
    return run_script_batch(client, batch);
}

namespace {

// Judges an attempt of a batch's part on `pool` (see RedisClient::run_step).
// Each failed call is told to the topology, as a failed attempt is; an answer
// final by itself after which the topology expects another attempt to
// succeed (READONLY from a demoted primary: the script did not run) makes
// its call refused, to go again. Returns the failure the server's breaker
// counts: the first call's when every call failed for want of the server,
// none when the server answered any. A probe's failure is final: its calls
// do not go again.
std::optional<Error> settle_part(RedisClient& client, std::vector<CallOutcome>& outcomes, const ConnectionPool& pool,
                                 bool probing) {
    BatchVerdict verdict;
    for (CallOutcome& outcome : outcomes) {
        if (!outcome.failure) {
            verdict.answered();
            continue;
        }
        Error& failure = *outcome.failure;
        verdict.failed(failure);
        if (client.topology().attempt_failed(pool, failure) && !failure.retryable()) {
            failure = Error(failure.kind(), true, failure.what());
            outcome.refused = true;
        }
    }
    std::optional<Error> unserved = verdict.failure();
    if (unserved && probing) {
        for (CallOutcome& outcome : outcomes) outcome.refused = false;
    }
    return unserved;
}

// Runs every call of `calls` on one leased connection of `route`'s server.
std::vector<CallOutcome> run_batch_on(RedisClient& client, const Route& route, const std::vector<BatchCall>& calls) {
    std::vector<ScriptCommand> commands;
    commands.reserve(calls.size());
    for (const BatchCall& call : calls) commands.emplace_back(call.script->sha, *call.call);
    const int timeout_ms = client.settings().reply_timeout_ms;
    const bool unreadable_is_final = client.retry_policy().unreadable_reply_is_final;

    const auto settle = [&](std::vector<CallOutcome>& outcomes, const ConnectionPool& pool, bool probing) {
        return settle_part(client, outcomes, pool, probing);
    };
    return client.run_step(route, [&](ConnectionLease& lease) {
        Connection& connection = *lease.get();
        std::vector<CallOutcome> outcomes(calls.size());
        std::vector<std::size_t> all(calls.size());
        for (std::size_t i = 0; i < calls.size(); ++i) {
            all[i] = i;
            commands[i].append_to(connection);
        }
        std::vector<std::size_t> lost;
        collect_replies(connection, timeout_ms, unreadable_is_final, all, outcomes, &lost);
        if (lost.empty()) return outcomes;

        // Every script the server lost is loaded once, then its calls are sent
        // again, all in one more round trip.
        std::vector<const ScriptSource*> scripts;
        for (std::size_t index : lost) {
            const ScriptSource* script = calls[index].script;
            const bool seen = std::any_of(scripts.begin(), scripts.end(),
                                          [&](const ScriptSource* other) { return other->sha == script->sha; });
            if (!seen) scripts.push_back(script);
        }
        for (const ScriptSource* script : scripts) {
            note_reload(client, script->sha);
            append_load(connection, script->text);
        }
        for (std::size_t index : lost) commands[index].append_to(connection);
        const bool sent = flush_commands(connection);
        std::vector<std::optional<Error>> load_failures(scripts.size());
        for (std::size_t i = 0; i < scripts.size(); ++i) {
            const Received load = sent ? next_reply(connection, timeout_ms) : Received{};
            if (!load.reply) {
                // The connection is gone: nothing after this answer will come.
                const Error failure = missing_reply_failure(load, load_no_reply, false);
                for (std::size_t index : lost) outcomes[index].failure = failure;
                return outcomes;
            }
            if (load.reply->type == REDIS_REPLY_ERROR) load_failures[i] = load_reply_failure(*load.reply);
        }
        collect_replies(connection, timeout_ms, unreadable_is_final, lost, outcomes, nullptr);
        for (std::size_t index : lost) {
            for (std::size_t i = 0; i < scripts.size(); ++i) {
                if (load_failures[i] && scripts[i]->sha == calls[index].script->sha) {
                    outcomes[index].reply.reset();
                    outcomes[index].failure = load_failures[i];
                }
            }
        }
        return outcomes;
    }, settle);
}

// A cluster's batch: the calls are grouped by the primary serving their
// slot, each group runs as one batch there, and the calls redirected meanwhile
// run again one by one, following their redirects.
std::vector<CallOutcome> run_routed_batch(RedisClient& client, const std::vector<BatchCall>& calls) {
    std::vector<CallOutcome> outcomes(calls.size());
    struct Group {
        std::shared_ptr<ConnectionPool> pool;
        Route route;
        std::vector<std::size_t> indexes;
    };
    std::vector<Group> groups;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        try {
            Route route = client.route_of(calls[i].call->keys);
            std::shared_ptr<ConnectionPool> pool = client.topology().pool_for(route.slot);
            auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.pool == pool; });
            if (group == groups.end()) group = groups.insert(groups.end(), Group{std::move(pool), std::move(route), {}});
            group->indexes.push_back(i);
        } catch (const Error& failure) {
            outcomes[i].failure = failure;
        }
    }
    std::vector<std::string_view> answering_host(calls.size());  // of each call's redirect
    for (const Group& group : groups) {
        for (std::size_t index : group.indexes) answering_host[index] = group.pool->settings().host;
        std::vector<BatchCall> part;
        part.reserve(group.indexes.size());
        for (std::size_t index : group.indexes) part.push_back(calls[index]);
        try {
            std::vector<CallOutcome> done = run_batch_on(client, group.route, part);
            for (std::size_t k = 0; k < done.size(); ++k) outcomes[group.indexes[k]] = std::move(done[k]);
        } catch (const Error& failure) {
            for (std::size_t index : group.indexes) outcomes[index].failure = failure;
        }
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
        CallOutcome& outcome = outcomes[i];
        if (!outcome.failure) continue;
        const std::optional<Redirect> redirect = parse_redirect(outcome.failure->what(), answering_host[i]);
        if (!redirect) continue;
        if (!redirect->ask) client.topology().moved(*redirect);
        try {
            const ScriptCommand command(calls[i].script->sha, *calls[i].call);
            outcome.reply = client.run_step(client.route_of(calls[i].call->keys), [&](ConnectionLease& lease) {
                return script_attempt(client, *calls[i].script, command, lease);
            });
            outcome.failure.reset();
        } catch (const Error& failure) {
            outcome.failure = failure;
        }
    }
    return outcomes;
}

}  // namespace

namespace {

std::vector<CallOutcome> run_batch_once(RedisClient& client, const std::vector<BatchCall>& calls) {
    if (client.topology().routes_by_slot()) return run_routed_batch(client, calls);
    return run_batch_on(client, Route{}, calls);
}

}  // namespace

namespace {

std::vector<CallOutcome> run_batch_rounds(RedisClient& client, const std::vector<BatchCall>& calls) {
    std::vector<CallOutcome> outcomes = run_batch_once(client, calls);
    // The calls refused before running go again together, each under its own
    // count of attempts, after the longest wait any of them asks for.
    std::vector<int> attempts(calls.size(), 0);
    for (;;) {
        std::vector<std::size_t> again;
        std::chrono::milliseconds wait{0};
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (!outcomes[i].refused) continue;
            const std::optional<std::chrono::milliseconds> next = client.retry_wait(*outcomes[i].failure, attempts[i]);
            if (!next) continue;
            again.push_back(i);
            wait = std::max(wait, *next);
        }
        if (again.empty()) return outcomes;
        interruptible_sleep(wait);
        std::vector<BatchCall> part;
        part.reserve(again.size());
        for (std::size_t index : again) part.push_back(calls[index]);
        try {
            std::vector<CallOutcome> done = run_batch_once(client, part);
            for (std::size_t k = 0; k < again.size(); ++k) outcomes[again[k]] = std::move(done[k]);
        } catch (const Error& failure) {
            // The calls answered before keep their outcomes.
            for (std::size_t index : again) outcomes[index] = CallOutcome{nullptr, failure, false};
        }
    }
}

}  // namespace

std::vector<CallOutcome> run_script_batch(RedisClient& client, const std::vector<BatchCall>& calls) {
    // One operation, whatever its parts and rounds: counted once, and as a
    // failure only when it raises.
    client.count_call();
    try {
        return run_batch_rounds(client, calls);
    } catch (...) {
        client.count_failure();
        throw;
    }
}

}  // namespace vesk
