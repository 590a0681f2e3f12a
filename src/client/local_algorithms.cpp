/*
 * Runs six rate-limiting algorithms on an in-process key store, with integer arithmetic on
 * microsecond times. For each algorithm, a check reads the key's state, fills the answer in Slots
 * and leaves intermediate results in Kept. A commit then charges the cost from those results
 * without recomputing them, so it must follow an allowed check of the same call, with the key
 * unchanged in between. A refund works from the stored state alone. The three dispatchers near the
 * end pick the algorithm by its code.
 */
#include "local_algorithms.hpp"

#include <algorithm>
#include <numeric>

namespace vesk::local {

namespace {

// Added to every expiry, as the scripts' EXPIRY_GRACE_MS.
constexpr long long expiry_grace_ms = 1000;
// The sliding log renumbers its totals past this, as the script does.
constexpr long long log_renumber_above = 1LL << 52;

using Wide = __int128;

// The scripts' expire_us: whole milliseconds rounded up, plus the grace.
void expire_us(const LimitCall& call, long long ttl_us) {
    // Rounding up keeps the key from expiring early: 1500 us becomes 2 ms, and 1002 ms with the
    // grace.
    call.keys.expire_ms(call.key, floor_div(ttl_us + 999, 1000) + expiry_grace_ms);
}

// A hash's integer fields, `count` of them (0 for a field never written).
long long& field(StoredValue& value, std::size_t index, std::size_t count) {
    // Growing the vector can move its elements, so a reference returned earlier must not be used
    // after a call that grows it.
    if (value.numbers.size() < count) value.numbers.resize(count, 0);
    return value.numbers[index];
}

// floor(a * b / c) and the remainder, for a, b >= 0 and c >= 1.
struct Quotient {
    long long q;
    long long r;
};
Quotient mul_div(long long a, long long b, long long c) {
    // The product is taken in 128 bits because two 64-bit factors can overflow long long; the
    // quotient itself must fit 64 bits.
    const Wide product = static_cast<Wide>(a) * b;
    const Wide q = product / c;
    return {static_cast<long long>(q), static_cast<long long>(product - q * c)};
}

// ---- fixed window: $1..$3 limit, window, offset; state {w, n} ----------------

void fixed_check(const LimitCall& call, Slots& slots, Kept& kept) {
    const long long limit = call.params[0], window = call.params[1], offset = call.params[2];
    // Windows are numbered from the offset. With window 60, offset 0 and now 130, the number is 2
    // and the window ends in 3 * 60 - 130 = 50.
    long long number = floor_div(call.now - offset, window);
    long long used = 0;
    const StoredValue* stored = call.keys.find(call.key);
    // A stored window later than the clock's is kept as the current one, so a clock that steps
    // back does not reopen an earlier window with an empty count.
    if (stored != nullptr && !stored->numbers.empty() && stored->numbers[0] >= number) {
        number = stored->numbers[0];
        used = stored->numbers.size() > 1 ? stored->numbers[1] : 0;
        kept.fresh = false;
    } else {
        kept.fresh = true;
    }
    const long long reset = (number + 1) * window + offset - call.now;
    kept.values[0] = number;
    kept.values[1] = reset;
    slots.limit = limit;
    // A spent quota leaves `remaining` as the caller passed it, and an unused window likewise
    // leaves `reset_after` alone.
    if (used < limit) slots.remaining = limit - used;
    if (used > 0) slots.reset_after = reset;
    if (used + call.cost <= limit) {
        slots.allowed = 1;
    } else {
        slots.retry_after = reset;
    }
}

// A fresh window replaces the old state and sets the expiry. Later charges in that window just add
// to the count, because its end, and so the expiry, does not move.
void fixed_commit(const LimitCall& call, Slots& slots, const Kept& kept) {
    const long long reset = kept.values[1];
    StoredValue& value = call.keys.put(call.key);
    if (kept.fresh) {
        value.numbers = {kept.values[0], call.cost};
        call.keys.expire_ms(call.key, floor_div(reset + 999, 1000) + expiry_grace_ms);
    } else {
        field(value, 1, 2) += call.cost;
    }
    slots.remaining -= call.cost;
    slots.reset_after = reset;
}

void fixed_refund(const LimitCall& call) {
    const long long window = call.params[1], offset = call.params[2];
    StoredValue* stored = call.keys.find(call.key);
    // A charge made in a window that has since ended no longer counts against anything, so there
    // is nothing to give back.
    if (stored == nullptr || stored->numbers.empty() || stored->numbers[0] < floor_div(call.now - offset, window)) return;
    long long& used = field(*stored, 1, 2);
    // Clamped at 0, so refunding more than was counted cannot create extra quota.
    used = used > call.cost ? used - call.cost : 0;
}

// ---- sliding window: $1..$2 limit, window; state {w, c, p} -------------------

struct SlidingState {
    long long number, elapsed, prev, curr;
    bool stored;
    long long stored_number;
};

// Brings the stored counts to the window in force, which is the later of the clock's and the
// stored one. In the same window both counts stand; one window later the stored current count
// becomes the previous one; after a longer gap both are 0.
SlidingState sliding_state(const LimitCall& call, long long window) {
    SlidingState state{floor_div(call.now, window), 0, 0, 0, false, 0};
    const StoredValue* stored = call.keys.find(call.key);
    if (stored != nullptr && !stored->numbers.empty()) {
        state.stored = true;
        state.stored_number = stored->numbers[0];
        if (state.stored_number > state.number) state.number = state.stored_number;
    }
    // The clamp matters when the stored window lies ahead of the clock: the window then counts as
    // just begun.
    state.elapsed = std::max(0LL, call.now - state.number * window);
    if (state.stored) {
        const long long c = stored->numbers.size() > 1 ? stored->numbers[1] : 0;
        const long long p = stored->numbers.size() > 2 ? stored->numbers[2] : 0;
        if (state.stored_number == state.number) {
            state.prev = p;
            state.curr = c;
        } else if (state.stored_number == state.number - 1) {
            state.prev = c;
        }
    }
    return state;
}

// The time at which the count of window `number` weighs nothing in the window after it. Its share
// floor(count * left / window) reaches 0 once left <= (window - 1) / count. With window 100, count
// 3 and number 0, that is 200 - 33 = 167: 33 left gives 0, while 34 would still give 1. The count
// must be at least 1.
long long fades_at(long long count, long long number, long long window) {
    return (number + 2) * window - (window - 1) / count;
}

long long empty_after(long long prev, long long curr, long long number, long long window, long long now) {
    // The current count fades during the next window, after the previous count has gone, so it
    // alone decides when it is above 0.
    if (curr > 0) return fades_at(curr, number, window) - now;
    if (prev > 0) return fades_at(prev, number - 1, window) - now;
    return 0;
}

// The earliest time at which the cost fits, if nothing else is charged. It first looks for a
// moment in the current window when the previous count has faded enough, then tries the start of
// the next window, and last the fading of the current count within that next window.
long long admitted_at(long long prev, long long curr, long long cost, long long limit, long long window, long long number) {
    long long room = limit - curr - cost;
    if (room >= 0 && prev > 0) {
        // The previous count's share must not exceed `room`, so the time left must be strictly
        // below (room + 1) * window / prev; an exact quotient is therefore lowered by 1. With
        // window 100, limit 10, prev 8, curr 4 and cost 2, room is 4, 500 / 8 gives 62, and the
        // call fits 38 into the window.
        const Quotient quotient = mul_div(room + 1, window, prev);
        const long long span = quotient.r == 0 ? quotient.q - 1 : quotient.q;
        if (span >= 1) return (number + 1) * window - span;
    }
    const long long next_start = (number + 1) * window;
    // In the next window the current count takes the place of the previous one, at full weight
    // when that window starts.
    room = limit - cost;
    if (curr <= room) return next_start;
    const Quotient quotient = mul_div(room + 1, window, curr);
    const long long span = quotient.r == 0 ? quotient.q - 1 : quotient.q;
    return next_start + window - span;
}

void sliding_check(const LimitCall& call, Slots& slots, Kept& kept) {
    const long long limit = call.params[0], window = call.params[1];
    const SlidingState state = sliding_state(call, window);
    // The previous count is weighted by the part of the window still left, rounded down. With
    // window 100, elapsed 25, prev 8 and curr 3, this gives 6 + 3 = 9.
    const long long weighted = mul_div(state.prev, window - state.elapsed, window).q + state.curr;
    kept.fresh = !state.stored || state.stored_number != state.number;
    kept.values[0] = state.number;
    kept.values[1] = state.prev;
    // The state must last to the end of the next window, where this window's count is still
    // weighed.
    kept.values[2] = (state.number + 2) * window - call.now;
    kept.values[3] = empty_after(state.prev, state.curr + call.cost, state.number, window, call.now);
    slots.limit = limit;
    if (weighted < limit) slots.remaining = limit - weighted;
    const long long reset = empty_after(state.prev, state.curr, state.number, window, call.now);
    if (reset > 0) slots.reset_after = reset;
    if (weighted + call.cost <= limit) {
        slots.allowed = 1;
    } else {
        const long long retry = admitted_at(state.prev, state.curr, call.cost, limit, window, state.number) - call.now;
        if (retry > 0) slots.retry_after = retry;
    }
}

void sliding_commit(const LimitCall& call, Slots& slots, const Kept& kept) {
    StoredValue& value = call.keys.put(call.key);
    if (kept.fresh) {
        // A fresh state has no charges in its window yet, so the cost alone is the current count.
        // The previous count is stored beside it because this write replaces the state it came
        // from.
        value.numbers = {kept.values[0], call.cost, kept.values[1]};
        expire_us(call, kept.values[2]);
    } else {
        field(value, 1, 3) += call.cost;
    }
    slots.remaining -= call.cost;
    slots.reset_after = kept.values[3];
}

void sliding_refund(const LimitCall& call) {
    const long long window = call.params[1];
    SlidingState state = sliding_state(call, window);
    if (state.prev + state.curr <= 0) return;
    // Takes the refund from the current count first and the rest from the previous one: cost 5
    // with curr 3 and prev 4 leaves 0 and 2.
    const long long from_curr = std::min(call.cost, state.curr);
    state.curr -= from_curr;
    state.prev = std::max(0LL, state.prev - (call.cost - from_curr));
    StoredValue& value = call.keys.put(call.key);
    value.numbers = {state.number, state.curr, state.prev};
    // The expiry set when a window was first stored still holds, so it is renewed only when the
    // state moves to another window.
    if (!state.stored || state.stored_number != state.number) expire_us(call, (state.number + 2) * window - call.now);
}

// ---- sliding log: $1..$2 limit, window; state: entries, oldest first ---------

using Log = std::deque<LogEntry>;

// The first entry later than `cutoff` (entries are in time order).
Log::const_iterator first_after(const Log& log, long long cutoff) {
    // Strictly later: an entry exactly one window old has already left the log.
    return std::upper_bound(log.begin(), log.end(), cutoff,
                            [](long long time, const LogEntry& entry) { return time < entry.time; });
}

// The first entry from `from` on whose total reaches `total`.
Log::const_iterator first_reaching(const Log& log, Log::const_iterator from, long long total) {
    // Binary search is possible because the totals grow along the log.
    return std::lower_bound(from, log.end(), total, [](const LogEntry& entry, long long value) { return entry.total < value; });
}

// Each entry carries the running total up to and including itself, so the live cost is a
// subtraction instead of a sum. For costs 3, 2, 4 the totals are 3, 5, 9; once the first entry is
// out of the window, the base is 5 - 2 = 3 and the live cost 6.
void log_check(const LimitCall& call, Slots& slots, Kept& kept) {
    const long long limit = call.params[0], window = call.params[1];
    const long long cutoff = call.now - window;
    long long total = 0, base = 0, live = 0, stamp = call.now;
    const StoredValue* stored = call.keys.find(call.key);
    static const Log empty;
    const Log& log = stored != nullptr ? stored->log : empty;
    const auto first = first_after(log, cutoff);
    if (first != log.end()) {
        const LogEntry& newest = log.back();
        total = newest.total;
        base = first->total - first->cost;
        live = newest.total - base;
        // A new entry is never stamped earlier than the newest one, since the searches need the
        // log in time order.
        if (newest.time > call.now) stamp = newest.time;
        slots.reset_after = newest.time + window - call.now;
    }
    kept.values[0] = cutoff;
    kept.values[1] = stamp;
    kept.values[2] = total;
    kept.values[3] = base;
    kept.values[4] = live;
    kept.values[5] = stamp + window - call.now;
    slots.limit = limit;
    if (live < limit) slots.remaining = limit - live;
    if (live + call.cost <= limit) {
        slots.allowed = 1;
    } else {
        // Finds the entry whose expiry frees enough. With totals 3, 5, 9, the first entry expired,
        // limit 7 and cost 2, the total to reach is 4, so the second entry decides: 4 stay live
        // and 4 + 2 fits.
        const auto reaching = first_reaching(log, first, log.back().total + call.cost - limit);
        slots.retry_after = reaching->time + window - call.now;
    }
}

void log_commit(const LimitCall& call, Slots& slots, const Kept& kept) {
    Log& log = call.keys.put(call.key).log;
    log.erase(log.begin(), first_after(log, kept.values[0]));
    long long total = kept.values[2];
    if (total + call.cost > log_renumber_above) {
        // Subtracting the base makes the totals start again from the oldest live entry. Their
        // differences, which the checks rely on, do not change.
        for (LogEntry& entry : log) entry.total -= kept.values[3];
        total = kept.values[4];
    }
    log.push_back(LogEntry{kept.values[1], total + call.cost, call.cost});
    expire_us(call, kept.values[5]);
    slots.remaining -= call.cost;
    slots.reset_after = kept.values[5];
}

// Removes the cost from the newest end of the log, which may not be the entry the call itself
// added. With costs 3, 2, 4 and a refund of 5, the total to keep is 4: the newest entry goes and
// the one before it shrinks from 2 to 1.
void log_refund(const LimitCall& call) {
    const long long window = call.params[1];
    StoredValue* stored = call.keys.find(call.key);
    if (stored == nullptr) return;
    Log& log = stored->log;
    log.erase(log.begin(), first_after(log, call.now - window));
    if (log.empty()) {
        call.keys.erase(call.key);  // an emptied set is no key
        return;
    }
    const LogEntry oldest = log.front();
    const long long kept = log.back().total - call.cost;
    // The refund covers all the live cost, so the key goes too.
    if (kept <= oldest.total - oldest.cost) {
        call.keys.erase(call.key);
        return;
    }
    const auto rank = first_reaching(log, log.begin(), kept + 1);
    // Copied before the erase, which destroys the entry; the part of it below the kept total is
    // put back with its original time.
    const LogEntry cut = *rank;
    log.erase(rank, log.end());
    if (cut.total - cut.cost < kept) log.push_back(LogEntry{cut.time, kept, kept - (cut.total - cut.cost)});
    expire_us(call, log.back().time + window - call.now);
}

// ---- token bucket: $1..$3 capacity, refill, period; state {n, f, s} ----------

struct BucketRate {
    long long rate, unit;
};

// Reduces refill per period to lowest terms, so that a microsecond adds `rate` units and a token
// is `unit` units. For 10 tokens per 1000000 us, that is 1 and 100000. Counting in units keeps
// fractions of a token exact.
BucketRate bucket_rate(long long refill, long long period) {
    const long long g = std::gcd(refill, period);
    return {refill / g, period / g};
}

struct Bucket {
    long long tokens, fraction, since;
    bool stored;
};

// Returns the bucket refilled up to now, without storing it. A missing key reads as a full bucket,
// which is why the state may expire once the bucket would be full.
Bucket bucket_at(const LimitCall& call, long long capacity, BucketRate rate) {
    const StoredValue* stored = call.keys.find(call.key);
    if (stored == nullptr || stored->numbers.size() < 3) return {capacity, 0, call.now, false};
    Bucket bucket{stored->numbers[0], stored->numbers[1], stored->numbers[2], true};
    if (call.now > bucket.since) {
        const long long missing = (capacity - bucket.tokens) * rate.unit - bucket.fraction;
        const long long elapsed = call.now - bucket.since;
        // Comparing times first bounds the multiplication below: the elapsed time times the rate
        // stays under the missing units, however long the key was idle.
        if (elapsed >= ceil_div(missing, rate.rate)) {
            bucket.tokens = capacity;
            bucket.fraction = 0;
        } else {
            // With 2 tokens, fraction 1, rate 3, unit 4 and 4 us elapsed, there are 13 units: 3
            // whole tokens and fraction 1, so 5 tokens.
            const long long units = bucket.fraction + elapsed * rate.rate;
            const long long whole = floor_div(units, rate.unit);
            bucket.tokens += whole;
            bucket.fraction = units - whole * rate.unit;
        }
        bucket.since = call.now;
    }
    return bucket;
}

void bucket_check(const LimitCall& call, Slots& slots, Kept& kept) {
    const long long capacity = call.params[0];
    const BucketRate rate = bucket_rate(call.params[1], call.params[2]);
    const Bucket bucket = bucket_at(call, capacity, rate);
    const long long missing = (capacity - bucket.tokens) * rate.unit - bucket.fraction;
    kept.values[0] = bucket.tokens;
    kept.values[1] = bucket.fraction;
    kept.values[2] = bucket.since;
    // Time until the bucket is full again after the charge. The term `since - now` is above 0 when
    // the clock is behind the stored time, as refilling resumes only from there.
    kept.values[3] = bucket.since - call.now + ceil_div(missing + call.cost * rate.unit, rate.rate);
    slots.limit = capacity;
    slots.remaining = bucket.tokens;
    if (missing > 0) slots.reset_after = bucket.since - call.now + ceil_div(missing, rate.rate);
    if (bucket.tokens >= call.cost) {
        slots.allowed = 1;
    } else {
        // Waits for the missing units, rounded up: 2 tokens with fraction 1, cost 5, rate 3 and
        // unit 4 lack 11 units, so 4 us.
        slots.retry_after =
            bucket.since - call.now + ceil_div((call.cost - bucket.tokens) * rate.unit - bucket.fraction, rate.rate);
    }
}

void bucket_commit(const LimitCall& call, Slots& slots, const Kept& kept) {
    call.keys.put(call.key).numbers = {kept.values[0] - call.cost, kept.values[1], kept.values[2]};
    expire_us(call, kept.values[3]);
    slots.remaining = kept.values[0] - call.cost;
    slots.reset_after = kept.values[3];
}

void bucket_refund(const LimitCall& call) {
    const long long capacity = call.params[0];
    const BucketRate rate = bucket_rate(call.params[1], call.params[2]);
    Bucket bucket = bucket_at(call, capacity, rate);
    if (!bucket.stored) return;
    bucket.tokens += call.cost;
    // A full bucket needs no state, so the key is dropped and any excess of the refund with it.
    if (bucket.tokens >= capacity) {
        call.keys.erase(call.key);
        return;
    }
    call.keys.put(call.key).numbers = {bucket.tokens, bucket.fraction, bucket.since};
    expire_us(call,
              bucket.since - call.now + ceil_div((capacity - bucket.tokens) * rate.unit - bucket.fraction, rate.rate));
}

// ---- GCRA: $1..$3 rate, period, burst; state {q, r} --------------------------

struct GcraRate {
    long long scale, interval;
};

// One unit of cost takes period / rate us, held exactly as `interval` counts of 1/scale us. A rate
// of 3 per 1000 us gives scale 3 and interval 1000.
GcraRate gcra_interval(long long rate, long long period) {
    const long long g = std::gcd(rate, period);
    return {rate / g, period / g};
}

// max(TAT, now) - now, in units of 1/scale us. Wide: with the caller's clock
// far behind the one that set TAT, it can pass 2**63 such units.
Wide gcra_debt(const LimitCall& call, long long scale) {
    // The state is TAT in whole microseconds plus a remainder in 1/scale us. A missing key, or a
    // TAT already past, means no debt.
    const StoredValue* stored = call.keys.find(call.key);
    if (stored == nullptr || stored->numbers.size() < 2) return 0;
    const Wide debt = static_cast<Wide>(stored->numbers[0] - call.now) * scale + stored->numbers[1];
    return debt < 0 ? 0 : debt;
}

// A debt (>= 0) as whole microseconds, rounded up: TAT's distance from now, which fits.
long long gcra_us(Wide debt, long long scale) { return static_cast<long long>((debt + scale - 1) / scale); }

// Stores TAT = now + debt (debt > 0, in 1/scale us), expiring at TAT.
void gcra_store(const LimitCall& call, long long scale, Wide debt) {
    const Wide whole = debt / scale;
    // With scale 3, a debt of 1000 is stored as now + 333 and remainder 1.
    call.keys.put(call.key).numbers = {call.now + static_cast<long long>(whole),
                                       static_cast<long long>(debt - whole * scale)};
    expire_us(call, gcra_us(debt, scale));
}

void gcra_check(const LimitCall& call, Slots& slots, Kept& kept) {
    const long long burst = call.params[2];
    const GcraRate rate = gcra_interval(call.params[0], call.params[1]);
    const Wide debt = gcra_debt(call, rate.scale);
    const long long tolerance = burst * rate.interval;
    const Wide charged = debt + static_cast<Wide>(call.cost) * rate.interval;
    slots.limit = burst;
    // The narrowing is sound because the debt is below the tolerance, itself a long long; the same
    // reasoning covers `charged` below.
    if (debt < tolerance) slots.remaining = floor_div(tolerance - static_cast<long long>(debt), rate.interval);
    slots.reset_after = gcra_us(debt, rate.scale);
    if (charged <= tolerance) {
        slots.allowed = 1;
        kept.values[0] = static_cast<long long>(charged);
        kept.values[1] = rate.scale;
        kept.values[2] = floor_div(tolerance - kept.values[0], rate.interval);
    } else {
        // The call fits once the excess has drained. With burst 5, interval 1000, scale 3, debt
        // 2500 and cost 3, the charge of 5500 is 500 over 5000, so the wait is 167 us.
        slots.retry_after = gcra_us(charged - tolerance, rate.scale);
    }
}

void gcra_commit(const LimitCall& call, Slots& slots, const Kept& kept) {
    gcra_store(call, kept.values[1], kept.values[0]);
    slots.remaining = kept.values[2];
    slots.reset_after = ceil_div(kept.values[0], kept.values[1]);
}

void gcra_refund(const LimitCall& call) {
    const GcraRate rate = gcra_interval(call.params[0], call.params[1]);
    // A refund moves TAT back by the cost. Once it no longer lies ahead of now, the state equals a
    // missing key and is erased.
    const Wide left = gcra_debt(call, rate.scale) - static_cast<Wide>(call.cost) * rate.interval;
    if (left <= 0) {
        call.keys.erase(call.key);
    } else {
        gcra_store(call, rate.scale, left);
    }
}

// ---- concurrency: $1..$2 limit, lease ttl; state: leases ---------------------

void concurrency_check(const LimitCall& call, Slots& slots, Kept& kept) {
    const long long limit = call.params[0], ttl = call.params[1];
    const StoredValue* stored = call.keys.find(call.key);
    std::vector<const Lease*> others;
    long long used = 0, own = 0, last = call.now;
    if (stored != nullptr) {
        for (const Lease& lease : stored->leases) {
            if (lease.expiry <= call.now) continue;
            // A request's own lease is kept out of `used`, because a commit replaces it instead of
            // adding to it. With limit 5, others 3, own 1 and cost 2, the renewal fits: 3 + 2 <=
            // 5.
            if (lease.id == call.request) {
                own = lease.slots;
            } else {
                others.push_back(&lease);
                used += lease.slots;
            }
            last = std::max(last, lease.expiry);
        }
    }
    const long long ends = call.now + ttl;
    long long last_charged = ends;
    for (const Lease* lease : others) last_charged = std::max(last_charged, lease->expiry);
    kept.values[0] = ends;
    kept.values[1] = last_charged;
    kept.values[2] = limit - used - call.cost;
    slots.limit = limit;
    if (used + own < limit) slots.remaining = limit - used - own;
    slots.reset_after = last - call.now;
    if (used + call.cost <= limit) {
        slots.allowed = 1;
        return;
    }
    // Denied: the earliest time enough of the other leases have expired.
    std::sort(others.begin(), others.end(), [](const Lease* a, const Lease* b) { return a->expiry < b->expiry; });
    // Frees the other leases in order of expiry. With limit 5, cost 2 and leases of 3 and 2 slots,
    // ending in 10 and 20, the first leaves 2 busy and the wait is 10.
    long long busy = used;
    for (const Lease* lease : others) {
        busy -= lease->slots;
        if (busy + call.cost <= limit) {
            slots.retry_after = lease->expiry - call.now;
            break;
        }
    }
}

void concurrency_commit(const LimitCall& call, Slots& slots, const Kept& kept) {
    std::vector<Lease>& leases = call.keys.put(call.key).leases;
    const long long now = call.now;
    leases.erase(std::remove_if(leases.begin(), leases.end(), [now](const Lease& lease) { return lease.expiry <= now; }),
                 leases.end());
    const auto own = std::find_if(leases.begin(), leases.end(), [&](const Lease& lease) { return lease.id == call.request; });
    // Renewing in place keeps one lease per request, so a repeated call does not take its slots
    // twice.
    if (own != leases.end()) {
        own->expiry = kept.values[0];
        own->slots = call.cost;
    } else {
        leases.push_back(Lease{call.request, kept.values[0], call.cost});
    }
    // The key must outlive its longest lease, which may belong to another request.
    expire_us(call, kept.values[1] - now);
    slots.remaining = kept.values[2];
    slots.reset_after = kept.values[1] - now;
}

void concurrency_refund(const LimitCall& call) {
    // Without a request id there is no telling which lease to release.
    if (call.request.empty()) return;
    StoredValue* stored = call.keys.find(call.key);
    if (stored == nullptr) return;
    std::vector<Lease>& leases = stored->leases;
    const long long now = call.now;
    const bool held =
        std::any_of(leases.begin(), leases.end(), [&](const Lease& lease) { return lease.id == call.request; });
    if (!held) return;
    long long last = 0;
    for (const Lease& lease : leases) {
        // The latest expiry among the leases that will stay, to which the key's own expiry is set
        // again after the removal.
        if (lease.id != call.request && lease.expiry > now) last = std::max(last, lease.expiry);
    }
    leases.erase(std::remove_if(leases.begin(), leases.end(),
                                [&](const Lease& lease) { return lease.expiry <= now || lease.id == call.request; }),
                 leases.end());
    if (leases.empty()) {
        call.keys.erase(call.key);
        return;
    }
    if (last > 0) expire_us(call, last - now);
}

}  // namespace

long long floor_div(long long a, long long b) {
    const long long q = a / b;
    // Division in C++ truncates toward zero, so an inexact quotient of operands with different
    // signs is lowered by 1: -1 / 60 gives -1, not 0. Times before a window's offset need this.
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Needs b >= 1, and a + b - 1 must not overflow: ceil_div(7, 3) is floor_div(9, 3) = 3.
long long ceil_div(long long a, long long b) { return floor_div(a + b - 1, b); }

void check(int code, const LimitCall& call, Slots& slots, Kept& kept) {
    switch (code) {
        case fixed_window: return fixed_check(call, slots, kept);
        case sliding_window: return sliding_check(call, slots, kept);
        case sliding_log: return log_check(call, slots, kept);
        case token_bucket: return bucket_check(call, slots, kept);
        case gcra: return gcra_check(call, slots, kept);
        // Any code not listed above is handled as concurrency, here and in the two dispatchers
        // below.
        default: return concurrency_check(call, slots, kept);
    }
}

void commit(int code, const LimitCall& call, Slots& slots, const Kept& kept) {
    switch (code) {
        case fixed_window: return fixed_commit(call, slots, kept);
        case sliding_window: return sliding_commit(call, slots, kept);
        case sliding_log: return log_commit(call, slots, kept);
        case token_bucket: return bucket_commit(call, slots, kept);
        case gcra: return gcra_commit(call, slots, kept);
        default: return concurrency_commit(call, slots, kept);
    }
}

void refund(int code, const LimitCall& call) {
    switch (code) {
        case fixed_window: return fixed_refund(call);
        case sliding_window: return sliding_refund(call);
        case sliding_log: return log_refund(call);
        case token_bucket: return bucket_refund(call);
        case gcra: return gcra_refund(call);
        default: return concurrency_refund(call);
    }
}

// GCRA keeps its burst in the third parameter; the others have their limit or capacity first.
long long capacity(int code, const long long* params) { return code == gcra ? params[2] : params[0]; }

long long full_quota_after(int code, const long long* params) {
    switch (code) {
        // Time to refill from empty, rounded up: capacity 10 with 3 tokens per 1000 us takes 3334
        // us. The product is formed in 128 bits.
        case token_bucket: return static_cast<long long>((static_cast<Wide>(params[0]) * params[2] + params[1] - 1) / params[1]);
        case gcra: return static_cast<long long>((static_cast<Wide>(params[2]) * params[1] + params[0] - 1) / params[0]);
        // The second parameter is the window length, or the lease time for concurrency.
        default: return params[1];
    }
}

}  // namespace vesk::local
