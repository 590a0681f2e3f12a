-- Token bucket (code 4).
-- $1..$3: capacity C, refill R (tokens), period P (us)
-- Tokens flow in continuously at R per P and the bucket holds at most C; a
-- request of cost n is admitted iff at least n whole tokens are in it. The
-- refill is exact: with g = gcd(R, P), tokens are counted in units of
-- 1/(P/g) token, of which R/g arrive every microsecond, so no fraction is
-- ever lost or rounded. State: a HASH {n = whole tokens, f = the fraction of
-- the next token (0 <= f < P/g units), s = the time (us) they were counted
-- at}, expiring when the bucket is full again (plus the grace), set on each
-- write. A missing state is a full bucket; a bucket that fills up is
-- deleted, as a full bucket has nothing to remember.
-- The counting time never goes back: a caller whose clock is behind sees the
-- bucket as of `s`, so no refill is counted twice.
-- (Sections and $-names: see _policy_script.py.)

--@ functions
-- Exactness bound: every number below stays under 2^53 as long as
-- C * P/g and R/g stay under 2^51.
local BUCKET_EXACT_BOUND = 2 ^ 51

-- The refill reduced to lowest terms: `rate` units arrive per microsecond,
-- `unit` units make one token.
local function bucket_rate(capacity, refill, period)
    local g = gcd(refill, period)
    local rate, unit = refill / g, period / g
    if capacity * unit >= BUCKET_EXACT_BOUND or rate >= BUCKET_EXACT_BOUND then
        error({err = 'ERR token bucket too fine to count exactly: '
                     .. 'capacity * period / gcd(refill, period) must stay below 2^51'})
    end
    return rate, unit
end

-- The bucket as of max(now, s): whole tokens, fraction (units), that time,
-- and whether a state is stored.
local function bucket_at(key, capacity, rate, unit, now)
    local stored = redis.call('HMGET', key, 'n', 'f', 's')
    local tokens, fraction, since = tonumber(stored[1]), tonumber(stored[2]), tonumber(stored[3])
    if not (tokens and fraction and since) then return capacity, 0, now, false end
    if now > since then
        local missing = (capacity - tokens) * unit - fraction
        local elapsed = now - since
        if elapsed >= ceil_div(missing, rate) then
            tokens, fraction = capacity, 0
        else
            local units = fraction + elapsed * rate
            local whole = floor(units / unit)
            tokens, fraction = tokens + whole, units - whole * unit
        end
        since = now
    end
    return tokens, fraction, since, true
end

--@ check keeps tokens fraction since charged_reset
-- tokens, fraction, since: the bucket as counted now; charged_reset:
-- reset_after once the request is charged.
local capacity = tonumber($1)
local rate, unit = bucket_rate(capacity, tonumber($2), tonumber($3))
$tokens, $fraction, $since = bucket_at($key, capacity, rate, unit, now)
-- Waits run from now until more units have flowed in, counted from `since`.
local missing = (capacity - $tokens) * unit - $fraction
$charged_reset = $since - now + ceil_div(missing + cost * unit, rate)
$limit = capacity
$remaining = $tokens
if missing > 0 then $reset_after = $since - now + ceil_div(missing, rate) end
if $tokens >= cost then
    $allowed = 1
else
    $retry_after = $since - now + ceil_div((cost - $tokens) * unit - $fraction, rate)
end

--@ commit
redis.call('HSET', $key, 'n', $tokens - cost, 'f', $fraction, 's', $since)
expire_us($key, $charged_reset)
$remaining = $tokens - cost
$reset_after = $charged_reset

--@ refund
local capacity = tonumber($1)
local rate, unit = bucket_rate(capacity, tonumber($2), tonumber($3))
local tokens, fraction, since, stored = bucket_at($key, capacity, rate, unit, now)
if stored then
    tokens = tokens + cost
    if tokens >= capacity then
        redis.call('DEL', $key)
    else
        redis.call('HSET', $key, 'n', tokens, 'f', fraction, 's', since)
        expire_us($key, since - now + ceil_div((capacity - tokens) * unit - fraction, rate))
    end
end
