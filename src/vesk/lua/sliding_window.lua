-- Sliding-window counter (code 2).
-- $1..$2: limit N, window W (us)
-- Windows are aligned to the epoch: window k covers [k*W, (k+1)*W). With
-- `prev` and `curr` the cost admitted in windows k-1 and k, and e the time
-- elapsed in window k, the weighted count is
--   floor(prev * (W - e) / W) + curr
-- and a request of cost c is admitted iff weighted + c <= N.
-- remaining = N - weighted; reset_after = time until the weighted count is 0;
-- retry_after = the exact time until the same request would be admitted, as
-- the previous window's weight decays and at the rollover, when the current
-- count becomes the decaying one.
-- State: a HASH {w = window number k, c = curr, p = prev}. Its expiry is set
-- once, when a window's state is written first: at the end of the next
-- window (plus the grace), by when every count of window k weighs nothing.
-- An admitted request in the stored window runs one HINCRBY; a denied one
-- writes nothing.
-- The stored window never goes back: a request is judged at the later of its
-- own time and the start of the stored window (e = 0 when its clock reads an
-- earlier window, a caller whose clock is behind), with reset_after and
-- retry_after still measured from its own time. Refunds never move the state
-- back either, and keep it (the window number) until it expires.
-- (Sections and $-names: see _policy_script.py.)

--@ functions
-- floor(a * b / c) and the remainder, exact for integers a, b >= 0 and
-- 1 <= c < 2^52 even when the product a * b exceeds 2^53 (where doubles
-- stop being exact), as long as the quotient itself stays below 2^53.
local function mul_div(a, b, c)
    if a * b < 9007199254740992 then
        local product = a * b
        local q = floor(product / c)
        return q, product - q * c
    end
    -- Long multiplication over the bits of a, keeping (a_done * b) as
    -- q * c + r with 0 <= r < c; every intermediate stays below 2c.
    local bq = floor(b / c)
    local br = b - bq * c
    if br < 0 then bq, br = bq - 1, br + c end
    local bit = 1
    while bit * 2 <= a do bit = bit * 2 end
    local q, r = 0, 0
    while bit >= 1 do
        q, r = q * 2, r * 2
        if r >= c then q, r = q + 1, r - c end
        if a >= bit then
            a = a - bit
            q, r = q + bq, r + br
            if r >= c then q, r = q + 1, r - c end
        end
        bit = bit / 2
    end
    return q, r
end

-- The window a request at `now` is judged in (the later of now's and the
-- stored one), the time elapsed in it (0 before its start), the costs
-- admitted in the window before it and in it, and the stored window number.
local function sliding_state(key, now, window)
    local number = floor(now / window)
    local stored = redis.call('HMGET', key, 'w', 'c', 'p')
    local stored_number = tonumber(stored[1])
    if stored_number and stored_number > number then number = stored_number end
    local elapsed = now - number * window
    if elapsed < 0 then elapsed = 0 end
    if stored_number == number then
        return number, elapsed, tonumber(stored[3]) or 0, tonumber(stored[2]) or 0, stored_number
    elseif stored_number == number - 1 then
        return number, elapsed, tonumber(stored[2]) or 0, 0, stored_number
    end
    return number, elapsed, 0, 0, stored_number
end

-- When a count admitted in window `number` stops weighing anything: in
-- the next window its weight floor(count * (W - e) / W) is 0 from
-- e = W - floor((W - 1) / count) on.
local function fades_at(count, number, window)
    return (number + 2) * window - floor((window - 1) / count)
end

-- Time from now until the weighted count is 0 (at most 0 when it is).
local function empty_after(prev, curr, number, window, now)
    if curr > 0 then return fades_at(curr, number, window) - now end
    if prev > 0 then return fades_at(prev, number - 1, window) - now end
    return 0
end

-- The earliest time at which a request of `cost` (denied now) fits.
local function admitted_at(prev, curr, cost, limit, window, number)
    -- Within window `number` only the previous count's weight decays;
    -- it must fall to `room`: floor(prev*(W-e)/W) <= room holds iff
    -- W - e <= floor(((room+1)*W - 1) / prev).
    local room = limit - curr - cost
    if room >= 0 and prev > 0 then
        local q, r = mul_div(room + 1, window, prev)
        local span = (r == 0) and q - 1 or q
        if span >= 1 then return (number + 1) * window - span end
    end
    -- From the next window on, the current count is the decaying one
    -- and must fall to limit - cost (>= 0: cost never exceeds the limit).
    local next_start = (number + 1) * window
    room = limit - cost
    if curr <= room then return next_start end
    local q, r = mul_div(room + 1, window, curr)
    local span = (r == 0) and q - 1 or q
    return next_start + window - span
end

--@ check keeps fresh prev expiry charged_reset
-- fresh: the window's number when the state does not hold that window yet
-- (false when it does); prev: the previous window's count; expiry: the time
-- from now to the end of the next window; charged_reset: reset_after once
-- the request is charged.
local limit, window = tonumber($1), tonumber($2)
local number, elapsed, prev, curr, stored_number = sliding_state($key, now, window)
local weighted = mul_div(prev, window - elapsed, window) + curr
$fresh = stored_number ~= number and number
$prev = prev
$expiry = (number + 2) * window - now
$charged_reset = empty_after(prev, curr + cost, number, window, now)
$limit = limit
if weighted < limit then $remaining = limit - weighted end
local reset = empty_after(prev, curr, number, window, now)
if reset > 0 then $reset_after = reset end
if weighted + cost <= limit then
    $allowed = 1
else
    local retry = admitted_at(prev, curr, cost, limit, window, number) - now
    if retry > 0 then $retry_after = retry end
end

--@ commit
if $fresh then
    redis.call('HSET', $key, 'w', $fresh, 'c', cost, 'p', $prev)
    expire_us($key, $expiry)
else
    redis.call('HINCRBY', $key, 'c', cost)
end
$remaining = $remaining - cost
$reset_after = $charged_reset

--@ refund
-- Gives `cost` back from the current window's count first, then from the
-- previous window's.
local window = tonumber($2)
local number, _, prev, curr, stored_number = sliding_state($key, now, window)
if prev + curr > 0 then
    local from_curr = cost < curr and cost or curr
    curr, prev = curr - from_curr, prev - (cost - from_curr)
    if prev < 0 then prev = 0 end
    -- Kept even when nothing weighs any more: its window number still
    -- tells a caller whose clock is behind which window is current.
    redis.call('HSET', $key, 'w', number, 'c', curr, 'p', prev)
    if stored_number ~= number then expire_us($key, (number + 2) * window - now) end
end
