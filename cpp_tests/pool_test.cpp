// The pool's borrowing protocol: waiting for a lent connection, and shutdown
// while borrowers wait. No Redis is needed: the kernel completes a TCP
// handshake from a listener's backlog, which is all construction requires,
// and no test here sends a command.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "redis_client.hpp"

namespace {

using namespace std::chrono_literals;

// Long enough for a blocked thread to have run ahead if it wrongly could;
// short enough to keep the suite quick.
constexpr auto kStillBlockedWindow = 200ms;
// Generous bound that only proves "did not hang".
constexpr auto kNoHang = 3s;

// A loopback TCP listener that never accepts; connects to it succeed.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) throw std::runtime_error("socket() failed");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t length = sizeof(address);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(fd_);
            throw std::runtime_error("could not listen on loopback");
        }
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

std::string temp_log_file() { return ::testing::TempDir() + "vesk_pool_test.log"; }

std::unique_ptr<vesk::RedisClient> make_client(const Listener& listener, int pool_size) {
    return std::make_unique<vesk::RedisClient>("127.0.0.1", listener.port(), pool_size, 1000, temp_log_file(),
                                               false);
}

std::unique_ptr<vesk::ConnectionPool> make_pool(const Listener& listener, std::size_t size) {
    vesk::ConnectionSettings settings;
    settings.port = listener.port();
    settings.connect_timeout_ms = 1000;
    settings.reply_timeout_ms = 1000;
    return std::make_unique<vesk::ConnectionPool>(settings, size);
}

std::atomic<bool> stop_requested{false};
bool stop_when_requested() { return stop_requested.load(); }

TEST(ConnectionPool, SecondBorrowerWaitsForTheOnlyConnectionAndGetsTheSameOne) {
    Listener listener;
    auto client = make_pool(listener, 1);

    auto first_lease = std::make_unique<vesk::ConnectionLease>(*client);
    vesk::Connection* const first_context = first_lease->get();
    ASSERT_NE(first_context, nullptr);

    std::atomic<bool> second_got_it{false};
    auto second = std::async(std::launch::async, [&] {
        vesk::ConnectionLease lease(*client);
        second_got_it = true;
        return lease.get();
    });

    EXPECT_EQ(second.wait_for(kStillBlockedWindow), std::future_status::timeout);
    EXPECT_FALSE(second_got_it);

    first_lease.reset();
    ASSERT_EQ(second.wait_for(kNoHang), std::future_status::ready);
    EXPECT_EQ(second.get(), first_context);
}

TEST(ConnectionPool, DestructionFailsWaitingBorrowersAndWaitsForHeldLeases) {
    Listener listener;
    auto client = make_pool(listener, 1);
    vesk::ConnectionPool& pool = *client;

    auto held = std::make_unique<vesk::ConnectionLease>(pool);
    auto waiter = std::async(std::launch::async, [&pool]() -> std::string {
        try {
            vesk::ConnectionLease lease(pool);
            return "lent a connection";
        } catch (const std::runtime_error& failure) {
            return failure.what();
        }
    });
    // Let the waiter block on the empty pool. Should it arrive only after
    // shutdown began, it fails the same way: the held lease keeps the client
    // alive until the waiter is gone.
    ASSERT_EQ(waiter.wait_for(kStillBlockedWindow), std::future_status::timeout);

    auto destroyer = std::async(std::launch::async, [&client] { client.reset(); });

    // No ASSERT before the held lease ends: leaving early would block on the
    // destroyer's future, which waits for that very lease.
    const bool waiter_failed = waiter.wait_for(kNoHang) == std::future_status::ready;
    const bool destroyed_early = destroyer.wait_for(kStillBlockedWindow) == std::future_status::ready;
    held.reset();

    ASSERT_TRUE(waiter_failed) << "the waiting borrower was not woken by the shutdown";
    EXPECT_EQ(waiter.get(), "Client is shutting down");
    EXPECT_FALSE(destroyed_early) << "the destructor returned while a lease was still held";
    ASSERT_EQ(destroyer.wait_for(kNoHang), std::future_status::ready);
    destroyer.get();
}

TEST(ConnectionPool, WaitingBorrowerStopsWhenItsInterruptCheckAsks) {
    Listener listener;
    auto pool = make_pool(listener, 1);
    auto held = std::make_unique<vesk::ConnectionLease>(*pool);
    stop_requested = false;

    auto waiter = std::async(std::launch::async, [&pool]() -> std::string {
        vesk::InterruptCheckScope scope(&stop_when_requested);
        try {
            vesk::ConnectionLease lease(*pool);
            return "lent a connection";
        } catch (const vesk::Interrupted&) {
            return "interrupted";
        }
    });
    ASSERT_EQ(waiter.wait_for(kStillBlockedWindow), std::future_status::timeout);
    stop_requested = true;
    const bool stopped = waiter.wait_for(kNoHang) == std::future_status::ready;
    held.reset();
    ASSERT_TRUE(stopped) << "the waiting borrower ignored its interrupt check";
    EXPECT_EQ(waiter.get(), "interrupted");
    // The interrupted borrower took nothing: the only connection is lent again.
    vesk::ConnectionLease again(*pool);
    EXPECT_NE(again.get(), nullptr);
}

TEST(ConnectionPool, PoolSizeBelowOneIsRefused) {
    Listener listener;
    for (const int pool_size : {0, -1}) {
        try {
            make_client(listener, pool_size);
            ADD_FAILURE() << "pool_size " << pool_size << " was accepted";
        } catch (const std::runtime_error& failure) {
            EXPECT_STREQ(failure.what(), "pool_size must be at least 1");
        }
    }
}

}  // namespace
