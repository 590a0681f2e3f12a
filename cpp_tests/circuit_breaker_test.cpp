/*
 * Checks a breaker that stops calls after repeated failures, and a verdict that folds the outcomes
 * of a whole batch into one. Breaker tests pass their own time points to admit, failed and
 * refusing, so cooldowns elapse without sleeping and the edges can be tested to the millisecond.
 * The usual path is failed until the breaker opens, admit after the cooldown to obtain a probe,
 * then succeeded, failed or probe_abandoned to settle that probe. The verdict tests feed outcomes
 * in and read back either no failure or the error that stands for the batch.
 */
#include "circuit_breaker.hpp"

#include <gtest/gtest.h>

#include "breaker_call.hpp"

#include <chrono>

namespace {

using vesk::BreakerPolicy;
using vesk::BreakerState;
using vesk::CircuitBreaker;
using namespace std::chrono_literals;

// Three failures in a row open the breaker and it then refuses for 1000ms; the 999ms, 1000ms,
// 2499ms and 2500ms steps below are worked out from these two values.
const BreakerPolicy policy{3, 1000ms};
const CircuitBreaker::Clock::time_point t0{};

// Opens `breaker` under `policy` at t0.
void open(CircuitBreaker& breaker) {
    // Stops on the very failure that opens the breaker, so the cooldown is counted from t0.
    for (int i = 0; i < policy.failures; ++i) breaker.failed(policy, t0);
}

TEST(CircuitBreakerTest, OpensAfterConsecutiveFailuresOnly) {
    CircuitBreaker breaker;
    EXPECT_EQ(breaker.failed(policy, t0), CircuitBreaker::Change::none);
    EXPECT_EQ(breaker.failed(policy, t0), CircuitBreaker::Change::none);
    EXPECT_EQ(breaker.succeeded(), CircuitBreaker::Change::none);  // the count starts over
    EXPECT_EQ(breaker.failed(policy, t0), CircuitBreaker::Change::none);
    EXPECT_EQ(breaker.failed(policy, t0), CircuitBreaker::Change::none);
    // Four failures have been reported by now, but only two since the success, so calls still
    // pass.
    EXPECT_EQ(breaker.admit(policy, t0), CircuitBreaker::Admission::pass);
    EXPECT_EQ(breaker.failed(policy, t0), CircuitBreaker::Change::opened);
    EXPECT_EQ(breaker.state(), BreakerState::open);
    EXPECT_EQ(breaker.admit(policy, t0 + 999ms), CircuitBreaker::Admission::refuse);
    EXPECT_TRUE(breaker.refusing(t0 + 999ms));
    EXPECT_EQ(breaker.opened(), 1u);
}

TEST(CircuitBreakerTest, LetsOneProbeThroughAfterTheCooldown) {
    CircuitBreaker breaker;
    open(breaker);
    // The cooldown ends at exactly 1000ms, not after it. The breaker turns half open through the
    // admit call that hands out the probe.
    EXPECT_FALSE(breaker.refusing(t0 + 1000ms));
    EXPECT_EQ(breaker.admit(policy, t0 + 1000ms), CircuitBreaker::Admission::probe);
    EXPECT_EQ(breaker.state(), BreakerState::half_open);
    EXPECT_EQ(breaker.admit(policy, t0 + 1000ms), CircuitBreaker::Admission::refuse);
    // Time alone does not free the probe's place: 4000ms later, with no outcome reported, calls
    // are still refused.
    EXPECT_EQ(breaker.admit(policy, t0 + 5000ms), CircuitBreaker::Admission::refuse);
}

TEST(CircuitBreakerTest, AProbeThatSucceedsClosesIt) {
    CircuitBreaker breaker;
    open(breaker);
    ASSERT_EQ(breaker.admit(policy, t0 + 1000ms), CircuitBreaker::Admission::probe);
    EXPECT_EQ(breaker.succeeded(), CircuitBreaker::Change::closed);
    EXPECT_EQ(breaker.state(), BreakerState::closed);
    EXPECT_EQ(breaker.closed(), 1u);
    // A fresh count: one failure does not open it again.
    EXPECT_EQ(breaker.failed(policy, t0 + 1000ms), CircuitBreaker::Change::none);
}

TEST(CircuitBreakerTest, AProbeThatFailsOpensItForAnotherCooldownWithoutANewReport) {
    CircuitBreaker breaker;
    open(breaker);
    ASSERT_EQ(breaker.admit(policy, t0 + 1000ms), CircuitBreaker::Admission::probe);
    EXPECT_EQ(breaker.failed(policy, t0 + 1500ms), CircuitBreaker::Change::none);
    EXPECT_EQ(breaker.state(), BreakerState::open);
    // The new cooldown runs from the probe's failure, not from its admission: 1500ms + 1000ms =
    // 2500ms, so 2499ms is still refused.
    EXPECT_EQ(breaker.admit(policy, t0 + 2499ms), CircuitBreaker::Admission::refuse);
    EXPECT_EQ(breaker.admit(policy, t0 + 2500ms), CircuitBreaker::Admission::probe);
    // Opening again after a failed probe is not counted, in line with the Change::none returned
    // above.
    EXPECT_EQ(breaker.opened(), 1u);
}

TEST(CircuitBreakerTest, AnAbandonedProbeLetsTheNextCallProbe) {
    CircuitBreaker breaker;
    open(breaker);
    ASSERT_EQ(breaker.admit(policy, t0 + 1000ms), CircuitBreaker::Admission::probe);
    breaker.probe_abandoned();
    // The same instant as the first probe: giving a probe up neither starts a new cooldown nor
    // keeps the place taken.
    EXPECT_EQ(breaker.admit(policy, t0 + 1000ms), CircuitBreaker::Admission::probe);
}

TEST(CircuitBreakerTest, ZeroFailuresNeverOpens) {
    CircuitBreaker breaker;
    const BreakerPolicy off{0, 1000ms};
    for (int i = 0; i < 100; ++i) EXPECT_EQ(breaker.failed(off, t0), CircuitBreaker::Change::none);
    EXPECT_EQ(breaker.admit(off, t0), CircuitBreaker::Admission::pass);
    EXPECT_EQ(breaker.state(), BreakerState::closed);
}

TEST(CircuitBreakerTest, CooldownTextKeepsOneToThreeDecimals) {
    EXPECT_EQ(vesk::cooldown_text(1000ms), "1.0");
    EXPECT_EQ(vesk::cooldown_text(250ms), "0.25");
    EXPECT_EQ(vesk::cooldown_text(1500ms), "1.5");
    // The smallest whole millisecond needs all three decimals, while 30000ms keeps a single zero
    // after the point.
    EXPECT_EQ(vesk::cooldown_text(1ms), "0.001");
    EXPECT_EQ(vesk::cooldown_text(30000ms), "30.0");
}

}  // namespace

namespace {

using vesk::BatchVerdict;
using vesk::Error;
using vesk::ErrorKind;

TEST(BatchVerdictTest, FailsOnlyWhenNoCallWasAnsweredForWantOfTheServer) {
    const Error timeout(ErrorKind::timeout, true, "timed out");
    const Error down(ErrorKind::cluster_down, true, "CLUSTERDOWN");
    const Error script(ErrorKind::response, false, "ERR boom");

    EXPECT_FALSE(BatchVerdict().failure());  // no call: nothing against the server

    BatchVerdict unserved;
    unserved.failed(timeout);
    unserved.failed(down);
    // Must be an ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(unserved.failure());
    EXPECT_EQ(unserved.failure()->kind(), ErrorKind::timeout);  // the first stands for all

    BatchVerdict erred;  // an error reply is an answer
    erred.failed(down);
    erred.failed(script);
    EXPECT_FALSE(erred.failure());

    BatchVerdict replied;
    replied.failed(timeout);
    replied.answered();
    EXPECT_FALSE(replied.failure());
}

}  // namespace
