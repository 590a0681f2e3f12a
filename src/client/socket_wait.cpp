/*
 * Waits on one socket with poll, in slices, so that the deadline and the interrupt check get their
 * turn.
 */
#include "socket_wait.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "interrupt.hpp"

namespace vesk {

SocketWait wait_for_socket(int fd, short events, const Deadline& deadline, bool interruptible) {
    for (;;) {
        auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(interrupt_slice);
        if (deadline.bounded()) {
            // Rounded up: with 0.4 ms left it waits 1 ms instead of giving up early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.remaining());
            if (left.count() == 0) return SocketWait::timed_out;
            slice = std::min(slice, left);
        }
        pollfd socket{};
        socket.fd = fd;
        socket.events = events;
        const int ready = ::poll(&socket, 1, static_cast<int>(slice.count()));
        if (ready > 0) return SocketWait::ready;
        if (ready < 0 && errno != EINTR) return SocketWait::ready;
        // Reached after an elapsed slice or a signal; without an interrupt, the wait goes on.
        if (interruptible && interruption_requested()) return SocketWait::interrupted;
    }
}

}  // namespace vesk
