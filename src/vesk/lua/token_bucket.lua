-- Token bucket (code 4).
-- params: {capacity C, refill R (tokens), period P (us)}
-- Tokens flow in continuously at R per P and the bucket holds at most C; a
-- request of cost n is admitted iff at least n whole tokens are in it. The
-- refill is exact: with g = gcd(R, P), tokens are counted in units of
-- 1/(P/g) token, of which R/g arrive every microsecond, so no fraction is
-- ever lost or rounded. State: a HASH {n = whole tokens, f = the fraction of
-- the next token (0 <= f < P/g units), s = the time (us) they were counted
-- at}. A missing state is a full bucket; a bucket that fills up is deleted,
-- as a full bucket has nothing to remember.
-- The counting time never goes back: a caller whose clock is behind sees the
-- bucket as of `s`, so no refill is counted twice.

-- Exactness bound: every number below stays under 2^53 as long as
-- C * P/g and R/g stay under 2^51.
local BUCKET_EXACT_BOUND = 2 ^ 51

-- The refill reduced to lowest terms: `rate` units arrive per microsecond,
-- `unit` units make one token.
local function bucket_rate(capacity, refill, period)
    local g = gcd(refill, period)
    local rate, unit = refill / g, period / g
    if capacity * unit >= BUCKET_EXACT_BOUND or rate >= BUCKET_EXACT_BOUND then
        error({err = 'ERR token bucket too fine to count exactly: '
                     .. 'capacity * period / gcd(refill, period) must stay below 2^51'})
    end
    return rate, unit
end

-- The bucket as of max(now, s): whole tokens, fraction (units) and that time.
local function bucket_at(key, capacity, rate, unit, now)
    local stored = redis.call('HMGET', key, 'n', 'f', 's')
    local tokens, fraction, since = tonumber(stored[1]), tonumber(stored[2]), tonumber(stored[3])
    if not (tokens and fraction and since) then return capacity, 0, now end
    if now > since then
        local missing = (capacity - tokens) * unit - fraction
        local elapsed = now - since
        if elapsed >= ceil_div(missing, rate) then
            tokens, fraction = capacity, 0
        else
            local units = fraction + elapsed * rate
            local whole = floor_div(units, unit)
            tokens, fraction = tokens + whole, units - whole * unit
        end
        since = now
    end
    return tokens, fraction, since
end

ALGORITHMS[4] = {
    check = function(key, params, now, cost)
        local capacity = params[1]
        local rate, unit = bucket_rate(capacity, params[2], params[3])
        local tokens, fraction, since = bucket_at(key, capacity, rate, unit, now)
        -- The wait, from now, until `units` more have flowed in (0 for none).
        local function wait(units)
            if units <= 0 then return 0 end
            return since - now + ceil_div(units, rate)
        end
        local missing = (capacity - tokens) * unit - fraction
        local result = verdict(tokens >= cost, capacity, tokens, wait(missing), tokens - cost,
                               wait(missing + cost * unit), wait((cost - tokens) * unit - fraction))
        result.commit = function()
            redis.call('HSET', key, 'n', tokens - cost, 'f', fraction, 's', since)
            expire_us(key, wait(missing + cost * unit))
        end
        return result
    end,
    refund = function(key, params, now, cost)
        local capacity = params[1]
        local rate, unit = bucket_rate(capacity, params[2], params[3])
        if redis.call('EXISTS', key) == 0 then return end
        local tokens, fraction, since = bucket_at(key, capacity, rate, unit, now)
        tokens = tokens + cost
        if tokens >= capacity then
            redis.call('DEL', key)
            return
        end
        redis.call('HSET', key, 'n', tokens, 'f', fraction, 's', since)
        expire_us(key, since - now + ceil_div((capacity - tokens) * unit - fraction, rate))
    end,
}
