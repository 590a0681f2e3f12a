#pragma once

// The limiter's hot path: a policy compiled once into native form, and the
// operations of vesk.Limiter run from it without Python code per call (keys,
// hashing, arguments, the round trip without the interpreter lock, the
// decision). vesk.limiter keeps the checks that need Python (making the
// policy, the block cache, the failure policy's decision).

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "asyncio_binding.hpp"
#include "local_policy.hpp"
#include "native_client.hpp"
#include "policy_call.hpp"

namespace vesk::python {

// One policy, as vesk.limiter compiled it (its limits checked there).
struct CompiledPolicy {
    pybind11::tuple limits;  // the Limit objects, in order
    std::string sha;
    std::string source;
    PolicyLayout layout;
    bool has_concurrency = false;
    long long max_cost = 0;       // the least capacity among the limits
    std::string max_cost_label;   // the label of the limit that has it

    // `cost` as a number, or TypeError / ValueError saying what is wrong with it.
    long long checked_cost(pybind11::handle cost) const;
};

// The operations of one limiter on one client, or on the in-process engine
// alone (no client).
class LimiterCore {
public:
    // `compile` turns a tuple of limits into a vesk._native.Policy (raising
    // for a bad policy); `fallback(limits, allow, error)` makes the failure
    // policy's decision; `on_error` is "raise", "allow", "deny" or "local"
    // (the engine `local` decides, each limit divided by `local_share`).
    // Without a client, `local` decides every operation, undivided.
    LimiterCore(NativeClient* client, std::string prefix, pybind11::object clock, pybind11::object compile,
                pybind11::object fallback, const std::string& on_error, std::shared_ptr<LocalPolicyEngine> local,
                long long local_share);

    pybind11::object hit(pybind11::handle identity, pybind11::handle limits, pybind11::handle cost,
                         pybind11::handle request_id);
    // peek, reset or refund (`request` is the lease to release, or None).
    pybind11::object operate(PolicyOperation operation, pybind11::handle identity, pybind11::handle limits,
                             pybind11::handle cost, pybind11::handle request);
    pybind11::list hit_many(pybind11::handle items, pybind11::handle limits);
    // The compiled policy of `limits` (a tuple), as a Python object.
    pybind11::object policy(pybind11::handle limits);

    // The same on the asyncio client's engine: PendingCalls of the decisions,
    // made as the calls complete (None first, see mark_loaded). `self` is this
    // core's Python object, which the pending calls keep alive. A hit is sent
    // when first awaited, and keeps `owner` alive until then.
    pybind11::object hit_async(pybind11::handle self, AsyncEngine& engine, pybind11::handle identity,
                               pybind11::handle limits, pybind11::handle cost, pybind11::handle request_id,
                               pybind11::handle owner);
    pybind11::object operate_async(pybind11::handle self, AsyncEngine& engine, PolicyOperation operation,
                                   pybind11::handle identity, pybind11::handle limits, pybind11::handle cost,
                                   pybind11::handle request);
    pybind11::object hit_many_async(pybind11::handle self, AsyncEngine& engine, pybind11::handle items,
                                    pybind11::handle limits);
    // The local engine's decision of an operation that failed before it was
    // sent (on_error "local"); `mode` 1 is a hit (`request` its request id).
    pybind11::object decide_locally(PolicyOperation operation, pybind11::handle identity, pybind11::handle limits,
                                    pybind11::handle cost, pybind11::handle request, pybind11::handle error);

    // The async operations answer None, sending nothing, while the policy's
    // script is not loaded on the client: load it, then mark it so.
    void mark_loaded(pybind11::handle limits);

    struct Entry {
        pybind11::tuple limits;  // holds the limits, so that their addresses name them
        pybind11::object policy_object;
        const CompiledPolicy* policy = nullptr;
        bool loaded = false;  // the script was loaded on this client
        std::unique_ptr<PolicyLayout> shared;  // the layout divided by the local share, once needed
    };

    // One operation's request, owning its texts, so that it outlives the
    // caller's arguments (an asyncio call completes later).
    struct OwnedRequest {
        PolicyOperation operation = PolicyOperation::hit;
        std::string identity;
        long long cost = 1;
        std::string request;
        bool remember = false;
        long long now_us = 0;

        PolicyRequest view() const { return PolicyRequest{operation, identity, cost, request, remember, now_us}; }
    };

    // The decision a reply gives (the failure policy's, for a reply that is
    // not a verdict), and the failure policy's answer to a failure.
    pybind11::object decided(Entry& entry, const redisReply& reply, const OwnedRequest& request,
                             pybind11::handle lease);
    pybind11::object failed(Entry& entry, pybind11::handle error, const OwnedRequest& request, pybind11::handle lease);
    // The local engine's decision: the policy's own (error None, the local
    // backend), or its local share's after `error`.
    pybind11::object decided_locally(Entry& entry, const OwnedRequest& request, pybind11::handle lease,
                                     pybind11::handle error);

private:
    // One operation checked and built, ready to run.
    struct Prepared {
        std::shared_ptr<Entry> entry;
        OwnedRequest request;
        ScriptCall call;         // empty for the local backend
        pybind11::object lease;  // None unless the hit takes or names a lease
    };

    Prepared prepare_hit(pybind11::handle identity, pybind11::handle limits, pybind11::handle cost,
                         pybind11::handle request_id);
    Prepared prepare_operation(PolicyOperation operation, pybind11::handle identity, pybind11::handle limits,
                               pybind11::handle cost, pybind11::handle request);
    // One hit per (identity, cost) item, every item checked.
    std::vector<Prepared> prepare_many(pybind11::handle items, pybind11::handle limits);
    pybind11::object run(const Prepared& prepared);
    pybind11::object submit(pybind11::handle self, AsyncEngine& engine, Prepared prepared,
                            pybind11::handle owner = pybind11::none(), bool lazy = false);

    std::shared_ptr<Entry> entry_for(pybind11::handle limits);
    long long now() const;
    // Whether the entry's script must be loaded before its call; the call
    // that loaded it marks it.
    bool needs_load(Entry& entry) const;
    void mark_loaded(Entry& entry);

    NativeClient* client_;  // null for the local backend
    std::string prefix_;
    pybind11::object clock_;
    pybind11::object compile_;
    pybind11::object fallback_;
    int on_error_;  // 0 raise, 1 allow, 2 deny, 3 local
    std::shared_ptr<LocalPolicyEngine> local_;
    long long local_share_;
    // Compiled policies by the addresses of their limits, for calls that pass
    // the same limit objects again (the usual case); others compile through
    // vesk.limiter, which finds equal policies made before.
    std::unordered_map<std::size_t, std::vector<std::shared_ptr<Entry>>> entries_;
    std::size_t entry_count_ = 0;
    // Scripts loaded on the client (policies of the same algorithms share one).
    std::unordered_set<std::string> loaded_;
};

void bind_limiter(pybind11::module_& module);

}  // namespace vesk::python
