// activity_manager: which readers are admitted in each state, how long a refused reader
// waits, the reader count, tokens that outlive their manager, and the write side.
//
// The states that keep readers out (exclusive, gated with a hold, shutdown) are entered by
// setting the public `state` and `hold_count` fields directly. Time bounds are generous: a
// lower bound a little under the timeout, an upper bound of seconds, so a loaded machine
// cannot make them fail.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <navro/activity_manager.hpp>

namespace {

using namespace std::chrono_literals;
using navro::activity_manager;
using Clock = std::chrono::steady_clock;

class ActivityManager : public ::testing::Test {
protected:
    std::shared_ptr<activity_manager> manager = std::make_shared<activity_manager>();

    void set_state(int state, int hold_count = 0) {
        std::lock_guard<std::mutex> lock(manager->mutex);
        manager->hold_count = hold_count;
        manager->state = state;
    }
};

TEST_F(ActivityManager, StartsOpenWithNoReaders) {
    EXPECT_EQ(manager->state.load(), activity_manager::open);
    EXPECT_EQ(manager->readers.load(), 0);
    EXPECT_EQ(manager->hold_count, 0);
}

TEST_F(ActivityManager, OpenManagerAdmitsReadersAtOnceAndCountsThem) {
    auto const before = Clock::now();
    auto first = manager->wait_for_read_token(0ms);
    auto second = manager->wait_for_read_token(-1ms);
    auto const after = Clock::now();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(manager->readers.load(), 2);

    auto const* token = dynamic_cast<activity_manager::ReadOnlyToken const*>(first.get());
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(token->manager.lock(), manager);
    EXPECT_GE(token->issued_at, before);
    EXPECT_LE(token->issued_at, after);

    first.reset();
    EXPECT_EQ(manager->readers.load(), 1);
    second.reset();
    EXPECT_EQ(manager->readers.load(), 0);
    EXPECT_EQ(manager->state.load(), activity_manager::open);
}

TEST_F(ActivityManager, ExclusiveManagerRefusesAtOnceWithZeroTimeout) {
    set_state(activity_manager::exclusive);
    EXPECT_EQ(manager->wait_for_read_token(0ms), nullptr);
    EXPECT_EQ(manager->readers.load(), 0);
    EXPECT_EQ(manager->state.load(), activity_manager::exclusive);
}

TEST_F(ActivityManager, ExclusiveManagerRefusesAfterAPositiveTimeout) {
    set_state(activity_manager::exclusive);
    auto const start = Clock::now();
    auto token = manager->wait_for_read_token(50ms);
    auto const waited = Clock::now() - start;
    EXPECT_EQ(token, nullptr);
    EXPECT_GE(waited, 45ms);
    EXPECT_LT(waited, 5s);
    EXPECT_EQ(manager->readers.load(), 0);
    EXPECT_EQ(manager->state.load(), activity_manager::exclusive);
}

TEST_F(ActivityManager, WaitingReaderIsAdmittedWhenTheManagerOpens) {
    set_state(activity_manager::exclusive);
    auto waiter = std::async(std::launch::async, [this] { return manager->wait_for_read_token(10s); });
    std::this_thread::sleep_for(20ms);
    set_state(activity_manager::open);
    manager->cond.notify_all();
    auto token = waiter.get();
    EXPECT_NE(token, nullptr);
    EXPECT_EQ(manager->readers.load(), 1);
}

TEST_F(ActivityManager, UnboundedWaitRechecksEvenWithoutAWakeUp) {
    // Opening without notifying: only the periodic re-check can admit the reader.
    set_state(activity_manager::exclusive);
    auto waiter = std::async(std::launch::async, [this] { return manager->wait_for_read_token(-1ms); });
    std::this_thread::sleep_for(20ms);
    manager->state = activity_manager::open;
    auto token = waiter.get();
    EXPECT_NE(token, nullptr);
}

TEST_F(ActivityManager, GatedManagerWithoutHoldsAdmitsAndOpens) {
    set_state(activity_manager::gated, 0);
    auto token = manager->wait_for_read_token(0ms);
    EXPECT_NE(token, nullptr);
    EXPECT_EQ(manager->state.load(), activity_manager::open);
    EXPECT_EQ(manager->readers.load(), 1);
}

TEST_F(ActivityManager, GatedManagerWithAHoldRefuses) {
    set_state(activity_manager::gated, 1);
    EXPECT_EQ(manager->wait_for_read_token(0ms), nullptr);
    auto const start = Clock::now();
    EXPECT_EQ(manager->wait_for_read_token(50ms), nullptr);
    auto const waited = Clock::now() - start;
    EXPECT_GE(waited, 45ms);
    EXPECT_LT(waited, 5s);
    EXPECT_EQ(manager->state.load(), activity_manager::gated);
    EXPECT_EQ(manager->readers.load(), 0);
}

TEST_F(ActivityManager, ShutdownManagerNeverAdmitsEvenAnUnboundedWait) {
    set_state(activity_manager::shutdown);
    EXPECT_EQ(manager->wait_for_read_token(0ms), nullptr);
    EXPECT_EQ(manager->wait_for_read_token(50ms), nullptr);
    EXPECT_EQ(manager->wait_for_read_token(-1ms), nullptr);
    EXPECT_EQ(manager->readers.load(), 0);
}

TEST_F(ActivityManager, ShutdownReleasesAWaitingReaderWithoutAToken) {
    set_state(activity_manager::exclusive);
    auto waiter = std::async(std::launch::async, [this] { return manager->wait_for_read_token(-1ms); });
    std::this_thread::sleep_for(20ms);
    set_state(activity_manager::shutdown);
    manager->cond.notify_all();
    EXPECT_EQ(waiter.get(), nullptr);
}

TEST_F(ActivityManager, TokensOutliveTheirManager) {
    auto token = manager->wait_for_read_token(0ms);
    ASSERT_NE(token, nullptr);
    std::weak_ptr<activity_manager> observer = manager;
    manager.reset();
    // The token's reference is weak: it does not keep the manager alive.
    EXPECT_TRUE(observer.expired());
    auto const* read_only = dynamic_cast<activity_manager::ReadOnlyToken const*>(token.get());
    ASSERT_NE(read_only, nullptr);
    EXPECT_TRUE(read_only->manager.expired());
    token.reset();  // must not touch the destroyed manager
}

TEST_F(ActivityManager, ReadersCountTokensReleasedOnOtherThreads) {
    constexpr int n_tokens = 10;
    std::vector<std::unique_ptr<activity_manager::ReadToken>> tokens;
    for (int i = 0; i < n_tokens; ++i) {
        tokens.push_back(manager->wait_for_read_token(0ms));
        ASSERT_NE(tokens.back(), nullptr);
    }
    EXPECT_EQ(manager->readers.load(), n_tokens);

    std::vector<std::thread> threads;
    for (auto& token : tokens) threads.emplace_back([t = std::move(token)]() mutable { t.reset(); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(manager->readers.load(), 0);
}

TEST_F(ActivityManager, WriteTokenKeepsReadersOutAndReopensOnRelease) {
    auto writer = manager->wait_for_write_token(0ms);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(manager->state.load(), activity_manager::exclusive);
    EXPECT_EQ(manager->wait_for_read_token(0ms), nullptr);

    writer.reset();
    EXPECT_EQ(manager->state.load(), activity_manager::open);
    EXPECT_NE(manager->wait_for_read_token(0ms), nullptr);
}

TEST_F(ActivityManager, WriteTokenWaitsForLiveReaders) {
    auto reader = manager->wait_for_read_token(0ms);
    ASSERT_NE(reader, nullptr);
    // Not granted while a reader is live; the manager is open again afterwards.
    EXPECT_EQ(manager->wait_for_write_token(0ms), nullptr);
    EXPECT_EQ(manager->state.load(), activity_manager::open);

    auto releaser = std::async(std::launch::async, [&reader] {
        std::this_thread::sleep_for(20ms);
        reader.reset();
    });
    // The release does not take the manager's mutex, so its wake-up can be missed; the
    // writer must still notice within its periodic re-check, long before the 10 s limit.
    auto const start = Clock::now();
    auto writer = manager->wait_for_write_token(10s);
    auto const waited = Clock::now() - start;
    releaser.get();
    EXPECT_NE(writer, nullptr);
    EXPECT_LT(waited, 5s);
    EXPECT_EQ(manager->readers.load(), 0);
    EXPECT_EQ(manager->state.load(), activity_manager::exclusive);
}

}  // namespace
