#pragma once

#include "deadline.hpp"

namespace vesk {

enum class SocketWait { ready, timed_out, interrupted };

// Waits until socket `fd` is ready for `events` (POLLIN, POLLOUT; an error
// or a hang-up counts as ready, for the next I/O call to report), until
// `deadline` passes, or, when `interruptible`, until the calling thread's
// interrupt check asks to stop, which it asks between waits of at most one
// interrupt slice. A poll that fails for another reason than a signal counts
// as ready too. Never throws.
SocketWait wait_for_socket(int fd, short events, const Deadline& deadline, bool interruptible);

}  // namespace vesk
