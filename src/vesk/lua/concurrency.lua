-- Concurrency (code 6).
-- params: {limit N, lease ttl L (us)}
-- At most N slots in flight. A hit takes a lease named by the request id that
-- holds `cost` slots until it is released (refund with its id) or until L
-- has passed, whichever comes first. A hit naming a lease that is still held
-- renews it: the lease then holds `cost` slots (instead of adding to them)
-- and ends L after now, admitted iff the other leases leave room for it.
-- Releasing frees the lease's slots whatever the cost given; releasing a
-- lease that is not stored (never taken, or released) changes nothing.
-- State: a HASH lease id -> "expiry:slots" (integers, expiry in us), expiring
-- with its last lease. Expired leases count for nothing from their expiry
-- on, and are deleted whenever the state is written; reading never writes.
-- Every call reads all leases: O(leases), and there are at most N live ones.

-- The leases live at now, and the ids of the expired ones.
local function leases_at(key, now)
    local flat = redis.call('HGETALL', key)
    local live, expired = {}, {}
    for i = 1, #flat, 2 do
        local expiry, slots = string.match(flat[i + 1], '^(%d+):(%d+)$')
        expiry, slots = tonumber(expiry), tonumber(slots)
        if expiry and slots and expiry > now then
            live[#live + 1] = {id = flat[i], expiry = expiry, slots = slots}
        else
            expired[#expired + 1] = flat[i]
        end
    end
    return live, expired
end

local function leases_prune(key, expired)
    for _, id in ipairs(expired) do redis.call('HDEL', key, id) end
end

ALGORITHMS[6] = {
    check = function(key, params, now, cost, request)
        local limit, ttl = params[1], params[2]
        local live, expired = leases_at(key, now)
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
        local allowed = used + cost <= limit
        -- Denied: the earliest time enough of the other leases have expired.
        local retry_after = 0
        if not allowed then
            table.sort(others, function(a, b) return a.expiry < b.expiry end)
            local busy = used
            for _, lease in ipairs(others) do
                busy = busy - lease.slots
                if busy + cost <= limit then
                    retry_after = lease.expiry - now
                    break
                end
            end
        end
        local ends = now + ttl
        local last_charged = ends
        for _, lease in ipairs(others) do
            if lease.expiry > last_charged then last_charged = lease.expiry end
        end
        local result = verdict(allowed, limit, limit - used - own, last - now,
                               limit - used - cost, last_charged - now, retry_after)
        result.commit = function()
            leases_prune(key, expired)
            redis.call('HSET', key, request, string.format('%.0f:%d', ends, cost))
            expire_us(key, last_charged - now)
        end
        return result
    end,
    refund = function(key, params, now, cost, request)
        if redis.call('HEXISTS', key, request) == 0 then return end
        redis.call('HDEL', key, request)
        local live, expired = leases_at(key, now)
        leases_prune(key, expired)
        local last = 0
        for _, lease in ipairs(live) do
            if lease.expiry > last then last = lease.expiry end
        end
        if last > 0 then expire_us(key, last - now) end
    end,
}
