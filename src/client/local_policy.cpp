/*
 * Decides one request against every limit of a policy, within a single visit to the identity's
 * keys in the store. Parameters and key names are prepared first; inside the visit a reset or
 * refund is applied, a remembered admission may be returned at once, and otherwise each limit is
 * checked. Charges are committed only when no limit denies, so a policy is charged whole or not at
 * all. The slots that check and commit fill are then laid out as one flat reply, and an admission
 * may be stored for repeats. A separate step divides a layout's amounts among several processes.
 */
#include "local_policy.hpp"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <string>

#include "local_algorithms.hpp"

namespace vesk {

namespace {

// The head holds allowed, denied_by and now. Limit i then starts at 3 + 5 * i, so the second limit
// (i = 1) starts at slot 8.
constexpr std::size_t reply_head = 3;
constexpr std::size_t reply_per_limit = 5;
// vesk.limits refuses a bucket or GCRA whose units would pass this.
constexpr long long exact_bound = 1LL << 51;

std::string joined(std::string_view first, std::string_view second) {
    std::string text;
    text.reserve(first.size() + second.size());
    text.append(first).append(second);
    return text;
}

// A limit's parameters for this identity: a spread window's offset is its own.
std::vector<long long> params_for(const LimitLayout& limit, std::string_view identity) {
    // Works on a copy, because the layout is shared by all identities and must keep its own
    // offset.
    std::vector<long long> params = limit.params;
    if (limit.offset_by_identity && params.size() > 2 && params[1] > 0) {
        // The checks above keep the divisor positive. The offset falls in 0 to params[1] - 1 and
        // is the same on each call for an identity: a checksum of 1234567 with a window of 1000
        // gives 567.
        params[2] = static_cast<long long>(crc32(identity) % static_cast<unsigned long long>(params[1]));
    }
    return params;
}

// Rounds up, so a positive amount never becomes zero: 10 among 3 is 12 / 3 = 4.
long long divided(long long amount, long long share) { return (amount + share - 1) / share; }

// Whether `amount` per `per` in `period` us counts exactly (as vesk.limits checks).
bool exact(long long amount, long long per, long long period) {
    // Reducing by the common divisor keeps the units small: 10 per 5 in 60000000 us has g = 5,
    // hence 10 * 12000000 units. The product is taken in 128 bits because it could overflow before
    // it is compared.
    const long long g = std::gcd(per, period);
    const __int128 units = static_cast<__int128>(amount) * (period / g);
    return units < exact_bound && per / g < exact_bound;
}

// The reply must already have its full size, as nothing here grows it.
void write_slots(std::vector<long long>& reply, std::size_t index, const local::Slots& slots) {
    long long* slot = reply.data() + reply_head + reply_per_limit * index;
    slot[0] = slots.allowed;
    slot[1] = slots.limit;
    slot[2] = slots.remaining;
    slot[3] = slots.reset_after;
    slot[4] = slots.retry_after;
}

}  // namespace

LocalPolicyEngine::LocalPolicyEngine(std::size_t max_identities) : store_(max_identities) {}

// Request time comes from the wall clock; the store times key expiry by its own steady clock.
long long LocalPolicyEngine::system_now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::vector<long long> LocalPolicyEngine::run(const PolicyLayout& policy, const PolicyRequest& request) {
    // Read once, so that every limit of the request is judged at the same instant.
    const long long now = request.now_us != 0 ? request.now_us : system_now_us();
    const std::size_t count = policy.limits.size();
    std::vector<std::vector<long long>> params;
    params.reserve(count);
    for (const LimitLayout& limit : policy.limits) params.push_back(params_for(limit, request.identity));
    // LimitCall holds references and a raw parameter pointer, so this string and `params` must
    // stay unchanged until the visit ends.
    const std::string request_id(request.request);
    const std::string& generation_key = policy.generation_suffix;
    const std::string remembered_key = request.remember ? joined(policy.request_infix, request.request) : std::string();

    return store_.with_identity(request.identity, [&](IdentityKeys& keys) {
        auto call = [&](std::size_t i, long long cost) {
            return local::LimitCall{keys, policy.limits[i].key_suffix, params[i].data(), now, cost, request_id};
        };
        PolicyOperation mode = request.operation;
        // Reset and refund change the state, then report it as a peek does.
        if (mode == PolicyOperation::reset) {
            for (const LimitLayout& limit : policy.limits) keys.erase(limit.key_suffix);
            // A missing generation means no decision is remembered to forget.
            if (StoredValue* generation = keys.find(generation_key)) {
                if (generation->numbers.empty()) generation->numbers.push_back(0);
                // Remembered decisions are not searched for and erased: one stored under
                // generation 4 simply stops matching once this becomes 5.
                ++generation->numbers[0];
            }
            mode = PolicyOperation::peek;
        } else if (mode == PolicyOperation::refund) {
            // A refund yields no slots; the checks further down report the state it leaves.
            for (std::size_t i = 0; i < count; ++i) local::refund(policy.limits[i].code, call(i, request.cost));
            mode = PolicyOperation::peek;
        }

        // A remembered decision holds while no reset has started a later generation.
        const bool remembered = mode == PolicyOperation::hit && request.remember;
        long long generation = 0;
        if (remembered) {
            const StoredValue* stored_generation = keys.find(generation_key);
            if (stored_generation != nullptr && !stored_generation->numbers.empty()) {
                generation = stored_generation->numbers[0];
            }
            const StoredValue* earlier = keys.find(remembered_key);
            // Slot 0 is the generation the decision was stored under, and the rest is the reply. A
            // match returns before any check or commit, so a repeated request id is not charged
            // twice and gets the first answer's time.
            if (earlier != nullptr && !earlier->numbers.empty() && earlier->numbers[0] == generation) {
                return std::vector<long long>(earlier->numbers.begin() + 1, earlier->numbers.end());
            }
        }

        std::vector<long long> reply(reply_head + reply_per_limit * count, 0);
        reply[0] = 1;
        reply[2] = now;
        std::vector<local::Kept> kept(count);
        std::vector<local::Slots> slots(count);
        // Counts limits from 1, leaving 0 to mean that none denied.
        std::size_t denied_by = 0;
        // Does not stop at a denial, since the reply carries the slots of every limit.
        for (std::size_t i = 0; i < count; ++i) {
            const int code = policy.limits[i].code;
            const long long most = local::capacity(code, params[i].data());
            if (request.cost <= most) {
                local::check(code, call(i, request.cost), slots[i], kept[i]);
            } else {
                // Never admitted here: answered as the full quota's check, denied.
                local::check(code, call(i, most), slots[i], kept[i]);
                slots[i].allowed = 0;
                // The check for the full quota may have passed and given no wait, so the longer of
                // the two times is reported.
                slots[i].retry_after = std::max(slots[i].retry_after, local::full_quota_after(code, params[i].data()));
            }
            if (slots[i].allowed == 0 && denied_by == 0) denied_by = i + 1;
        }
        if (denied_by == 0) {
            // A peek ends with the checks. Commits receive the slots as writable, so the reply is
            // filled in only after them.
            if (mode == PolicyOperation::hit) {
                for (std::size_t i = 0; i < count; ++i) {
                    local::commit(policy.limits[i].code, call(i, request.cost), slots[i], kept[i]);
                }
            }
        } else {
            reply[0] = 0;
            reply[1] = static_cast<long long>(denied_by);
        }
        for (std::size_t i = 0; i < count; ++i) write_slots(reply, i, slots[i]);

        // Only an admission is remembered: a denial charged nothing, so its retry is decided afresh.
        if (remembered && denied_by == 0) {
            // Rounds microseconds up to whole milliseconds: 1500 gives 2499 / 1000 = 2. Rounding
            // down could give 0, which expire_ms treats as an erase.
            const long long ttl_ms = local::floor_div(policy.remember_us + 999, 1000);
            StoredValue& decision = keys.put(remembered_key);
            decision.numbers.assign(1, generation);
            decision.numbers.insert(decision.numbers.end(), reply.begin(), reply.end());
            keys.expire_ms(remembered_key, ttl_ms);
            // Renewed in the same step and for the same time as the decision, so the decision does
            // not outlive the generation it is compared with.
            keys.put(generation_key).numbers.assign(1, generation);
            keys.expire_ms(generation_key, ttl_ms);
        }
        return reply;
    });
}

PolicyLayout shared_out(const PolicyLayout& policy, long long share) {
    PolicyLayout shared = policy;
    if (share <= 1) return shared;
    for (LimitLayout& limit : shared.limits) {
        std::vector<long long>& p = limit.params;
        switch (limit.code) {
            case local::token_bucket: {
                const long long capacity = divided(p[0], share), refill = divided(p[1], share);
                // Dividing can lose a common factor with the period: a refill of 1000 in 1000000
                // us needs 1000 units a token, but 334 needs 500000. Both amounts change together
                // or neither does.
                if (exact(capacity, refill, p[2])) {
                    p[0] = capacity;
                    p[1] = refill;
                }
                break;
            }
            case local::gcra: {
                // The order differs from the bucket's: rate, period, burst.
                const long long rate = divided(p[0], share), burst = divided(p[2], share);
                if (exact(burst, rate, p[1])) {
                    p[0] = rate;
                    p[2] = burst;
                }
                break;
            }
            default:
                // Only the first parameter is an amount here; the windows and lease times after it
                // stay whole.
                p[0] = divided(p[0], share);
                break;
        }
    }
    return shared;
}

}  // namespace vesk
