#pragma once

namespace vesk {

// An object with locks that may be held across a network wait (a topology
// learning its servers). Before fork() every registered object's locks are
// taken, so the child never inherits one held by a thread that does not exist
// there; after fork() both processes release them. Runs before the pools'
// own fork handling, so these locks may be held while a pool is made.
class ForkGuarded {
public:
    virtual void lock_for_fork() noexcept = 0;
    virtual void unlock_after_fork() noexcept = 0;

protected:
    ~ForkGuarded() = default;
};

// Register in the constructor, unregister in the destructor. Thread-safe.
void register_for_fork(ForkGuarded* guarded);
void unregister_for_fork(ForkGuarded* guarded) noexcept;

}  // namespace vesk
