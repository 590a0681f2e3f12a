-- GCRA, the generic cell rate algorithm (code 5).
-- $1..$3: rate R, period P (us), burst B
-- Emission interval T = P/R; burst counts the first request (B = 1 admits
-- requests evenly spaced, one per T). With TAT the theoretical arrival time
-- (never earlier than now), a request of cost n at t is admitted iff
-- max(TAT, t) + n*T - B*T <= t, and then TAT' = max(TAT, t) + n*T.
-- retry_after = max(TAT, t) + n*T - B*T - t, rounded up; reset_after =
-- TAT' - t, rounded up; remaining = floor((t - TAT' + B*T) / T).
-- Exact integers: with g = gcd(R, P), T = (P/g) / (R/g), and times past t are
-- counted in units of 1/(R/g) us. State: a HASH {q, r} with TAT = q + r/(R/g)
-- (q in us, 0 <= r < R/g), expiring at TAT (plus the grace), set on each
-- write. A denied request writes nothing.
-- (Sections and $-names: see _policy_script.py.)

--@ functions
-- Exactness bound: every number below stays under 2^53 as long as
-- B * P/g and R/g stay under 2^51 (and clocks disagree by less than B*T).
local GCRA_EXACT_BOUND = 2 ^ 51

-- T in lowest terms: T = interval / scale us; times are counted in 1/scale us.
local function gcra_interval(rate, period, burst)
    local g = gcd(rate, period)
    local scale, interval = rate / g, period / g
    if burst * interval >= GCRA_EXACT_BOUND or scale >= GCRA_EXACT_BOUND then
        error({err = 'ERR GCRA too fine to count exactly: burst * period / gcd(rate, period) must stay below 2^51'})
    end
    return scale, interval
end

-- max(TAT, now) - now, in units of 1/scale us.
local function gcra_debt(key, scale, now)
    local stored = redis.call('HMGET', key, 'q', 'r')
    local q, r = tonumber(stored[1]), tonumber(stored[2])
    if not (q and r) then return 0 end
    local debt = (q - now) * scale + r
    if debt < 0 then return 0 end
    return debt
end

-- Stores TAT = now + debt (debt > 0, in 1/scale us), expiring at TAT.
local function gcra_store(key, scale, now, debt)
    local whole = floor(debt / scale)
    redis.call('HSET', key, 'q', now + whole, 'r', debt - whole * scale)
    expire_us(key, ceil_div(debt, scale))
end

--@ check keeps charged scale charged_remaining
-- charged: the debt once the request is charged, in 1/scale us;
-- charged_remaining: remaining then.
local burst = tonumber($3)
local scale, interval = gcra_interval(tonumber($1), tonumber($2), burst)
local debt = gcra_debt($key, scale, now)
local tolerance = burst * interval
$charged, $scale = debt + cost * interval, scale
$charged_remaining = floor((tolerance - $charged) / interval)
$limit = burst
if debt < tolerance then $remaining = floor((tolerance - debt) / interval) end
$reset_after = ceil_div(debt, scale)
if $charged <= tolerance then
    $allowed = 1
else
    $retry_after = ceil_div($charged - tolerance, scale)
end

--@ commit
gcra_store($key, $scale, now, $charged)
$remaining = $charged_remaining
$reset_after = ceil_div($charged, $scale)

--@ refund
-- Gives back n*T, never to before now; a state that reaches now is deleted.
local scale, interval = gcra_interval(tonumber($1), tonumber($2), tonumber($3))
local left = gcra_debt($key, scale, now) - cost * interval
if left <= 0 then
    redis.call('DEL', $key)
else
    gcra_store($key, scale, now, left)
end
