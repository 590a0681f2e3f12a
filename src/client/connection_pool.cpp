#include "connection_pool.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "errors.hpp"
#include "interrupt.hpp"
#include "logging.hpp"

namespace vesk {

// Every live pool, so that fork() can leave each one in a usable state in
// the child. Before fork() no log line is being written and every pool's
// mutex is taken (pools hold it only briefly and never while waiting for
// anything else), so the child never inherits a pool in the middle of a
// change or a log sink's lock.
struct ForkHandlers {
    static std::mutex& registry_mutex() {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<ConnectionPool*>& registry() {
        static std::vector<ConnectionPool*> pools;
        return pools;
    }

    static void prepare() noexcept {
        log::fork_gate().lock();
        registry_mutex().lock();
        for (ConnectionPool* pool : registry()) pool->pool_mutex_.lock();
    }
    static void parent() noexcept {
        for (ConnectionPool* pool : registry()) pool->pool_mutex_.unlock();
        registry_mutex().unlock();
        log::fork_gate().unlock();
    }
    static void child() noexcept {
        for (ConnectionPool* pool : registry()) {
            pool->drop_inherited_connections();
            pool->pool_mutex_.unlock();
        }
        registry_mutex().unlock();
        log::renew_fork_gate();
    }

    static void install() {
        static std::once_flag installed;
        std::call_once(installed, [] { pthread_atfork(&prepare, &parent, &child); });
    }

    static void add(ConnectionPool* pool) {
        install();
        std::lock_guard<std::mutex> lock(registry_mutex());
        registry().push_back(pool);
    }
    static void remove(ConnectionPool* pool) noexcept {
        std::lock_guard<std::mutex> lock(registry_mutex());
        auto& pools = registry();
        pools.erase(std::remove(pools.begin(), pools.end(), pool), pools.end());
    }
};

void install_pool_fork_handlers() { ForkHandlers::install(); }

namespace {

std::string address_of(const ConnectionSettings& settings) {
    if (!settings.unix_socket_path.empty()) return settings.unix_socket_path;
    const std::string port = std::to_string(settings.port);
    if (settings.host.find(':') != std::string::npos) return "[" + settings.host + "]:" + port;
    return settings.host + ":" + port;
}

}  // namespace

ConnectionPool::ConnectionPool(ConnectionSettings settings, std::size_t size)
    : settings_(std::move(settings)), address_(address_of(settings_)), pool_cv_(std::make_unique<std::condition_variable>()) {
    connections_.reserve(size);
    returned_at_.assign(size, Clock::time_point{});
    // A failure leaves the constructor with the opened connections still in
    // connections_, whose destruction closes them.
    for (std::size_t slot = 0; slot < size; ++slot) {
        connections_.push_back(open_connection(settings_));
        pool_.push_back(slot);
    }
    ForkHandlers::add(this);
}

ConnectionPool::ConnectionPool(ConnectionSettings settings, std::size_t size, Deferred)
    : settings_(std::move(settings)), address_(address_of(settings_)), pool_cv_(std::make_unique<std::condition_variable>()) {
    connections_.resize(size);
    returned_at_.assign(size, Clock::time_point{});
    for (std::size_t slot = 0; slot < size; ++slot) pool_.push_back(slot);
    ForkHandlers::add(this);
}

ConnectionPool::~ConnectionPool() {
    ForkHandlers::remove(this);
    std::unique_lock<std::mutex> lock(pool_mutex_);
    shutting_down_ = true;
    pool_cv_->notify_all();
    pool_cv_->wait(lock, [this] { return borrowers_ == 0; });
}

ConnectionPool::Taken ConnectionPool::take_slot() {
    std::unique_lock<std::mutex> lock(pool_mutex_);
    ++borrowers_;
    while (pool_.empty() && !shutting_down_) {
        if (pool_cv_->wait_for(lock, interrupt_slice) == std::cv_status::no_timeout) continue;
        // The check may take the caller's own locks; never hold ours then.
        lock.unlock();
        const bool stop = interruption_requested();
        lock.lock();
        if (stop) {
            --borrowers_;
            pool_cv_->notify_all();  // the destructor may be waiting for the last borrower
            throw Interrupted{};
        }
    }
    if (shutting_down_) {
        --borrowers_;
        pool_cv_->notify_all();
        throw Error(ErrorKind::connection, true, "Client is shutting down");
    }
    const std::size_t slot = pool_.front();
    pool_.pop_front();
    return Taken{slot, Clock::now() - returned_at_[slot] >= settings_.trust_idle_connection_for};
}

void ConnectionPool::give_back_slot(std::size_t slot) noexcept {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(pool_mutex_);
    pool_.push_back(slot);
    returned_at_[slot] = now;
    --borrowers_;
    if (shutting_down_) {
        pool_cv_->notify_all();
    } else {
        pool_cv_->notify_one();
    }
}

void ConnectionPool::replace_connection(std::size_t slot, ConnectionPtr fresh) noexcept {
    ConnectionPtr old;
    {
        // Under the lock, so that a fork never sees the slot half replaced.
        std::lock_guard<std::mutex> lock(pool_mutex_);
        old = std::exchange(connections_[slot], std::move(fresh));
    }
    if (old) reopens_.fetch_add(1, std::memory_order_relaxed);
}

void ConnectionPool::drop_inherited_connections() noexcept {
    std::vector<bool> idle(connections_.size(), false);
    for (std::size_t slot : pool_) idle[slot] = true;
    for (std::size_t slot = 0; slot < connections_.size(); ++slot) {
        ConnectionPtr& connection = connections_[slot];
        if (!connection) continue;
        if (idle[slot]) {
            connection->abandon();
            continue;
        }
        // Lent to a thread that does not exist here, which may have left it
        // half-way through an update: only its socket is closed, and the rest
        // (TLS session included) is left alone for good rather than freed.
        const int fd = connection->context().fd;
        if (fd >= 0) ::close(fd);
        (void)connection.release();
    }
    // Only the forking thread exists in the child: connections lent to other
    // threads will never come back, and waiters counted in the inherited
    // condition variable do not exist. Every slot is idle again, and the old
    // condition variable is left alone rather than destroyed with phantom
    // waiters.
    pool_.clear();
    for (std::size_t slot = 0; slot < connections_.size(); ++slot) pool_.push_back(slot);
    returned_at_.assign(connections_.size(), Clock::time_point{});
    borrowers_ = 0;
    (void)pool_cv_.release();
    pool_cv_ = std::make_unique<std::condition_variable>();
}

ConnectionLease::ConnectionLease(ConnectionPool& pool) : pool_(pool) {
    const ConnectionPool::Taken taken = pool.take_slot();
    slot_ = taken.slot;
    // A slot is empty when its connection was deferred, or in a forked
    // child whose parent had it lent.
    const bool had_connection = get() != nullptr;
    if (had_connection && !needs_reopen(*get(), taken.check_socket)) return;
    // Reopening connects over the network, so it happens outside the pool's
    // lock. On failure the broken connection goes back for a later try and
    // the pool keeps its size.
    try {
        pool_.replace_connection(slot_, open_connection(pool_.settings_));
        reopened_ = had_connection;
    } catch (...) {
        // Whatever made it fail the check, the old connection must be
        // reopened on its next turn, however soon that comes.
        if (get() != nullptr) mark_broken(get()->context(), "Reopening the connection failed");
        pool_.give_back_slot(slot_);
        throw;
    }
}

ConnectionLease::~ConnectionLease() { pool_.give_back_slot(slot_); }

}  // namespace vesk
