"""Request ids and lease blocks: a remembered decision belongs to its identity and its policy's
exact limits, a reset forgets it, an unreadable reply goes through the failure policy, and
leaving a lease block gives back the leases and nothing else."""

from __future__ import annotations

import hashlib
from collections.abc import Callable, Iterator

import pytest
import redis

import vesk
from support import FakeRedis, RedisServer, resp
from support.fake_redis import FakeConnection
from support.front_ends import FRONT_ENDS, AnyClient, AnyLimiter, make_limiter, open_client

STRICT = vesk.FixedWindow(1, 60, name="strict")
LENIENT = vesk.FixedWindow(1000, 60, name="lenient")
HOURLY = vesk.FixedWindow(5000, 3600, name="hourly")


@pytest.fixture(params=FRONT_ENDS)
def client(request: pytest.FixtureRequest, redis_server: RedisServer, redis_db: redis.Redis) -> Iterator[AnyClient]:
    with open_client(request.param, port=redis_server.port) as client:
        yield client


@pytest.fixture
def limiter(client: AnyClient) -> AnyLimiter:
    return make_limiter(client, prefix="test:")


@pytest.mark.parametrize("first_policy", [(LENIENT,), (LENIENT, HOURLY), (HOURLY, STRICT), (STRICT, HOURLY)])
def test_an_id_first_used_under_another_policy_gets_no_decision_from_it(
    limiter: AnyLimiter, first_policy: tuple[vesk.Limit, ...]
) -> None:
    assert limiter.hit("u", STRICT)  # the strict policy is used up
    for attempt in range(5):
        request_id = f"req-{attempt}"
        limiter.hit("u", *first_policy, request_id=request_id)
        decision = limiter.hit("u", STRICT, request_id=request_id)
        assert not decision.allowed and decision.fallback is None
        assert decision.denied_by == STRICT and decision.limit == 1
    assert limiter.peek("u", STRICT).remaining == 0


def test_a_repeated_id_under_its_own_policy_is_still_charged_once(limiter: AnyLimiter) -> None:
    policy = (vesk.FixedWindow(3, 60), vesk.Concurrency(5, 30))
    first = limiter.hit("u", *policy, request_id="r")
    assert limiter.hit("u", *policy, request_id="r") == first
    # The same limits in another order are another policy (its reply lists them in that order).
    swapped = limiter.hit("u", *reversed(policy), request_id="r")
    assert swapped.allowed and [state.limit for state in swapped.states] == list(reversed(policy))
    assert limiter.peek("u", policy[0]).remaining == 1


@pytest.mark.parametrize(
    "limit",
    [vesk.FixedWindow(2**51 - 1, 60), vesk.FixedWindow(3, 100 * 365 * 86400)],
    ids=["amount near 2**51", "a century's window"],
)
def test_a_remembered_decision_keeps_every_digit(limiter: AnyLimiter, limit: vesk.Limit) -> None:
    first = limiter.hit("u", limit, request_id="r")
    assert limiter.hit("u", limit, request_id="r") == first


def test_reset_forgets_the_decisions_remembered_under_its_policy(limiter: AnyLimiter) -> None:
    limit = vesk.FixedWindow(1, 60)
    assert limiter.hit("u", limit)
    assert not limiter.hit("u", limit, request_id="r")
    assert limiter.hit("u", LENIENT, request_id="other")
    limiter.reset("u", limit)
    assert limiter.peek("u", limit).allowed
    again = limiter.hit("u", limit, request_id="r")
    assert again.allowed, "a denial remembered before the reset outlived it"
    assert limiter.hit("u", limit, request_id="r").allowed  # remembered anew, charged once
    assert limiter.peek("u", limit).remaining == 0
    # Another policy's remembered decision is its own.
    assert limiter.hit("u", LENIENT, request_id="other").remaining == 999


@pytest.mark.parametrize("request_id", ["", 7, b"r"])
def test_bad_request_ids_are_refused(limiter: AnyLimiter, request_id: object) -> None:
    with pytest.raises((TypeError, ValueError), match="request_id"):
        limiter.hit("u", STRICT, request_id=request_id)  # type: ignore[arg-type]


def odd_replies(reply: bytes) -> Callable[[list[bytes], FakeConnection], bytes]:
    """A server that loads every script and answers every script run with `reply`."""

    def answer(command: list[bytes], conn: FakeConnection) -> bytes:
        name = command[0].upper()
        if name == b"SCRIPT":
            return resp.bulk(hashlib.sha1(command[2]).hexdigest())
        if name == b"EVALSHA":
            return reply
        return resp.simple("PONG")

    return answer


_ALLOWED_STATE = [resp.integer(value) for value in (1, 1, 0, 5_000_000, 0)]


@pytest.mark.parametrize(
    "reply",
    [
        pytest.param(resp.array([resp.integer(1), resp.integer(0), resp.integer(5)]), id="too-short"),
        pytest.param(resp.array([resp.integer(1), resp.nil(), resp.integer(5), *_ALLOWED_STATE]), id="nil-element"),
        pytest.param(resp.array([resp.integer(0), resp.integer(2), resp.integer(5), *_ALLOWED_STATE]), id="no-such-limit"),
        pytest.param(resp.integer(1), id="not-a-list"),
    ],
)
@pytest.mark.parametrize(("on_error", "allowed", "fallback"), [("allow", True, "open"), ("deny", False, "closed")])
def test_a_reply_that_does_not_fit_the_policy_goes_through_on_error(
    fake_redis_factory: Callable[..., FakeRedis], reply: bytes, on_error: str, allowed: bool, fallback: str
) -> None:
    fake = fake_redis_factory(odd_replies(reply))
    with vesk.Client(port=fake.port) as client:
        decision = vesk.Limiter(client, on_error=on_error).hit("u", STRICT)  # type: ignore[arg-type]
        assert (decision.allowed, decision.fallback) == (allowed, fallback)
        assert isinstance(decision.error, vesk.VeskError) and "unexpected reply" in str(decision.error)
        with pytest.raises(vesk.VeskError, match="unexpected reply"):
            vesk.Limiter(client).hit("u", STRICT)


def test_leaving_a_lease_block_keeps_the_other_limits_charges(limiter: AnyLimiter) -> None:
    rate, slots = vesk.FixedWindow(2, 60), vesk.Concurrency(5, 30)
    admitted = []
    for _ in range(3):
        with limiter.lease("u", rate, slots) as decision:  # type: ignore[union-attr]
            admitted.append(decision.allowed)
    assert admitted == [True, True, False]
    after = limiter.peek("u", rate, slots)
    assert [state.remaining for state in after.states] == [0, 5]
