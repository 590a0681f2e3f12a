-- Concurrency (code 6).
-- $1..$2: limit N, lease ttl L (us)
-- At most N slots in flight. A hit takes a lease named by the request id that
-- holds `cost` slots until it is released (refund with its id) or until L
-- has passed, whichever comes first. A hit naming a lease that is still held
-- renews it: the lease then holds `cost` slots (instead of adding to them)
-- and ends L after now, admitted iff the other leases leave room for it.
-- Releasing frees the lease's slots whatever the cost given; releasing a
-- lease that is not stored (never taken, or released) changes nothing.
-- State: a HASH lease id -> "expiry:slots" (integers, expiry in us), expiring
-- with its last lease (plus the grace), set on each write. Expired leases
-- count for nothing from their expiry on, and are deleted whenever the state
-- is written; reading never writes.
-- Every call reads all leases: O(leases), and there are at most N live ones.
-- (Sections and $-names: see _policy_script.py.)

--@ functions
-- Deletes at most this many leases per HDEL (Lua's unpack has a limit).
local LEASE_CHUNK = 1000

-- The leases live at now, the ids of the expired ones, and whether a lease
-- named `id` is stored (live or expired).
local function leases_at(key, now, id)
    local flat = redis.call('HGETALL', key)
    local live, expired, held = {}, {}, false
    for i = 1, #flat, 2 do
        local expiry, slots = string.match(flat[i + 1], '^(%d+):(%d+)$')
        expiry, slots = tonumber(expiry), tonumber(slots)
        if flat[i] == id then held = true end
        if expiry and slots and expiry > now then
            live[#live + 1] = {id = flat[i], expiry = expiry, slots = slots}
        else
            expired[#expired + 1] = flat[i]
        end
    end
    return live, expired, held
end

local function leases_delete(key, ids)
    for first = 1, #ids, LEASE_CHUNK do
        redis.call('HDEL', key, unpack(ids, first, math.min(first + LEASE_CHUNK - 1, #ids)))
    end
end

--@ check keeps expired ends last_charged charged_remaining
-- expired: the ids of the expired leases; ends: when the request's lease
-- ends; last_charged: when the last lease ends once it is taken;
-- charged_remaining: remaining then.
local limit, ttl = tonumber($1), tonumber($2)
local live, expired = leases_at($key, now)
-- The other leases (the request's own is renewed, not added to).
local others, used, own, last = {}, 0, 0, now
for _, lease in ipairs(live) do
    if lease.id == request then
        own = lease.slots
    else
        others[#others + 1] = lease
        used = used + lease.slots
    end
    if lease.expiry > last then last = lease.expiry end
end
$expired, $ends = expired, now + ttl
$last_charged = $ends
for _, lease in ipairs(others) do
    if lease.expiry > $last_charged then $last_charged = lease.expiry end
end
$charged_remaining = limit - used - cost
$limit = limit
if used + own < limit then $remaining = limit - used - own end
$reset_after = last - now
if used + cost <= limit then
    $allowed = 1
else
    -- Denied: the earliest time enough of the other leases have expired.
    table.sort(others, function(a, b) return a.expiry < b.expiry end)
    local busy = used
    for _, lease in ipairs(others) do
        busy = busy - lease.slots
        if busy + cost <= limit then
            $retry_after = lease.expiry - now
            break
        end
    end
end

--@ commit
leases_delete($key, $expired)
redis.call('HSET', $key, request, string.format('%.0f:%d', $ends, cost))
expire_us($key, $last_charged - now)
$remaining = $charged_remaining
$reset_after = $last_charged - now

--@ refund
-- Releases the lease named by the request id, with the expired ones; the key
-- goes when no lease is left.
if request ~= '' then
    local live, expired, held = leases_at($key, now, request)
    if held then
        expired[#expired + 1] = request
        local last = 0
        for _, lease in ipairs(live) do
            if lease.id ~= request and lease.expiry > last then last = lease.expiry end
        end
        leases_delete($key, expired)
        if last > 0 then expire_us($key, last - now) end
    end
end
