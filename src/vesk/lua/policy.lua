-- The policy driver: one request checked against every limit of a policy,
-- atomically. Either every limit allows and each is charged `cost`, or none
-- is charged and nothing is written.
--
-- KEYS[1..n]: the state key of each limit; for a hit with a request id and
--   for a reset, KEYS[n+1]: the policy's generation of remembered decisions,
--   and for a hit with a request id, KEYS[n+2]: where that request's decision
--   is remembered. Both keys belong to the identity and the policy's exact
--   limits, so no other policy ever reads a decision remembered here.
-- ARGV[1]: now in microseconds since the epoch, or 0 for the server's TIME
-- ARGV[2]: mode: 1 hit, 2 peek (decide without charging), 3 reset (delete
--   the state), 4 refund (give `cost` back; a concurrency limit releases the
--   lease named by the request id); reset and refund then answer as peek
-- ARGV[3]: cost, an integer >= 1 (each limit's capacity or less)
-- ARGV[4]: request id ('' for none). With hit, a request id makes the call
--   idempotent: a repeated hit returns the remembered decision and charges
--   nothing. A concurrency limit uses it as the lease id. A reset starts a
--   new generation, which forgets every decision remembered before it.
-- ARGV[5]: how long a request's decision is remembered (us)
-- ARGV[6]: n, the number of limits; then per limit PARAMS_PER_LIMIT
--   integers: the algorithm's code and its parameters.
--
-- Returns integers: {allowed (1/0), denied_by (1-based index of the first
-- denying limit, 0 when allowed), now (us), then per limit: allowed, limit,
-- remaining, reset_after (us), retry_after (us)}.

local PARAMS_PER_LIMIT = 5

local function server_now()
    local time = redis.call('TIME')
    return tonumber(time[1]) * 1000000 + tonumber(time[2])
end

local now = tonumber(ARGV[1])
if now == 0 then now = server_now() end
local mode = tonumber(ARGV[2])
local cost = tonumber(ARGV[3])
local request = ARGV[4]
local remember_us = tonumber(ARGV[5])
local count = tonumber(ARGV[6])

local limits = {}
for i = 1, count do
    local base = 6 + (i - 1) * PARAMS_PER_LIMIT
    local params = {}
    for j = 2, PARAMS_PER_LIMIT do params[j - 1] = tonumber(ARGV[base + j]) end
    limits[i] = { key = KEYS[i], algorithm = ALGORITHMS[tonumber(ARGV[base + 1])], params = params }
end

local generation_key = KEYS[count + 1]
local remembered = (mode == 1 and request ~= '') and KEYS[count + 2] or nil

-- Reset and refund change the state, then report it as a peek does.
if mode == 3 then
    for i = 1, count do redis.call('DEL', limits[i].key) end
    -- The generation key lives as long as the decisions remembered under it,
    -- so a missing one means there is nothing to forget.
    if generation_key and redis.call('EXISTS', generation_key) == 1 then
        redis.call('INCR', generation_key)
    end
    mode = 2
elseif mode == 4 then
    for i = 1, count do limits[i].algorithm.refund(limits[i].key, limits[i].params, now, cost, request) end
    mode = 2
end

-- A remembered decision is "generation,reply...": it holds only while no
-- reset has started a later generation.
local generation = '0'
if remembered then
    generation = redis.call('GET', generation_key) or '0'
    local earlier = redis.call('GET', remembered)
    if earlier then
        local values = {}
        for value in string.gmatch(earlier, '[^,]+') do values[#values + 1] = value end
        if values[1] == generation then
            local reply = {}
            for i = 2, #values do reply[i - 1] = tonumber(values[i]) end
            return reply
        end
    end
end

local verdicts = {}
local denied_by = 0
for i = 1, count do
    verdicts[i] = limits[i].algorithm.check(limits[i].key, limits[i].params, now, cost, request)
    if not verdicts[i].allowed and denied_by == 0 then denied_by = i end
end
local charged = mode == 1 and denied_by == 0
if charged then
    for i = 1, count do
        if verdicts[i].commit then verdicts[i].commit() end
    end
end

-- A charged request reports the state after its charge; a denied one, or a
-- peek, the state as it is.
local reply = {denied_by == 0 and 1 or 0, denied_by, now}
for i = 1, count do
    local v = verdicts[i]
    reply[#reply + 1] = v.allowed and 1 or 0
    reply[#reply + 1] = v.limit
    reply[#reply + 1] = charged and v.remaining_charged or v.remaining_now
    reply[#reply + 1] = charged and v.reset_charged or v.reset_now
    reply[#reply + 1] = v.retry_after
end
if remembered then
    local ttl = ttl_ms(remember_us)
    redis.call('SET', remembered, generation .. ',' .. table.concat(reply, ','), 'PX', ttl)
    redis.call('SET', generation_key, generation, 'PX', ttl)
end
return reply
