-- Fixed-window rate limit.
-- KEYS[1]: the counter of the caller's current window.
-- ARGV[1]: requests allowed per window; ARGV[2]: window length in milliseconds.
-- Returns {allowed (1 or 0), requests seen in this window}.
local count = redis.call('INCR', KEYS[1])
if count == 1 then
    redis.call('PEXPIRE', KEYS[1], ARGV[2])
end
if count > tonumber(ARGV[1]) then
    return {0, count}
end
return {1, count}
