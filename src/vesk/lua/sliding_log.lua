-- Sliding log (code 3).
-- params: {limit N, window W (us)}
-- Every admitted unit of cost is one entry scored by its time; at time t the
-- entries with score > t - W are live, and a request of cost c is admitted
-- iff live + c <= N, so no interval (t - W, t] ever holds more than N.
-- remaining = N - live; reset_after = time until the newest entry leaves the
-- window; retry_after = time until the (live + c - N)-th oldest live entry
-- leaves it, the exact moment at which the same request fits.
-- State: a ZSET. A member is "<time>:<tag>", the tag numbering the entries of
-- one time 1, 2, 3, ... in text that sorts like the numbers (a letter giving
-- the digit count, then the digits), so entries of one time stay distinct and
-- the newest sorts last. Each group of one time holds the tags 1..n: writes
-- remove whole groups (expired times) or the last members (refund). Every
-- write first removes the expired entries, so the set never holds more than
-- N entries.
do
    -- Adds at most this many entries per ZADD (Lua's unpack has a limit).
    local CHUNK = 1000

    -- An integer as text without an exponent.
    local function text(value)
        return string.format('%.0f', value)
    end

    local function tag(n)
        local digits = text(n)
        return string.char(96 + #digits) .. digits
    end

    -- The newest entry's time, or nil when the log is empty.
    local function newest(key)
        local last = redis.call('ZRANGE', key, -1, -1, 'WITHSCORES')
        return tonumber(last[2])
    end

    local function prune(key, now, window)
        redis.call('ZREMRANGEBYSCORE', key, '-inf', text(now - window))
    end

    ALGORITHMS[3] = {
        check = function(key, params, now, cost)
            local limit, window = params[1], params[2]
            local after = '(' .. text(now - window)
            local live = redis.call('ZCOUNT', key, after, '+inf')
            local last = newest(key)
            local reset_now = 0
            if live > 0 then reset_now = last + window - now end
            local allowed = live + cost <= limit
            local retry_after = 0
            if not allowed then
                -- cost <= limit, so 1 <= leaving <= live.
                local leaving = live + cost - limit
                local entry = redis.call('ZRANGEBYSCORE', key, after, '+inf', 'WITHSCORES', 'LIMIT', leaving - 1, 1)
                retry_after = tonumber(entry[2]) + window - now
            end
            local reset_charged = math.max(last or now, now) + window - now
            local result = verdict(allowed, limit, limit - live, reset_now, limit - live - cost, reset_charged,
                                   retry_after)
            result.commit = function()
                prune(key, now, window)
                local stamp = text(now)
                local first = redis.call('ZCOUNT', key, stamp, stamp)
                local args = {}
                for i = 1, cost do
                    args[#args + 1] = stamp
                    args[#args + 1] = stamp .. ':' .. tag(first + i)
                    if #args >= 2 * CHUNK or i == cost then
                        redis.call('ZADD', key, unpack(args))
                        args = {}
                    end
                end
                expire_us(key, reset_charged)
            end
            return result
        end,
        -- Removes the `cost` newest entries (all of them when fewer are left).
        refund = function(key, params, now, cost)
            local window = params[2]
            prune(key, now, window)
            redis.call('ZREMRANGEBYRANK', key, -cost, -1)
            local last = newest(key)
            if last then expire_us(key, last + window - now) end
        end,
    }
end
