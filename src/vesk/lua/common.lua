-- Shared helpers of the rate-limit scripts. Every time is an integer number
-- of microseconds; every stored value and every returned value is an integer.
-- Lua numbers are doubles: epoch microseconds (about 1.8e15) and the sums
-- below stay far under 2^53, so they are exact.

local function floor_div(a, b)
    return math.floor(a / b)
end

local function ceil_div(a, b)
    return math.floor((a + b - 1) / b)
end

-- Greatest common divisor of two positive integers.
local function gcd(a, b)
    while b > 0 do a, b = b, a % b end
    return a
end

-- A time-to-live in whole milliseconds, never below 1: PEXPIRE 0 would
-- delete the key and hand out a fresh quota.
local function ttl_ms(ttl_us)
    local ms = ceil_div(ttl_us, 1000)
    if ms < 1 then ms = 1 end
    return ms
end

-- Every state records the times it depends on, so its expiry only reclaims
-- memory. It runs by the server's clock, though, while decisions may use the
-- caller's (`now` given): the grace keeps a state that is still needed alive
-- when the caller's clock runs behind the server's.
local EXPIRY_GRACE_US = 1000000

-- Sets the key to expire once `ttl_us` (from now) has passed.
local function expire_us(key, ttl_us)
    redis.call('PEXPIRE', key, ttl_ms(ttl_us + EXPIRY_GRACE_US))
end

local function clamp_nonnegative(value)
    if value < 0 then return 0 end
    return value
end

-- What one limit says about one request: whether it allows it, its limit,
-- and the remaining quota and time until the state is empty (reset_after),
-- both as they are now and as they would be once the request is charged.
-- retry_after: for a denied request, the wait after which the same request
-- would be admitted (0 when allowed). `commit` applies the charge; the
-- policy driver calls it only when every limit allows.
local function verdict(allowed, limit, remaining_now, reset_now, remaining_charged, reset_charged, retry_after)
    return {
        allowed = allowed,
        limit = limit,
        remaining_now = clamp_nonnegative(remaining_now),
        reset_now = clamp_nonnegative(reset_now),
        remaining_charged = clamp_nonnegative(remaining_charged),
        reset_charged = clamp_nonnegative(reset_charged),
        retry_after = allowed and 0 or clamp_nonnegative(retry_after),
    }
end

-- Algorithms register themselves here under their code:
-- ALGORITHMS[code] = {
--   check = function(key, params, now, cost, request) -> verdict table with
--           an optional `commit` function (called only when every limit of
--           the policy allows), reading and never writing;
--   refund = function(key, params, now, cost, request) gives `cost` back
--           (or releases the lease named by request), never below empty;
-- }
-- `params` holds the limit's integer parameters; `request` the request id
-- text ('' when none).
local ALGORITHMS = {}
