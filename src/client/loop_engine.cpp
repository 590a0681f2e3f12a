/*
 * Runs script calls over pipelined connections from an event loop. Submitted calls wait in queued_
 * until flush places each on the link of its server, opening one if needed; replies are then
 * matched to the link's entries in order of sending. A reply ends its call, reloads the script,
 * follows a redirect or leads to failed(), which either puts the call in retries_ for on_wakeup or
 * gives the sink its failure. Broken links are only marked dead and stay in links_ until reap(),
 * so references to them hold throughout one flush, readiness event or wakeup.
 */
#include "loop_engine.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "exchange.hpp"
#include "logging.hpp"

namespace vesk {

namespace {

using Clock = Deadline::Clock;

const char* no_reply_message(ReplyCheck check) noexcept {
    switch (check) {
        case ReplyCheck::script: return evalsha_no_reply;
        case ReplyCheck::load: return load_no_reply;
        case ReplyCheck::ping: break;
    }
    return "Redis command failed (Network error?)";
}

// The view points into the reply, which take_replies frees once on_reply returns: text to be kept
// must be copied.
std::string_view reply_text(const redisReply& reply) { return std::string_view(reply.str, reply.len); }

std::string encoded(const std::vector<std::string_view>& words) {
    std::string out;
    encode_command(out, words);
    return out;
}

}  // namespace

// The sums below must match the writes one for one. With one key and two arguments the header
// announces 3 + 1 + 2 = 6 words: EVALSHA, the digest, the key count, the key and both arguments.
// The 7 is the length of "EVALSHA".
std::string evalsha_command(std::string_view sha, const ScriptCall& call) {
    // This runs once per call: the text is sized exactly, then written in place.
    std::size_t size = RespWriter::header_size(3 + call.keys.size() + call.args.size()) + RespWriter::word_size(7) +
                       RespWriter::word_size(sha.size()) + RespWriter::decimal_word_size(call.keys.size());
    for (const std::string& key : call.keys) size += RespWriter::word_size(key.size());
    for (const std::string& arg : call.args) size += RespWriter::word_size(arg.size());
    std::string out;
    RespWriter writer(out, size);
    writer.header(3 + call.keys.size() + call.args.size());
    writer.word("EVALSHA");
    writer.word(sha);
    writer.decimal_word(call.keys.size());
    for (const std::string& key : call.keys) writer.word(key);
    for (const std::string& arg : call.args) writer.word(arg);
    return out;
}

// Finds or adds the entry of the node, so that the calls of a batch going to one server share one
// breaker admission and one verdict. Throws an Error when the breaker refuses. The index returned
// stays good because entries are added at the end and not removed here.
std::size_t LoopBreakers::admit(const std::shared_ptr<ConnectionPool>& node) {
    std::size_t server = 0;
    while (server < servers_.size() && servers_[server]->node != node) ++server;
    if (server == servers_.size()) servers_.push_back(std::unique_ptr<Server>(new Server{node, {policy_, log_}, {}}));
    Server& entry = *servers_[server];
    entry.call.admit(entry.node->breaker(), entry.node->address());
    return server;
}

// One probed server is enough: while it is being probed, failed() gives every call that shares
// this object a single attempt.
bool LoopBreakers::probing() const noexcept {
    return std::any_of(servers_.begin(), servers_.end(),
                       [](const std::unique_ptr<Server>& entry) { return entry->call.probing(); });
}

void LoopBreakers::answered(std::size_t server) noexcept { servers_[server]->verdict.answered(); }

// Takes the final outcome of one call; a call given up passes no server and so adds nothing to a
// verdict, but it must still be counted. With three calls unfinished, the first two bring the
// count to 2 and 1 and return; the third brings it to 0 and reports each server's verdict to its
// breaker. Once at 0, further calls do nothing.
void LoopBreakers::ended(std::optional<std::size_t> server, const Error* failure) noexcept {
    if (server) {
        BatchVerdict& verdict = servers_[*server]->verdict;
        if (failure == nullptr) {
            verdict.answered();
        } else {
            verdict.failed(*failure);
        }
    }
    if (unfinished_ == 0 || --unfinished_ > 0) return;
    for (const std::unique_ptr<Server>& entry : servers_) {
        if (const std::optional<Error> unserved = entry->verdict.failure()) {
            entry->call.failed(*unserved);
        } else {
            entry->call.succeeded();
        }
    }
}

LoopEngine::LoopEngine(std::shared_ptr<RedisClient> client, LoopHost& host, std::size_t max_batch)
    : client_(std::move(client)),
      host_(host),
      max_batch_(max_batch == 0 ? 1 : max_batch),
      reply_timeout_ms_(client_->settings().reply_timeout_ms) {}

LoopEngine::~LoopEngine() = default;

void LoopEngine::submit(std::unique_ptr<LoopCall> call) {
    // After close() or abandon() a call fails at once and is neither counted nor queued.
    if (closed_) {
        call->sink->fail(*closed_);
        return;
    }
    if (!call->batch_item) client_->count_call();
    queued_.push_back(std::move(call));
    // One scheduled flush serves all the calls submitted until it runs, which is what lets them
    // share a write.
    if (!flush_scheduled_) {
        flush_scheduled_ = true;
        host_.schedule_flush();
    }
}

void LoopEngine::submit_batch(std::vector<std::unique_ptr<LoopCall>> calls) {
    const RetryPolicy& policy = client_->retry_policy();
    std::shared_ptr<LoopBreakers> breakers;
    // The verdict is given only after calls.size() outcomes, so each call of the batch has to
    // report its end to this object, even if it was given up.
    if (policy.breaker.failures > 0) breakers = std::make_shared<LoopBreakers>(policy.breaker, client_->log(), calls.size());
    for (std::unique_ptr<LoopCall>& call : calls) {
        call->batch_item = true;
        call->breakers = breakers;
        submit(std::move(call));
    }
}

void LoopEngine::flush() {
    // The flag is cleared and the queue swapped out before any sink runs: a sink that submits a
    // new call then fills a new queue and schedules its own flush, instead of changing the vector
    // being walked.
    flush_scheduled_ = false;
    std::vector<std::unique_ptr<LoopCall>> calls;
    calls.swap(queued_);
    for (std::unique_ptr<LoopCall>& call : calls) {
        // Given up before it was handed over: it never reaches the server.
        if (call->sink->abandoned()) {
            if (call->breakers) call->breakers->ended(std::nullopt, nullptr);
            continue;
        }
        dispatch(std::move(call));
    }
    write_dirty();
    reap();
}

// Finds the live link to the call's server or opens one. An ASK target comes before a node the
// call is bound to, and that before the owner of its slot. Throws an Error if the breaker refuses,
// and the caller then has no link to blame.
LoopEngine::Link& LoopEngine::link_for(LoopCall& call) {
    Topology& topology = client_->topology();
    std::shared_ptr<ConnectionPool> node = call.asking ? topology.pool_at(*call.asking)
                                           : call.node ? call.node
                                                       : topology.pool_for(call.slot);
    const RetryPolicy& policy = client_->retry_policy();
    if (policy.breaker.failures > 0) {
        // A server whose breaker is open is not tried: the call fails at once
        // (not retryable), before any connection is opened.
        if (!call.breakers) call.breakers = std::make_shared<LoopBreakers>(policy.breaker, client_->log(), 1);
        call.breaker_server.reset();  // a refused attempt reached no server
        try {
            call.breaker_server = call.breakers->admit(node);
        } catch (const Error&) {
            topology.call_refused(*node);
            throw;
        }
    }
    for (const std::unique_ptr<Link>& link : links_) {
        if (!link->dead && link->node == node) return *link;
    }
    auto link = std::make_unique<Link>();
    const auto broken = std::find(broken_.begin(), broken_.end(), node);
    // The node lost a connection earlier: this link counts as a reopen, but only once a reply
    // other than a set-up command's has come.
    if (broken != broken_.end()) {
        link->reopening = true;
        broken_.erase(broken);
    }
    link->node = std::move(node);
    link->connection = std::make_unique<LoopConnection>(link->node->settings());
    // Links are held by pointer, so this reference survives growth of links_.
    Link& made = *link;
    links_.push_back(std::move(link));
    // Set-up commands go first; their answers are checked before any call's.
    for (std::vector<std::string>& command : set_up_commands(made.node->settings())) {
        Entry entry;
        entry.kind = Entry::Kind::set_up;
        // Encoded before the move below, since the views point into the command's strings.
        const std::string bytes = encoded(std::vector<std::string_view>(command.begin(), command.end()));
        entry.set_up = std::move(command);
        append(made, std::move(entry), bytes);
    }
    made.dirty = true;
    if (made.connection->connect_deadline().bounded()) {
        wake_at(Clock::now() + std::chrono::duration_cast<Clock::duration>(made.connection->connect_deadline().remaining()));
    }
    return made;
}

void LoopEngine::dispatch(std::unique_ptr<LoopCall> call) {
    Link* link = nullptr;
    try {
        link = &link_for(*call);
    } catch (const Error& failure) {
        // No link was obtained, so null is passed and the topology is not told of a failed
        // attempt.
        failed(std::move(call), failure, nullptr, false);
        return;
    }
    // ASKING holds for just the next command on the connection, so the two are appended back to
    // back.
    if (call->asking) {
        Entry asking;
        asking.kind = Entry::Kind::asking;
        append(*link, std::move(asking), encoded({"ASKING"}));
    }
    Entry entry;
    entry.kind = Entry::Kind::call;
    // The call stays where it is on the heap when its pointer moves, so its command can still be
    // read through this reference.
    LoopCall& placed = *call;
    entry.call = std::move(call);
    append(*link, std::move(entry), placed.command);
    // A large burst is written in portions of max_batch_ calls rather than held until the whole
    // flush has been placed.
    if (++link->calls_unwritten >= max_batch_) write(*link);
}

void LoopEngine::append(Link& link, Entry entry, std::string_view bytes) {
    LoopConnection& connection = *link.connection;
    connection.queue(bytes);
    // The command's end as a position in the whole stream: with 100 bytes sent and 40 waiting, a
    // 60-byte command ends at 200. break_link compares this with bytes_sent() to tell whether the
    // command left in full.
    entry.end = connection.bytes_queued();
    if (reply_timeout_ms_ > 0) {
        // A reply is waited for from the moment its command is queued, and
        // no earlier than the connect's end.
        Clock::time_point from = Clock::now();
        // With 300 ms of the connect left and a reply timeout of 1000 ms, the reply is due 1300 ms
        // from now.
        if (!connection.connected() && connection.connect_deadline().bounded()) {
            from += std::chrono::duration_cast<Clock::duration>(connection.connect_deadline().remaining());
        }
        entry.deadline = from + std::chrono::milliseconds(reply_timeout_ms_);
        // Only the front entry's deadline is watched; on_wakeup looks up that of whichever entry
        // is in front by then.
        if (link.entries.empty()) wake_at(*entry.deadline);
    }
    link.entries.push_back(std::move(entry));
    link.dirty = true;
}

void LoopEngine::write(Link& link) {
    link.dirty = false;
    if (link.dead) return;
    if (link.connection->connected()) link.calls_unwritten = 0;
    if (!link.connection->send_queued()) {
        break_link(link);
        return;
    }
    update_watch(link);
}

void LoopEngine::write_dirty() {
    // By index: a write that breaks a link may open another.
    for (std::size_t i = 0; i < links_.size(); ++i) {
        if (links_[i]->dirty) write(*links_[i]);
    }
}

// Tells the host only of changes, so this can be called after each write at little cost.
void LoopEngine::update_watch(Link& link) {
    const bool read = !link.dead && link.connection->wants_read();
    const bool write = !link.dead && link.connection->wants_write();
    if (read == link.reading && write == link.writing) return;
    link.reading = read;
    link.writing = write;
    host_.watch(link.connection->fd(), read, write);
}

void LoopEngine::on_ready(int fd, bool readable, bool writable) {
    Link* found = nullptr;
    for (const std::unique_ptr<Link>& link : links_) {
        if (!link->dead && link->connection->fd() == fd) found = link.get();
    }
    // An event may arrive for a link that broke in the meantime; it is dropped.
    if (found == nullptr) return;
    Link& link = *found;
    // Writing comes first because it also finishes a pending connect. If it breaks the link, the
    // object is still there until reap(), so the check of dead below is valid.
    if (writable) write(link);
    if (readable && !link.dead) {
        // Replies that arrived before the server closed the connection are handed out before the
        // link is broken; otherwise calls already answered would fail or be sent twice.
        const bool open = link.connection->receive();
        take_replies(link);
        if (!open && !link.dead) break_link(link);
    }
    write_dirty();
    reap();
}

void LoopEngine::take_replies(Link& link) {
    while (!link.dead && !link.entries.empty()) {
        ReplyPtr reply = link.connection->next_reply();
        if (!reply) break;
        // Redis answers in the order of the commands, so the front entry owns this reply. It is
        // taken off first because on_reply may append to the same queue or break the link.
        Entry entry = std::move(link.entries.front());
        link.entries.pop_front();
        on_reply(link, entry, *reply);
    }
    if (link.dead) return;
    if (link.connection->failed()) {
        break_link(link);
        return;
    }
    // A reply nobody asked for: the stream is out of step.
    if (link.entries.empty()) {
        ReplyPtr extra = link.connection->next_reply();
        if (extra || link.connection->failed()) {
            if (!link.connection->failed()) link.connection->fail("Reply to no command");
            break_link(link);
        }
    }
}

void LoopEngine::on_reply(Link& link, Entry& entry, const redisReply& reply) {
    if (link.reopening && entry.kind != Entry::Kind::set_up) {
        link.reopening = false;  // set up in full: a broken connection is replaced
        link.node->count_reopen();
    }
    switch (entry.kind) {
        case Entry::Kind::set_up:
            try {
                check_set_up_reply(entry.set_up, reply);
            } catch (const Error& refused) {
                break_link(link, refused);
            }
            return;
        case Entry::Kind::asking:
            return;  // a refused ASKING shows in the command's own reply
        case Entry::Kind::load:
            // The calls queued behind the load share this object and read the failure from it if
            // they meet NOSCRIPT again. With the digest erased, a later NOSCRIPT starts a new
            // load.
            if (reply.type == REDIS_REPLY_ERROR) entry.reload->failure = load_reply_failure(reply);
            link.loading.erase(entry.load_sha);
            return;
        case Entry::Kind::call:
            break;
    }
    std::unique_ptr<LoopCall> call = std::move(entry.call);
    // Any answer, an error reply included, but "cannot serve now": the server is there.
    const bool unserved = reply.type == REDIS_REPLY_ERROR && error_reply_kind(reply_text(reply)) == ErrorKind::cluster_down;
    // Noted before the reply is judged, so that a server which answers with a redirect or an error
    // counts as answering even though the call goes on elsewhere.
    if (call->breakers && call->breaker_server && !unserved) call->breakers->answered(*call->breaker_server);
    switch (call->check) {
        case ReplyCheck::script:
            on_script_reply(link, std::move(call), reply);
            return;
        case ReplyCheck::load:
            if (reply.type == REDIS_REPLY_ERROR) {
                const std::string_view text = reply_text(reply);
                failed(std::move(call),
                       Error(error_reply_kind(text), refused_before_running(text), "SCRIPT LOAD error: " + std::string(text)),
                       &link, false);
                return;
            }
            break;
        case ReplyCheck::ping:
            break;
    }
    succeed(std::move(call), reply);
}

void LoopEngine::succeed(std::unique_ptr<LoopCall> call, const redisReply& reply) {
    // The breakers hear of the outcome before the sink, whose code may submit further calls.
    if (call->breakers) call->breakers->ended(call->breaker_server, nullptr);
    call->sink->succeed(reply);  // a sink given up drops it
}

void LoopEngine::on_script_reply(Link& link, std::unique_ptr<LoopCall> call, const redisReply& reply) {
    if (reply.type != REDIS_REPLY_ERROR) {
        succeed(std::move(call), reply);
        return;
    }
    if (is_no_script_reply(reply)) {
        // An unset reload means this is the first NOSCRIPT of the attempt: load the script and try
        // again. A set one means that was already done, and the call ends without another retry.
        if (!call->reload) {
            reload(link, std::move(call));
            return;
        }
        // NOSCRIPT right after the load: the load failed, or the digest is not the text's.
        const Error failure = call->reload->failure ? *call->reload->failure
                                                    : Error(ErrorKind::no_script, false, std::string(reply_text(reply)));
        finish(std::move(call), failure);
        return;
    }
    Error failure = error_reply_failure(reply);
    std::optional<Redirect> redirect;
    // A call bound to a node is not moved to another: its redirect is treated as an ordinary error
    // reply.
    if (client_->topology().routes_by_slot() && !call->node) {
        redirect = parse_redirect(reply_text(reply), link.node->settings().host);
    }
    if (redirect) {
        // Past a few redirects the map is in flux: the retry policy's wait
        // gives the cluster time to settle.
        if (call->redirects >= RedisClient::max_redirects) {
            failed(std::move(call), Error(failure.kind(), true, failure.what()), &link, false);
            return;
        }
        ++call->redirects;
        // ASK sends this one call elsewhere and leaves the slot map alone; MOVED corrects the map,
        // after which the call is routed by its slot again.
        if (redirect->ask) {
            call->asking = redirect->target;
        } else {
            client_->topology().moved(*redirect);
            call->asking.reset();
        }
        if (client_->log().reports_events()) client_->log().debug("Following {}", log::printable(failure.what()));
        // The other server has a script cache of its own, so a NOSCRIPT there must be allowed one
        // load too.
        call->reload.reset();
        dispatch(std::move(call));
        return;
    }
    failed(std::move(call), std::move(failure), &link, false);
}

// Puts SCRIPT LOAD and then the call on the same link, whose order guarantees that the load runs
// first. If three calls meet NOSCRIPT together, the first appends the load and itself; the other
// two find the load under way and append only themselves.
void LoopEngine::reload(Link& link, std::unique_ptr<LoopCall> call) {
    const OwnedScript& script = *call->script;
    // One load per script at a time: the calls that meet NOSCRIPT meanwhile
    // are sent again after it.
    std::shared_ptr<Reload>& loading = link.loading[script.sha];
    if (!loading) {
        loading = std::make_shared<Reload>();
        note_reload(*client_, script.sha);
        Entry load;
        load.kind = Entry::Kind::load;
        load.reload = loading;
        load.load_sha = script.sha;
        append(link, std::move(load), encoded({"SCRIPT", "LOAD", script.text}));
    }
    call->reload = loading;
    Entry again;
    again.kind = Entry::Kind::call;
    LoopCall& placed = *call;
    again.call = std::move(call);
    append(link, std::move(again), placed.command);
}

// Decides whether a failed attempt is repeated. The link is null when no connection was obtained;
// `unanswered` says that the command was sent and may have run. The checks go from the strictest
// down: a call given up, a breaker's probe, a batch call that may have run, then the client's
// retry policy.
void LoopEngine::failed(std::unique_ptr<LoopCall> call, Error failure, Link* link, bool unanswered) {
    if (link != nullptr) {
        const bool try_again = client_->topology().attempt_failed(*link->node, failure);
        // The topology can make a failure retryable when it sees reason for another attempt, but
        // it does not take retryability away.
        if (try_again && !failure.retryable()) failure = Error(failure.kind(), true, failure.what());
    }
    // Nobody waits: nothing to retry for.
    if (call->sink->abandoned()) {
        if (call->breakers) call->breakers->ended(std::nullopt, nullptr);
        return;
    }
    // A breaker's probe makes one attempt: its failure opens the breaker again at once.
    if (call->breakers && call->breakers->probing() && failure.retryable()) {
        failure = Error(failure.kind(), false, failure.what());
    }
    // A batch's call that may have run is not sent again.
    if (unanswered && call->batch_item) {
        if (call->breakers) call->breakers->ended(call->breaker_server, &failure);
        call->sink->fail(failure);
        return;
    }
    const std::optional<std::chrono::milliseconds> wait = client_->retry_wait(failure, call->attempt);
    if (!wait) {
        finish(std::move(call), failure);
        return;
    }
    // The next attempt starts afresh: routed by node or slot, with its full number of redirects
    // and one script load. The breakers are not told of an end yet, since the call is still
    // unfinished.
    call->redirects = 0;
    call->asking.reset();
    call->reload.reset();
    const Clock::time_point at = Clock::now() + *wait;
    retries_.emplace(at, std::move(call));
    wake_at(at);
}

void LoopEngine::finish(std::unique_ptr<LoopCall> call, const Error& failure) {
    // Calls of a batch are left out here just as submit() leaves them out of the call count.
    if (!call->batch_item) client_->count_failure();
    if (call->breakers) call->breakers->ended(call->breaker_server, &failure);
    call->sink->fail(failure);
}

// Marks the link dead, ends its watch and works out a failure for each call still waiting on it.
// Calling it again for a dead link does nothing.
void LoopEngine::break_link(Link& link, const std::optional<Error>& cause) {
    if (link.dead) return;
    link.dead = true;
    LoopConnection& connection = *link.connection;
    // A node is remembered, once, if it had a working connection or was already being reopened; a
    // first connect that fails is not a reopen later.
    if ((connection.was_open() || link.reopening) &&
        std::find(broken_.begin(), broken_.end(), link.node) == broken_.end()) {
        broken_.push_back(link.node);
    }
    if (link.reading || link.writing) host_.watch(connection.fd(), false, false);
    link.reading = link.writing = false;
    std::deque<Entry> entries;
    entries.swap(link.entries);

    // What every call failed with when the connection itself did.
    std::optional<Error> common = cause;
    // From here the most specific reason wins: the given cause, the handshake's error, a refused
    // certificate, then a connect that never finished. Without any of them each call is judged by
    // whether it was sent.
    if (!common && connection.handshake_failure()) common = connection.handshake_failure();
    // With TLS 1.3 the client's handshake can finish before the server has checked its
    // certificate, so the refusal may show only in a later read or write.
    if (!common && connection.certificate_refused()) {
        common = Error(ErrorKind::certificate, false, "client certificate refused by the server: " + connection.failure());
    }
    if (!common && !connection.was_open()) {
        common = Error(ErrorKind::connection, true, "Redis Connection Failed: " + connection.failure());
    }
    Received lost;
    lost.timed_out = connection.timed_out();
    lost.unreadable = connection.unreadable();
    const bool unreadable_is_final = client_->retry_policy().unreadable_reply_is_final;
    const std::uint64_t sent = connection.bytes_sent();
    bool first = true;
    std::vector<std::pair<std::unique_ptr<LoopCall>, std::pair<Error, bool>>> outcomes;
    for (Entry& entry : entries) {
        // With 150 bytes sent and entries ending at 100, 150 and 210, the first two left in full
        // and may have run; the third did not, so it gets a retryable connection error and is not
        // marked unanswered.
        const bool was_sent = entry.end <= sent;
        if (entry.kind != Entry::Kind::call) {
            // A set-up, load or ASKING command sent earlier is still owed its reply, so the
            // unparsable one belongs to it and not to the first call.
            if (was_sent) first = false;
            continue;
        }
        const char* message = no_reply_message(entry.call->check);
        if (common) {
            outcomes.emplace_back(std::move(entry.call), std::make_pair(*common, false));
        } else if (!was_sent) {
            outcomes.emplace_back(std::move(entry.call), std::make_pair(Error(ErrorKind::connection, true, message), false));
        } else {
            // Only the oldest call's reply can be the one the reader could not parse.
            Error failure = missing_reply_failure(lost, message, first && unreadable_is_final);
            const bool final_answer = !failure.retryable();
            outcomes.emplace_back(std::move(entry.call), std::make_pair(std::move(failure), !final_answer));
        }
        first = false;
    }
    if (cause || connection.handshake_failure()) {
        if (client_->log().reports_events()) client_->log().debug("Connection set-up failed: {}", log::printable(connection.failure()));
    }
    // Delivered only now that each outcome is fixed, because sinks run here and may submit new
    // calls.
    for (auto& [call, outcome] : outcomes) failed(std::move(call), outcome.first, &link, outcome.second);
}

// Destroys dead links and with them their sockets. It runs last in flush, on_ready and on_wakeup,
// when no reference to a link is in use any more.
void LoopEngine::reap() {
    links_.erase(std::remove_if(links_.begin(), links_.end(), [](const std::unique_ptr<Link>& link) { return link->dead; }),
                 links_.end());
}

// Keeps one timer, the earliest. With a wakeup set for 500 ms, a request for 800 ms is dropped;
// on_wakeup finds that due time again when it runs at 500.
void LoopEngine::wake_at(Clock::time_point at) {
    if (wakeup_ && *wakeup_ <= at) return;
    wakeup_ = at;
    host_.schedule_wakeup(at);
}

void LoopEngine::on_wakeup() {
    // Loops round their timers to a millisecond, and may call a little early:
    // what falls due within that counts as due now.
    const Clock::time_point now = Clock::now() + std::chrono::milliseconds(1);
    if (wakeup_ && now < *wakeup_) {
        host_.schedule_wakeup(*wakeup_);  // too early still: the due time stands
        return;
    }
    wakeup_.reset();
    // Calls whose retry wait is over go again.
    while (!retries_.empty() && retries_.begin()->first <= now) {
        std::unique_ptr<LoopCall> call = std::move(retries_.begin()->second);
        // Taken out before the dispatch, which may add a new retry to the same container.
        retries_.erase(retries_.begin());
        if (call->sink->abandoned()) {
            if (call->breakers) call->breakers->ended(std::nullopt, nullptr);
            continue;
        }
        if (closed_) {
            call->sink->fail(*closed_);
            continue;
        }
        dispatch(std::move(call));
    }
    for (std::size_t i = 0; i < links_.size(); ++i) {
        Link& link = *links_[i];
        if (link.dead) continue;
        LoopConnection& connection = *link.connection;
        if (!connection.was_open() && connection.connect_deadline().expired()) {
            // Not marked as a timed-out reply: break_link sees that the connection never opened
            // and reports a retryable connection failure.
            connection.fail("Connection timed out");
            break_link(link);
        } else if (!link.entries.empty() && link.entries.front().deadline && *link.entries.front().deadline <= now) {
            // The whole connection goes, not just the one call: a late reply would otherwise be
            // matched to the next command in the queue.
            connection.fail("Timed out waiting for a reply", true);
            break_link(link);
        }
    }
    write_dirty();
    reap();
    std::optional<Clock::time_point> next;
    const auto consider = [&](Clock::time_point at) {
        if (!next || at < *next) next = at;
    };
    if (!retries_.empty()) consider(retries_.begin()->first);
    for (const std::unique_ptr<Link>& link : links_) {
        const LoopConnection& connection = *link->connection;
        if (!connection.was_open() && connection.connect_deadline().bounded()) {
            consider(now + std::chrono::duration_cast<Clock::duration>(connection.connect_deadline().remaining()));
        }
        if (!link->entries.empty() && link->entries.front().deadline) consider(*link->entries.front().deadline);
    }
    // `now` already lies a millisecond ahead, so a due time that has passed gives a short wait
    // rather than a timer set in the past.
    if (next) wake_at(std::max(*next, now));
}

void LoopEngine::close(const Error& failure) {
    if (closed_) return;
    // Set before any sink runs, so that a call submitted from a sink's failure is refused at once.
    // A second close() keeps the first reason.
    closed_ = failure;
    std::vector<std::unique_ptr<LoopCall>> calls;
    calls.swap(queued_);
    for (auto& [at, call] : retries_) calls.push_back(std::move(call));
    retries_.clear();
    std::vector<std::unique_ptr<Link>> links;
    links.swap(links_);
    for (std::unique_ptr<Link>& link : links) {
        if (link->reading || link->writing) host_.watch(link->connection->fd(), false, false);
        for (Entry& entry : link->entries) {
            if (entry.call) calls.push_back(std::move(entry.call));
        }
    }
    links.clear();  // every connection closed before any outcome is given
    for (std::unique_ptr<LoopCall>& call : calls) {
        if (!call->sink->abandoned()) call->sink->fail(failure);
    }
}

// Drops everything without a word to the server, the host or the sinks: connections are closed
// silently and waiting calls are destroyed with no outcome. Later calls to submit() fail with the
// error set here.
void LoopEngine::abandon() noexcept {
    closed_ = Error(ErrorKind::connection, false, "Client is closed");
    for (std::unique_ptr<Link>& link : links_) link->connection->abandon();
    links_.clear();
    queued_.clear();
    retries_.clear();
}

}  // namespace vesk
