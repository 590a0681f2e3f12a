-- The policy driver: one request checked against every limit of a policy,
-- atomically. Either every limit allows and each is charged `cost`, or none
-- is charged and nothing is written.
--
-- The assembler (_policy_script.py) writes one script per sequence of
-- algorithms from this driver: each dollar name below becomes that policy's
-- code (each limit's check, commit and refund written out in order, from its
-- algorithm's file), so a run goes straight through, with no table or
-- function per limit.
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
-- ARGV[4..]: each limit's parameters in turn, as many as its algorithm takes
-- then, optional: the request id (none when absent). With hit, a request id
--   and KEYS[n+2] make the call idempotent: a repeated hit of an admitted
--   request returns the remembered admission and charges nothing. A
--   concurrency limit uses it as the lease id. A reset starts a new
--   generation, which forgets every decision remembered before it.
-- then, for a remembered hit: how long its admission is remembered (us)
--
-- Returns integers: {allowed (1/0), denied_by (1-based index of the first
-- denying limit, 0 when allowed), now (us), then per limit: allowed, limit,
-- remaining, reset_after (us), retry_after (us)}. A charged request reports
-- each state after its charge; a denied one, or a peek, the state as it is.

local floor = math.floor
-- Every state records the times it depends on, so its expiry only reclaims
-- memory. It runs by the server's clock, though, while decisions may use the
-- caller's (`now` given): the grace keeps a state that is still needed alive
-- when the caller's clock runs behind the server's. Expiry times are whole
-- milliseconds, rounded up, so never below the grace: PEXPIRE 0 would delete
-- the key and hand out a fresh quota.
local EXPIRY_GRACE_MS = 1000
$HELPERS

local mode = ARGV[2]
local now = ARGV[1]
if now == '0' then
    local time = redis.call('TIME')
    now = time[1] * 1000000 + time[2]
else
    now = tonumber(now)
end
local cost = tonumber(ARGV[3])
local request = ARGV[$REQUEST] or ''
-- Each limit's check fills its five slots; a slot it leaves holds 0.
local reply = {$REPLY}
$SPILL
$FUNCTIONS
-- Reset and refund change the state, then report it as a peek does.
if mode == '3' then
    redis.call('DEL', unpack(KEYS, 1, $LIMITS))
    -- The generation key lives as long as the decisions remembered under it,
    -- so a missing one means there is nothing to forget.
    local generation_key = KEYS[$GENERATION]
    if redis.call('EXISTS', generation_key) == 1 then
        redis.call('INCR', generation_key)
    end
    mode = '2'
elseif mode == '4' then
$REFUNDS
    mode = '2'
end

-- A remembered decision is "generation,reply...": it holds only while no
-- reset has started a later generation.
local remembered = mode == '1' and KEYS[$REMEMBERED]
local generation = '0'
if remembered then
    local stored = redis.call('MGET', KEYS[$GENERATION], remembered)
    generation = stored[1] or '0'
    if stored[2] then
        local values = {}
        for value in string.gmatch(stored[2], '[^,]+') do values[#values + 1] = value end
        if values[1] == generation then
            local earlier = {}
            for i = 2, #values do earlier[i - 1] = tonumber(values[i]) end
            return earlier
        end
    end
end

local denied_by = 0
$CHECKS
if denied_by == 0 then
    if mode == '1' then
$COMMITS
    end
else
    reply[1], reply[2] = 0, denied_by
end

-- Only an admission is remembered: a denial charged nothing, so a retry is
-- decided afresh and may be admitted once quota has come back.
if remembered and denied_by == 0 then
    -- Integers written out in full: a number's default text keeps 14 digits.
    local text = {generation}
    for i = 1, #reply do text[i + 1] = string.format('%d', reply[i]) end
    local ttl = floor((ARGV[$REMEMBER_US] + 999) / 1000)
    redis.call('SET', remembered, table.concat(text, ','), 'PX', ttl)
    redis.call('SET', KEYS[$GENERATION], generation, 'PX', ttl)
end
return reply
