"""Policies: several limits of any algorithms checked in one script. Either every limit allows
and each is charged `cost`, or none is charged; every integer equals the combined models'."""

from __future__ import annotations

from collections.abc import Callable

import pytest
import redis
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import vesk
from limiter_models import HIT, PEEK, REFUND, RESET, Model, RememberedDecisions, expected_reply
from limiter_models.concurrency import ConcurrencyModel
from limiter_models.fixed_window import FixedWindowModel
from limiter_models.gcra import GCRAModel
from limiter_models.sliding_log import SlidingLogModel
from limiter_models.sliding_window import SlidingWindowModel
from limiter_models.token_bucket import TokenBucketModel
from support.front_ends import make_limiter, model_client, model_db  # noqa: F401  (fixtures)
from support.policy import START_US, policy_reply

IDENTITY = b"identity"


def seconds(microseconds: int) -> float:
    return microseconds / 1_000_000


# Each entry draws one limit and builds its model from the limit's own parameters.
LimitAndModel = tuple[vesk.Limit, Model]
small = st.integers(1, 5)
span = st.integers(1, 3_000_000)
limits_and_models: list[st.SearchStrategy[LimitAndModel]] = [
    st.builds(lambda n, w: (lim := vesk.FixedWindow(n, seconds(w)), FixedWindowModel(*lim.params(IDENTITY)[:3])), small, span),
    st.builds(lambda n, w: (vesk.SlidingWindow(n, seconds(w)), SlidingWindowModel(n, w)), small, span),
    st.builds(lambda n, w: (vesk.SlidingLog(n, seconds(w)), SlidingLogModel(n, w)), small, span),
    st.builds(lambda c, r, p: (vesk.TokenBucket(c, r, seconds(p)), TokenBucketModel(c, r, p)), small, small, span),
    st.builds(lambda r, p, b: (vesk.GCRA(r, seconds(p), b), GCRAModel(r, p, b)), small, span, small),
    st.builds(lambda n, t: (vesk.Concurrency(n, seconds(t)), ConcurrencyModel(n, t)), small, span),
]
policies = st.lists(st.one_of(limits_and_models), min_size=2, max_size=3, unique_by=lambda pair: pair[0].key_id)

operations = st.lists(
    st.tuples(
        st.integers(0, 2_000_000),
        st.sampled_from([HIT, HIT, HIT, PEEK, REFUND, RESET]),
        st.integers(1, 5),
        st.sampled_from("ab"),  # lease id, for concurrency limits
    ),
    min_size=1,
    max_size=30,
)


@pytest.mark.parametrize("remember", [False, True], ids=["without request ids", "with request ids"])
@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(policy=policies, steps=operations)
def test_policy_matches_the_combined_models(
    model_client: vesk.Client, model_db: redis.Redis, remember: bool, policy, steps
) -> None:
    # With request ids every hit carries one (a concurrency limit's lease too): a retry of an
    # admitted id is charged nothing; a denial wrote nothing, so its retry is decided afresh.
    model_db.flushall()
    limits = [limit for limit, _ in policy]
    models = [model for _, model in policy]
    remembered = RememberedDecisions() if remember else None
    capacity = min(limit.capacity for limit in limits)
    now = START_US
    for delay, mode, cost, lease in steps:
        now += delay
        cost = min(cost, capacity)
        for model in models:
            if isinstance(model, ConcurrencyModel):
                model.request = lease
        before = {key: model_db.dump(key) for key in model_db.keys()}
        reply = policy_reply(model_client, limits, mode, now, cost, request=lease, remember=remember and mode == HIT)
        if remembered is not None:
            assert reply == remembered.reply(models, mode, now, cost, lease)
        else:
            assert reply == expected_reply(models, mode, now, cost, lease)
        if mode == HIT and not reply[0]:
            after = {key: model_db.dump(key) for key in model_db.keys()}
            assert after == before, "a denied request changed a limit's state"


def many_limits(count: int) -> list[LimitAndModel]:
    """`count` distinct limits (and their models), cycling through the six algorithms."""
    made: list[LimitAndModel] = []
    for index in range(count):
        n, w = 3 + index // 6, 1_000_000 + index
        fixed = vesk.FixedWindow(n, seconds(w))
        made.append([
            (fixed, FixedWindowModel(*fixed.params(IDENTITY)[:3])),
            (vesk.SlidingWindow(n, seconds(w)), SlidingWindowModel(n, w)),
            (vesk.SlidingLog(n, seconds(w)), SlidingLogModel(n, w)),
            (vesk.TokenBucket(n, 1, seconds(w)), TokenBucketModel(n, 1, w)),
            (vesk.GCRA(1, seconds(w), n), GCRAModel(1, w, n)),
            (vesk.Concurrency(n, seconds(w)), ConcurrencyModel(n, w)),
        ][index % 6])
    return made


def test_the_largest_policy_matches_the_combined_models(model_client: vesk.Client, model_db: redis.Redis) -> None:
    # More limits than Lua's locals can hold every kept value for: the script keeps the rest in a table.
    model_db.flushall()
    policy = many_limits(512)
    limits = [limit for limit, _ in policy]
    models = [model for _, model in policy]
    for model in models:
        if isinstance(model, ConcurrencyModel):
            model.request = "a"
    now = START_US
    steps = [(0, HIT, 1), (1_000, HIT, 2), (0, PEEK, 1), (0, HIT, 1), (500_000, REFUND, 1), (0, HIT, 3), (0, RESET, 1),
             (10, HIT, 2)]  # fmt: skip
    for delay, mode, cost in steps:
        now += delay
        reply = policy_reply(model_client, limits, mode, now, cost, request="a")
        assert reply == expected_reply(models, mode, now, cost, "a")


Check = Callable[[vesk.Limiter, str], vesk.Decision]


@pytest.mark.parametrize(
    "limit",
    [
        vesk.FixedWindow(2, 0.4),
        vesk.SlidingWindow(2, 0.4),
        vesk.SlidingLog(2, 0.4),
        vesk.TokenBucket(2, 1, 0.4),
        vesk.GCRA(1, 0.4, burst=2),
        vesk.Concurrency(2, 0.4),
    ],
    ids=lambda limit: type(limit).__name__,
)
def test_a_burst_right_after_admission_is_still_limited(model_client: vesk.Client, model_db: redis.Redis, limit) -> None:
    # Short periods are where a zero or fractional expiry would delete the state and
    # hand out a fresh quota. The clock stands still at a window's start: on the server's
    # clock, the burst could straddle the fixed window's boundary and rightly get a new quota.
    model_db.flushall()
    limiter = make_limiter(model_client, prefix="test:", clock=lambda: START_US)
    assert [bool(limiter.hit("burst", limit)) for _ in range(3)] == [True, True, False]
    assert all(0 < model_db.pttl(key) for key in model_db.keys())


# Two limits that keep one stored state: the same algorithm and amounts, differing only in name
# (or in a window below a microsecond). Charged twice, a window would admit 3 of 5.
SAME_STATE = [
    (vesk.FixedWindow(5, 60, name="per-user"), vesk.FixedWindow(5, 60, name="per-route")),
    (vesk.FixedWindow(5, 60, spread=True, name="a"), vesk.FixedWindow(5, 60.0000001, spread=True)),
    (vesk.SlidingWindow(5, 60, name="per-user"), vesk.SlidingWindow(5, 60, name="per-route")),
    (vesk.SlidingLog(5, 60, name="per-user"), vesk.SlidingLog(5, 60)),
    (vesk.TokenBucket(5, 1, 12, name="per-user"), vesk.TokenBucket(5, 1, 12, name="per-route")),
    (vesk.GCRA(1, 12, burst=5, name="per-user"), vesk.GCRA(1, 12, burst=5, name="per-route")),
    (vesk.Concurrency(5, 60, name="per-user"), vesk.Concurrency(5, 60, name="per-route")),
]
OPERATIONS: list[Callable[..., object]] = [
    lambda limiter, *limits: limiter.hit("u", *limits),
    lambda limiter, *limits: limiter.peek("u", *limits),
    lambda limiter, *limits: limiter.reset("u", *limits),
    lambda limiter, *limits: limiter.refund("u", *limits),
    lambda limiter, *limits: limiter.hit_many([("u", 1)], *limits),
]


@pytest.mark.parametrize("pair", SAME_STATE, ids=lambda pair: type(pair[0]).__name__)
@pytest.mark.parametrize("operation", OPERATIONS, ids=["hit", "peek", "reset", "refund", "hit_many"])
def test_a_policy_holding_one_state_twice_is_refused_naming_both(
    model_client: vesk.Client, model_db: redis.Redis, pair, operation
) -> None:
    first, second = pair
    assert first != second and first.key_id == second.key_id
    limiter = make_limiter(model_client, prefix="test:", clock=lambda: START_US)
    other = vesk.FixedWindow(7, 60, name="other")
    for limits in ((first, second), (second, other, first)):
        with pytest.raises(ValueError, match="share one stored state") as refused:
            operation(limiter, *limits)
        assert repr(first) in str(refused.value) and repr(second) in str(refused.value)
    assert model_db.keys() == []
    assert limiter.hit("u", first, other).remaining == 4  # either one alone is a policy as before
