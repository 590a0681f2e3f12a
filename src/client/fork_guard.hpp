#pragma once

#include <memory>
#include <mutex>

namespace vesk {

// An object whose state a forked child must find whole. Before fork() every
// registered object takes its short-held locks, never one held across a
// network wait (the fork would wait for the network, or for good when that
// wait needs something the forking thread holds); after fork() the parent
// releases them, and the child releases them and starts afresh what other
// threads, which do not exist there, had under way. Runs before the pools'
// own fork handling, so these locks may be held while a pool is made.
class ForkGuarded {
public:
    virtual void lock_for_fork() noexcept = 0;
    virtual void unlock_in_parent() noexcept = 0;
    virtual void unlock_in_child() noexcept = 0;

protected:
    ~ForkGuarded() = default;
};

// A mutex that may be held across a network wait, so fork() never takes it:
// a child that inherits it held gets a fresh one instead.
class IoMutex {
public:
    // Blocks until held; the lock releases the very mutex it took.
    std::unique_lock<std::mutex> hold() { return std::unique_lock<std::mutex>(*mutex_); }

    // In a forked child, before any other use: true when a thread of the
    // parent held it (its work will never end here); free either way after.
    bool reset_in_child() noexcept;

private:
    std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
};

// Register in the constructor, unregister in the destructor. Thread-safe.
void register_for_fork(ForkGuarded* guarded);
void unregister_for_fork(ForkGuarded* guarded) noexcept;

}  // namespace vesk
