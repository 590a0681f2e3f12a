#pragma once

// The policy script run in process: a PolicyLayout and a PolicyRequest
// against in-memory state, answering exactly the integers the script would
// answer on Redis (same reply layout, same arithmetic, every mode, admissions
// remembered under request ids and the generation a reset advances,
// all-or-nothing policies), so that read_policy_values and the decision are
// shared with the Redis path.
//
// Thread-safe: an operation runs with the store locked.
// Never blocks on I/O; throws only std::bad_alloc. State is kept per engine
// object (so per process): nothing is shared with Redis or other processes.

#include <cstddef>
#include <vector>

#include "local_store.hpp"
#include "policy_call.hpp"

namespace vesk {

class LocalPolicyEngine {
public:
    // Keeps at most `max_identities` identities (the least recently used go first).
    explicit LocalPolicyEngine(std::size_t max_identities);

    // The script's reply: {allowed, denied_by, now, then per limit allowed,
    // limit, remaining, reset_after, retry_after}. Time is request.now_us, or
    // the system clock (us since the epoch) when that is 0. Each limit's
    // layout needs its algorithm's code. A cost beyond a limit's capacity
    // (possible in a shared-out layout only) is denied by that limit, its
    // retry_after the time its full quota takes to come back.
    std::vector<long long> run(const PolicyLayout& policy, const PolicyRequest& request);

    LocalStore& store() noexcept { return store_; }

    static long long system_now_us();

private:
    LocalStore store_;
};

// The layout each of `share` processes enforces so that together they keep
// near the policy's limits: each limit's amounts divided by `share`, rounded
// up (fixed and sliding windows, sliding logs, concurrency: the limit; token
// buckets: capacity and refill; GCRA: rate and burst). Periods, windows and
// lease times stay. A bucket or GCRA whose divided rate could not be counted
// exactly (the bound vesk.limits checks) keeps its own parameters.
PolicyLayout shared_out(const PolicyLayout& policy, long long share);

}  // namespace vesk
