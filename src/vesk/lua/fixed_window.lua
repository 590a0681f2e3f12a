-- Fixed window (code 1).
-- params: {limit N, window W (us), offset (us, 0 <= offset < W)}
-- Windows are aligned to the epoch, shifted by `offset`: a window starts at
-- every t with (t - offset) mod W == 0. State: a HASH {w = window number,
-- n = cost admitted in it}, expiring when the window ends.
ALGORITHMS[1] = {
    check = function(key, params, now, cost)
        local limit, window, offset = params[1], params[2], params[3]
        local number = floor_div(now - offset, window)
        local window_end = (number + 1) * window + offset
        local stored = redis.call('HMGET', key, 'w', 'n')
        local used = 0
        if tonumber(stored[1]) == number then used = tonumber(stored[2]) or 0 end
        local reset_after = window_end - now
        -- The caller never asks for more than `limit` at once, so a denied
        -- request is admitted in the next window.
        local allowed = used + cost <= limit
        local result = verdict(allowed, limit, limit - used, used > 0 and reset_after or 0,
                               limit - used - cost, reset_after, reset_after)
        result.commit = function()
            redis.call('HSET', key, 'w', number, 'n', used + cost)
            expire_us(key, reset_after)
        end
        return result
    end,
    refund = function(key, params, now, cost)
        local window, offset = params[2], params[3]
        local number = floor_div(now - offset, window)
        local stored = redis.call('HMGET', key, 'w', 'n')
        if tonumber(stored[1]) ~= number then return end
        local used = clamp_nonnegative((tonumber(stored[2]) or 0) - cost)
        redis.call('HSET', key, 'n', used)
        expire_us(key, (number + 1) * window + offset - now)
    end,
}
