#pragma once

// The six algorithms of the policy scripts (src/vesk/lua/*.lua), in process:
// each check, commit and refund reads and writes one identity's keys in a
// LocalStore exactly as its script section does on Redis, with the same
// integer arithmetic, so every reply slot is the script's. The header of each
// script is the contract; the code below follows it section by section.
// Call with the store locked; nothing blocks, nothing throws but
// std::bad_alloc.

#include <string>

#include "local_store.hpp"

namespace vesk::local {

// Algorithm codes, as vesk.limits numbers them.
enum Code : int { fixed_window = 1, sliding_window = 2, sliding_log = 3, token_bucket = 4, gcra = 5, concurrency = 6 };

// One limit's reply slots.
struct Slots {
    long long allowed = 0;
    long long limit = 0;
    long long remaining = 0;
    long long reset_after = 0;
    long long retry_after = 0;
};

// What a check keeps for its commit (the scripts' "keeps" names).
struct Kept {
    long long values[6] = {};
    bool fresh = false;
};

// One limit's operation: its key, parameters, and the request's time, cost
// and request id (a lease).
struct LimitCall {
    IdentityKeys& keys;
    const std::string& key;
    const long long* params;
    long long now;
    long long cost;
    const std::string& request;
};

void check(int code, const LimitCall& call, Slots& slots, Kept& kept);
void commit(int code, const LimitCall& call, Slots& slots, const Kept& kept);
void refund(int code, const LimitCall& call);

// The largest cost a limit of these parameters can ever admit, and the time
// (us) its full quota takes to come back.
long long capacity(int code, const long long* params);
long long full_quota_after(int code, const long long* params);

long long floor_div(long long a, long long b);
long long ceil_div(long long a, long long b);

}  // namespace vesk::local
