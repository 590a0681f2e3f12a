-- Fixed window (code 1).
-- $1..$3: limit N, window W (us), offset (us, 0 <= offset < W)
-- Windows are aligned to the epoch, shifted by `offset`: a window starts at
-- every t with (t - offset) mod W == 0. State: a HASH {w = window number,
-- n = cost admitted in it}. Its expiry is set once, when a window's state is
-- written first: at the window's end (plus the grace), when the state is
-- empty again. An admitted request in a stored window runs one HINCRBY; a
-- denied one writes nothing.
-- The stored window never goes back: a request whose time reads an earlier
-- window (a caller whose clock is behind) counts in the stored one, and its
-- reset_after and retry_after run from its own time to that window's end.
-- (Sections and $-names: see _policy_script.py.)

--@ check keeps fresh reset
-- fresh: the window's number when the state does not hold that window yet
-- (false when it does); reset: the time from now to the window's end.
local limit, window, offset = tonumber($1), tonumber($2), tonumber($3)
local number = floor((now - offset) / window)
local stored = redis.call('HMGET', $key, 'w', 'n')
local stored_number = tonumber(stored[1])
local used = 0
if stored_number and stored_number >= number then
    number, used, $fresh = stored_number, tonumber(stored[2]) or 0, false
else
    $fresh = number
end
$reset = (number + 1) * window + offset - now
$limit = limit
if used < limit then $remaining = limit - used end
if used > 0 then $reset_after = $reset end
-- The caller never asks for more than `limit` at once, so a denied request
-- is admitted in the next window.
if used + cost <= limit then $allowed = 1 else $retry_after = $reset end

--@ commit
if $fresh then
    redis.call('HSET', $key, 'w', $fresh, 'n', cost)
    -- expire_us, written out: a script of fixed windows then defines no function.
    redis.call('PEXPIRE', $key, floor(($reset + 999) / 1000) + EXPIRY_GRACE_MS)
else
    redis.call('HINCRBY', $key, 'n', cost)
end
$remaining = $remaining - cost
$reset_after = $reset

--@ refund
-- The window keeps its expiry: the state still ends with it.
local window, offset = tonumber($2), tonumber($3)
local stored = redis.call('HMGET', $key, 'w', 'n')
local stored_number = tonumber(stored[1])
if stored_number and stored_number >= floor((now - offset) / window) then
    local used = tonumber(stored[2]) or 0
    redis.call('HSET', $key, 'n', used > cost and used - cost or 0)
end
