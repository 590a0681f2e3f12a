-- Sliding log (code 3).
-- $1..$2: limit N, window W (us)
-- Every admitted hit is one entry scored by its time and holding its cost; at
-- time t the entries with score > t - W are live, and a request of cost c is
-- admitted iff their costs + c <= N, so no interval (t - W, t] ever holds
-- more than N. remaining = N - live; reset_after = time until the newest
-- entry leaves the window; retry_after = time until enough of the oldest
-- live entries have left for the same request to fit, the exact moment.
-- An entry is stamped at the later of now and the newest entry's time, so the
-- log never gains an entry older than its newest: a caller whose clock is
-- behind is charged as of the newest entry (its entry lives longer, never
-- shorter).
-- State: a ZSET. A member is "<tag(total)>:<cost>": an entry's total is the
-- previous entry's total plus its own cost (a log with no live entry starts
-- again from 0), and the tag writes it in text that sorts like the number (a
-- letter giving the digit count, then the digits). Totals grow along the set,
-- so entries of one time sort in the order they were added, and the live cost is
-- total(newest) - (total(first live) - cost(first live)): two reads, whatever
-- the costs. A hit runs a fixed number of commands of O(log n) each, plus a
-- binary search over ranks (O(log n) commands) when it is denied; a refund,
-- which takes cost back from the newest entries, runs O(log n) commands.
-- Every write first removes the expired entries, so the set holds at most
-- one entry per hit admitted within a window: never more than N. The key
-- expires with its newest entry (plus the grace), set on each write.
-- (Sections and $-names: see _policy_script.py.)

--@ functions
-- Totals stay exact integers in doubles (below 2^53): when a total would
-- pass this bound, the live entries are renumbered from 0. With N < 2^51
-- (the limits' bound), totals rise by more than 2^51 > N between two
-- renumberings, more than the live cost, so the entries renumbered were
-- all added since the last one: each entry is renumbered at most once,
-- a constant share of the work of the hit that added it.
local LOG_RENUMBER_ABOVE = 2 ^ 52
-- Renumbering adds at most this many entries per ZADD (Lua's unpack has a limit).
local LOG_CHUNK = 1000

-- An integer as text without an exponent.
local function text(value)
    return string.format('%.0f', value)
end

local function member(total, cost)
    local digits = text(total)
    return string.char(96 + #digits) .. digits .. ':' .. text(cost)
end

-- The entry of a ZRANGE ... WITHSCORES reply of one member, or nil.
local function entry(reply)
    if not reply[1] then return nil end
    local total, cost = string.match(reply[1], '^%a(%d+):(%d+)$')
    return {time = tonumber(reply[2]), total = tonumber(total), cost = tonumber(cost)}
end

-- The entry at a rank (0 the oldest, -1 the newest), or nil.
local function at_rank(key, rank)
    return entry(redis.call('ZRANGE', key, rank, rank, 'WITHSCORES'))
end

-- The rank of the oldest entry among ranks low..high whose total reaches
-- `total` (the one at `high` must).
local function first_reaching(key, low, high, total)
    while low < high do
        local middle = floor((low + high) / 2)
        if at_rank(key, middle).total >= total then high = middle else low = middle + 1 end
    end
    return low
end

-- Rewrites every entry with its total less `base` (once all are live).
local function renumber(key, base)
    local flat = redis.call('ZRANGE', key, 0, -1, 'WITHSCORES')
    redis.call('DEL', key)
    local args = {}
    for i = 1, #flat, 2 do
        local old = entry({flat[i], flat[i + 1]})
        args[#args + 1] = flat[i + 1]
        args[#args + 1] = member(old.total - base, old.cost)
        if #args >= 2 * LOG_CHUNK or i + 1 == #flat then
            redis.call('ZADD', key, unpack(args))
            args = {}
        end
    end
end

--@ check keeps cutoff stamp total base live charged_reset
-- cutoff: the time at or before which entries are expired, as text; stamp:
-- the admitted entry's time; total: the newest entry's total (0 for none);
-- base: the total before the first live entry; live: the live cost;
-- charged_reset: reset_after once the request is charged.
local limit, window = tonumber($1), tonumber($2)
$cutoff = text(now - window)
local first = entry(redis.call('ZRANGEBYSCORE', $key, '(' .. $cutoff, '+inf', 'WITHSCORES', 'LIMIT', 0, 1))
local newest
$total, $base, $live, $stamp = 0, 0, 0, now
if first then
    -- The newest entry is live too: it is no older than the first live one.
    newest = at_rank($key, -1)
    $total, $base = newest.total, first.total - first.cost
    $live = newest.total - $base
    if newest.time > now then $stamp = newest.time end
    $reset_after = newest.time + window - now
end
$charged_reset = $stamp + window - now
$limit = limit
if $live < limit then $remaining = limit - $live end
if $live + cost <= limit then
    $allowed = 1
else
    -- The oldest live entry whose leaving leaves room: cost <= limit,
    -- so the newest one does.
    local low = redis.call('ZCOUNT', $key, '-inf', $cutoff)
    local high = redis.call('ZCARD', $key) - 1
    local rank = first_reaching($key, low, high, newest.total + cost - limit)
    $retry_after = at_rank($key, rank).time + window - now
end

--@ commit
redis.call('ZREMRANGEBYSCORE', $key, '-inf', $cutoff)
-- What is left is the live entries.
local total = $total
if total + cost > LOG_RENUMBER_ABOVE then
    renumber($key, $base)
    total = $live
end
redis.call('ZADD', $key, text($stamp), member(total + cost, cost))
expire_us($key, $charged_reset)
$remaining = $remaining - cost
$reset_after = $charged_reset

--@ refund
-- Takes `cost` back from the newest entries (all of them when they hold
-- less): those wholly given back are removed, the one given back in part
-- keeps the rest of its cost.
local window = tonumber($2)
redis.call('ZREMRANGEBYSCORE', $key, '-inf', text(now - window))
local newest = at_rank($key, -1)
if newest then
    local oldest = at_rank($key, 0)
    local kept = newest.total - cost
    if kept <= oldest.total - oldest.cost then
        redis.call('DEL', $key)
    else
        local rank = first_reaching($key, 0, redis.call('ZCARD', $key) - 1, kept + 1)
        local cut = at_rank($key, rank)
        redis.call('ZREMRANGEBYRANK', $key, rank, -1)
        if cut.total - cut.cost < kept then
            redis.call('ZADD', $key, text(cut.time), member(kept, kept - (cut.total - cut.cost)))
        end
        expire_us($key, at_rank($key, -1).time + window - now)
    end
end
