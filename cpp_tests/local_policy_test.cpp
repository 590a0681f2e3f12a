// The in-process engine's own rules, apart from the replies the Python tests
// compare with the scripts': what a local share divides, the bound on
// identities, an atomic policy under threads, and a cost beyond a share.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "local_policy.hpp"

namespace {

constexpr long long start_us = 1'765'000'000'000'000LL;

vesk::LimitLayout limit(int code, std::vector<long long> params, std::string suffix) {
    vesk::LimitLayout layout;
    layout.code = code;
    layout.params = std::move(params);
    layout.key_suffix = std::move(suffix);
    return layout;
}

vesk::PolicyLayout policy_of(std::vector<vesk::LimitLayout> limits) {
    vesk::PolicyLayout policy;
    policy.limits = std::move(limits);
    policy.request_infix = ":request:";
    policy.generation_suffix = ":generation";
    policy.remember_us = 60'000'000;
    return policy;
}

vesk::PolicyRequest hit(std::string_view identity, long long cost = 1) {
    vesk::PolicyRequest request;
    request.identity = identity;
    request.cost = cost;
    request.now_us = start_us;
    return request;
}

struct ShareCase {
    int code;
    std::vector<long long> params;
    std::vector<long long> shared;  // with a share of 3
};

TEST(LocalShare, DividesEachAlgorithmsAmountsRoundingUp) {
    const std::vector<ShareCase> cases = {
        {1, {10, 60'000'000, 0}, {4, 60'000'000, 0}},          // fixed window: limit
        {2, {10, 60'000'000}, {4, 60'000'000}},                // sliding window: limit
        {3, {9, 60'000'000}, {3, 60'000'000}},                 // sliding log: limit
        {4, {10, 7, 1'000'000}, {4, 3, 1'000'000}},            // token bucket: capacity and refill
        {5, {7, 1'000'000, 10}, {3, 1'000'000, 4}},            // GCRA: rate and burst
        {6, {2, 30'000'000}, {1, 30'000'000}},                 // concurrency: limit
        // A bucket whose divided refill could not be counted exactly keeps its own amounts.
        {4, {1LL << 50, 1'000'000, 1'000'000}, {1LL << 50, 1'000'000, 1'000'000}},
    };
    for (const ShareCase& share : cases) {
        const vesk::PolicyLayout shared = vesk::shared_out(policy_of({limit(share.code, share.params, "k")}), 3);
        EXPECT_EQ(shared.limits[0].params, share.shared) << "code " << share.code;
    }
    EXPECT_EQ(vesk::shared_out(policy_of({limit(1, {10, 60, 0}, "k")}), 1).limits[0].params[0], 10);
}

TEST(LocalEngine, KeepsAtMostItsIdentities) {
    vesk::LocalPolicyEngine engine(8);
    const vesk::PolicyLayout policy = policy_of({limit(1, {1, 60'000'000, 0}, ":fixed")});
    for (int i = 0; i < 100; ++i) {
        const std::string identity = "user-" + std::to_string(i);
        EXPECT_EQ(engine.run(policy, hit(identity))[0], 1);
        EXPECT_LE(engine.store().identity_count(), 8U);
    }
}

TEST(LocalEngine, APolicyIsChargedWhollyOrNotAtAllUnderThreads) {
    vesk::LocalPolicyEngine engine(1000);
    // The bucket runs out after 50, the window after 80: 50 admitted, and both charged 50 each.
    const vesk::PolicyLayout policy = policy_of(
        {limit(1, {80, 60'000'000, 0}, ":fixed"), limit(4, {50, 1, 3'600'000'000LL}, ":bucket")});
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 30; ++i) admitted += static_cast<int>(engine.run(policy, hit("shared"))[0]);
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(admitted.load(), 50);
    vesk::PolicyRequest peek = hit("shared");
    peek.operation = vesk::PolicyOperation::peek;
    const std::vector<long long> reply = engine.run(policy, peek);
    EXPECT_EQ(reply[3 + 2], 30);  // the window's remaining: 80 - 50
    EXPECT_EQ(reply[8 + 2], 0);   // the bucket's
}

TEST(LocalEngine, ACostBeyondAShareIsDeniedByThatLimit) {
    vesk::LocalPolicyEngine engine(10);
    const vesk::PolicyLayout shared = vesk::shared_out(policy_of({limit(1, {10, 60'000'000, 0}, ":fixed")}), 4);
    const std::vector<long long> reply = engine.run(shared, hit("u", 5));
    EXPECT_EQ(std::vector<long long>(reply.begin(), reply.begin() + 2), (std::vector<long long>{0, 1}));
    EXPECT_EQ(reply[3 + 1], 3);  // the share
    EXPECT_EQ(reply[3 + 4], 60'000'000);
}

}  // namespace
