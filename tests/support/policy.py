"""Runs the limiter's policy script directly, for tests that compare its integers with models."""

from __future__ import annotations

import vesk
from vesk._policy_script import POLICY_SCRIPT
from vesk.limiter import script_call

PREFIX = "test:rl:"


def policy_reply(
    client: vesk.Client,
    limits: list[vesk.Limit],
    mode: int,
    now_us: int,
    cost: int = 1,
    *,
    identity: bytes = b"identity",
    request: str = "",
    remember: bool = False,
) -> list[int]:
    """The script's raw reply for one operation (modes: 1 hit, 2 peek, 3 reset, 4 refund)."""
    keys, args = script_call(mode, identity, tuple(limits), cost, request, remember=remember, now_us=now_us)
    reply = client.run(POLICY_SCRIPT, keys, args, identity=identity, key_prefix=PREFIX)
    assert isinstance(reply, list) and all(isinstance(value, int) for value in reply), reply
    return reply
