-- Shared helpers of the rate-limit scripts. Every time is an integer number
-- of microseconds; every stored value and every returned value is an integer.
-- Lua numbers are doubles: epoch microseconds (about 1.8e15) and the sums
-- below stay far under 2^53, so they are exact.
--
-- Each helper ("--@ <name>") is written into a policy's script only when
-- that script calls it: a function defined in a script costs the server time
-- on every run. They may use the driver's `floor` and EXPIRY_GRACE_MS
-- (policy.lua).

--@ ceil_div
local function ceil_div(a, b)
    return floor((a + b - 1) / b)
end

--@ gcd
-- Greatest common divisor of two positive integers.
local function gcd(a, b)
    while b > 0 do a, b = b, a % b end
    return a
end

--@ expire_us
-- Sets the key to expire once `ttl_us` (>= 0, from now) and the grace have
-- passed.
local function expire_us(key, ttl_us)
    redis.call('PEXPIRE', key, floor((ttl_us + 999) / 1000) + EXPIRY_GRACE_MS)
end
