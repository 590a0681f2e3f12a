#include "fork_guard.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace vesk {
namespace {

// What a forked child's use of `mutex` exits with: 0 when reset_in_child
// said `held` and the mutex could then be taken. A child that would wait
// for good is ended by its alarm.
int child_exit_status(IoMutex& mutex, bool held) {
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(10);
        const bool was_held = mutex.reset_in_child();
        const std::unique_lock<std::mutex> lock = mutex.hold();
        _exit(was_held == held ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(IoMutex, AChildGetsItFreeWhenAThreadOfTheParentHeldItAcrossTheFork) {
    IoMutex mutex;
    std::promise<void> held;
    std::promise<void> done;
    std::thread holder([&] {
        const std::unique_lock<std::mutex> lock = mutex.hold();
        held.set_value();
        done.get_future().wait();
    });
    held.get_future().wait();

    EXPECT_EQ(child_exit_status(mutex, true), 0);

    done.set_value();
    holder.join();
}

TEST(IoMutex, AChildKeepsItAsItWasWhenNobodyHeldIt) {
    IoMutex mutex;

    EXPECT_EQ(child_exit_status(mutex, false), 0);
    const std::unique_lock<std::mutex> lock = mutex.hold();  // the parent's is untouched
}

}  // namespace
}  // namespace vesk
