#include <stdexcept>
#include <utility>

#include "redis_client.hpp"

namespace vesk {

ContextPtr RedisClient::take_connection() {
    std::unique_lock<std::mutex> lock(pool_mutex_);
    ++borrowers_;
    pool_cv_.wait(lock, [this] { return !pool_.empty() || shutting_down_; });
    if (shutting_down_) {
        --borrowers_;
        pool_cv_.notify_all();  // the destructor may be waiting for the last borrower
        throw std::runtime_error("Client is shutting down");
    }
    ContextPtr context = std::move(pool_.front());
    pool_.pop_front();
    return context;
}

void RedisClient::give_back_connection(ContextPtr context) noexcept {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    pool_.push_back(std::move(context));
    --borrowers_;
    if (shutting_down_) {
        pool_cv_.notify_all();
    } else {
        pool_cv_.notify_one();
    }
}

ConnectionLease::ConnectionLease(RedisClient& client) : client_(client), context_(client.take_connection()) {
    if (!needs_reopen(*context_)) return;
    // Reopening connects over the network, so it happens outside the pool's
    // lock. On failure the broken connection goes back for a later try and
    // the pool keeps its size.
    try {
        context_ = open_connection(client_.host_, client_.port_, client_.timeout_ms_);
    } catch (...) {
        client_.give_back_connection(std::move(context_));
        throw;
    }
}

ConnectionLease::~ConnectionLease() { client_.give_back_connection(std::move(context_)); }

}  // namespace vesk
