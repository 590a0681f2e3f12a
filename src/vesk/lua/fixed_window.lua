-- Fixed window (code 1).
-- params: {limit N, window W (us), offset (us, 0 <= offset < W)}
-- Windows are aligned to the epoch, shifted by `offset`: a window starts at
-- every t with (t - offset) mod W == 0. State: a HASH {w = window number,
-- n = cost admitted in it}, expiring when the window ends.
-- The stored window never goes back: a request whose time reads an earlier
-- window (a caller whose clock is behind) counts in the stored one, and its
-- reset_after and retry_after run from its own time to that window's end.
do
    -- The window a request at `now` counts in, the cost admitted in it, and
    -- whether the state holds that window.
    local function fixed_state(key, now, window, offset)
        local number = floor_div(now - offset, window)
        local stored = redis.call('HMGET', key, 'w', 'n')
        local stored_number = tonumber(stored[1])
        if stored_number and stored_number >= number then
            return stored_number, tonumber(stored[2]) or 0, true
        end
        return number, 0, false
    end

    ALGORITHMS[1] = {
        check = function(key, params, now, cost)
            local limit, window, offset = params[1], params[2], params[3]
            local number, used = fixed_state(key, now, window, offset)
            local reset_after = (number + 1) * window + offset - now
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
            local number, used, found = fixed_state(key, now, window, offset)
            if not found then return end
            redis.call('HSET', key, 'n', clamp_nonnegative(used - cost))
            expire_us(key, (number + 1) * window + offset - now)
        end,
    }
end
