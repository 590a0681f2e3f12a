#include "async_dispatcher.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace vesk {

namespace {

Error closed_error() { return Error(ErrorKind::connection, false, "Client is closed"); }

}  // namespace

AsyncDispatcher::AsyncDispatcher(std::shared_ptr<RedisClient> client, std::size_t workers, std::size_t max_batch)
    : client_(std::move(client)), max_batch_(max_batch == 0 ? 1 : max_batch), owner_pid_(::getpid()) {
    completion_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (completion_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    try {
        for (std::size_t i = 0; i < (workers == 0 ? 1 : workers); ++i) workers_.emplace_back([this] { work(); });
    } catch (...) {
        close();
        ::close(completion_fd_);
        throw;
    }
}

AsyncDispatcher::~AsyncDispatcher() {
    close();
    ::close(completion_fd_);
}

void AsyncDispatcher::submit(std::vector<AsyncRequest> requests) {
    if (requests.empty()) return;
    bool queued = false;
    std::size_t wake = 0;
    {
        std::lock_guard<std::mutex> lock(requests_mutex_);
        if (!closing_) {
            for (AsyncRequest& request : requests) requests_.push_back(std::move(request));
            queued = true;
            // Busy workers take the rest with their next batches; as many
            // idle ones are woken as there are batches waiting.
            const std::size_t batches = (requests_.size() + max_batch_ - 1) / max_batch_;
            wake = std::min(idle_workers_, batches);
        }
    }
    // Notified after unlocking, so a woken worker does not block on the lock.
    for (std::size_t i = 0; i < wake; ++i) requests_cv_.notify_one();
    if (queued) return;
    std::vector<AsyncCompletion> refused;
    refused.reserve(requests.size());
    for (const AsyncRequest& request : requests) refused.push_back(AsyncCompletion{request.id, nullptr, closed_error()});
    complete(std::move(refused));
}

std::vector<AsyncCompletion> AsyncDispatcher::take_completions() {
    std::uint64_t signalled = 0;
    // Read before taking, so that a completion queued after the take always
    // leaves the descriptor readable again.
    (void)::read(completion_fd_, &signalled, sizeof(signalled));
    std::vector<AsyncCompletion> taken;
    std::lock_guard<std::mutex> lock(completions_mutex_);
    taken.swap(completions_);
    return taken;
}

bool AsyncDispatcher::stop_taking_requests(std::deque<AsyncRequest>& abandoned) {
    std::lock_guard<std::mutex> lock(requests_mutex_);
    closing_ = true;
    abandoned.swap(requests_);
    requests_cv_.notify_all();
    return batches_sending_ > 0;
}

void AsyncDispatcher::close() {
    std::deque<AsyncRequest> abandoned;
    stop_taking_requests(abandoned);
    std::vector<AsyncCompletion> refused;
    for (const AsyncRequest& request : abandoned) refused.push_back(AsyncCompletion{request.id, nullptr, closed_error()});
    complete(std::move(refused));
    for (std::thread& worker : workers_) {
        if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
    }
    // No batch runs any more: the client, and its connections, can go.
    client_.reset();
}

void AsyncDispatcher::discard(std::unique_ptr<AsyncDispatcher> dispatcher) noexcept {
    if (!dispatcher) return;
    if (::getpid() != dispatcher->owner_pid_) {
        // A forked child: the workers stayed in the parent, idle ones still
        // count as waiters of requests_cv_, and a lock may be held by one of
        // them, so none of that is touched or freed.
        ::close(dispatcher->completion_fd_);
        dispatcher->completion_fd_ = -1;
        dispatcher->client_.reset();
        (void)dispatcher.release();
        return;
    }
    std::deque<AsyncRequest> dropped;
    if (dispatcher->stop_taking_requests(dropped)) {
        try {
            std::thread([sending = std::move(dispatcher)]() mutable { sending.reset(); }).detach();
        } catch (...) {
            // No thread to spare: the dispatcher was freed here, waiting.
        }
        return;
    }
    // Every worker is idle or about to be: joining them is quick.
    dispatcher.reset();
}

void AsyncDispatcher::complete(std::vector<AsyncCompletion> completions) {
    if (completions.empty()) return;
    bool was_empty;
    {
        std::lock_guard<std::mutex> lock(completions_mutex_);
        was_empty = completions_.empty();
        for (AsyncCompletion& completion : completions) completions_.push_back(std::move(completion));
    }
    // One wake-up per burst: a reader that has not taken the earlier ones yet
    // will take these too.
    if (was_empty) {
        const std::uint64_t one = 1;
        while (::write(completion_fd_, &one, sizeof(one)) < 0 && errno == EINTR) {
        }
    }
}

void AsyncDispatcher::work() {
    for (;;) {
        std::vector<AsyncRequest> batch;
        {
            std::unique_lock<std::mutex> lock(requests_mutex_);
            ++idle_workers_;
            requests_cv_.wait(lock, [this] { return !requests_.empty() || closing_; });
            --idle_workers_;
            if (requests_.empty()) return;  // closing, nothing left
            while (!requests_.empty() && batch.size() < max_batch_) {
                batch.push_back(std::move(requests_.front()));
                requests_.pop_front();
            }
            ++batches_sending_;
        }
        std::vector<ScriptSource> sources;
        std::vector<BatchCall> calls;
        sources.reserve(batch.size());
        calls.reserve(batch.size());
        for (const AsyncRequest& request : batch) sources.push_back(request.script->source());
        for (std::size_t i = 0; i < batch.size(); ++i) calls.push_back(BatchCall{&sources[i], &batch[i].call});

        std::vector<AsyncCompletion> done;
        done.reserve(batch.size());
        try {
            std::vector<CallOutcome> outcomes = run_script_batch(*client_, calls);
            for (std::size_t i = 0; i < batch.size(); ++i) {
                done.push_back(AsyncCompletion{batch[i].id, std::move(outcomes[i].reply), std::move(outcomes[i].failure)});
            }
        } catch (const Error& failure) {
            for (const AsyncRequest& request : batch) done.push_back(AsyncCompletion{request.id, nullptr, failure});
        } catch (const std::exception& failure) {
            const Error wrapped(ErrorKind::connection, false, failure.what());
            for (const AsyncRequest& request : batch) done.push_back(AsyncCompletion{request.id, nullptr, wrapped});
        }
        {
            // Counted out before its outcomes are handed back: once a caller
            // has its outcome, closing no longer waits on the network for it.
            std::lock_guard<std::mutex> lock(requests_mutex_);
            --batches_sending_;
        }
        complete(std::move(done));
    }
}

}  // namespace vesk
