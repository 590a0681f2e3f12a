#include "fork_guard.hpp"

#include "connection_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace vesk {

namespace {

std::mutex& registry_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<ForkGuarded*>& registry() {
    static std::vector<ForkGuarded*> guarded;
    return guarded;
}

void prepare() noexcept {
    registry_mutex().lock();
    for (ForkGuarded* guarded : registry()) guarded->lock_for_fork();
}

void release_in_parent() noexcept {
    for (ForkGuarded* guarded : registry()) guarded->unlock_in_parent();
    registry_mutex().unlock();
}

void release_in_child() noexcept {
    for (ForkGuarded* guarded : registry()) guarded->unlock_in_child();
    registry_mutex().unlock();
}

}  // namespace

void register_for_fork(ForkGuarded* guarded) {
    static std::once_flag installed;
    // Prepare handlers run in the reverse order of installation: installed
    // after the pools', this one's runs before theirs.
    std::call_once(installed, [] {
        install_pool_fork_handlers();
        pthread_atfork(&prepare, &release_in_parent, &release_in_child);
    });
    std::lock_guard<std::mutex> lock(registry_mutex());
    registry().push_back(guarded);
}

bool IoMutex::reset_in_child() noexcept {
    if (mutex_->try_lock()) {
        mutex_->unlock();
        return false;
    }
    // Held by a thread that does not exist here: left alone for good rather
    // than destroyed locked.
    static_cast<void>(mutex_.release());
    mutex_ = std::make_unique<std::mutex>();
    return true;
}

void unregister_for_fork(ForkGuarded* guarded) noexcept {
    std::lock_guard<std::mutex> lock(registry_mutex());
    auto& all = registry();
    all.erase(std::remove(all.begin(), all.end(), guarded), all.end());
}

}  // namespace vesk
