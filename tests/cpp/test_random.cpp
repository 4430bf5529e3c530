// Random sources: the xoshiro256++ engine (reference outputs, the uniform real, one engine
// per thread) and the fixed-seed topic distribution a model uses to scramble labels.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include <navro/talvo.hpp>

namespace {

using State = std::array<std::uint64_t, 4>;

// Copying the words into a std::array gives a snapshot that later draws do not change and that
// compares by value.
State state_of(xoshiro256pp const& engine) { return {engine.s[0], engine.s[1], engine.s[2], engine.s[3]}; }

void set_state(xoshiro256pp& engine, State const& state) {
    for (int i = 0; i < 4; ++i) engine.s[i] = state[static_cast<std::size_t>(i)];
}

// With s[0] = 0 the next output is rotl(s[3], 23), so this state's next output is `output`.
State state_giving(std::uint64_t output) { return {0, 0, 0, std::rotr(output, 23)}; }

TEST(Xoshiro256pp, MatchesTheReferenceOutputs) {
    xoshiro256pp engine;
    set_state(engine, {1, 2, 3, 4});
    std::vector<std::uint64_t> outputs;
    for (int i = 0; i < 5; ++i) outputs.push_back(engine());
    // An output is rotl(s[0] + s[3], 23) + s[0]. The first is therefore 5 * 2^23 + 1 = 41943041,
    // and the later ones also check the state update.
    EXPECT_EQ(outputs, (std::vector<std::uint64_t>{41943041u, 58720359u, 3588806011781223u, 3591011842654386u,
                                                    9228616714210784205u}));
}

TEST(Xoshiro256pp, StateGivingProducesTheChosenOutput) {
    xoshiro256pp engine;
    for (std::uint64_t v : {std::uint64_t{0}, std::uint64_t{1}, ~std::uint64_t{0}, std::uint64_t{0x0123456789abcdef}}) {
        // The state is set again for each value. For 0 it is all zeros, which xoshiro cannot
        // leave: one draw is fine here, but every later one would be 0 as well.
        set_state(engine, state_giving(v));
        EXPECT_EQ(engine(), v);
    }
}

TEST(Xoshiro256pp, UniformRealUsesTheTopFiftyThreeBitsAndNeverReachesOne) {
    xoshiro256pp engine;
    struct Case {
        std::uint64_t output;
        double expected;
    };
    // The low 11 bits are dropped and the rest is scaled by 2^-53. So 2^11 becomes 1 * 2^-53, 2^63
    // becomes 2^52 * 2^-53 = 0.5, and the largest output gives (2^53 - 1) * 2^-53.
    Case const cases[] = {
        {0, 0.0},
        {(std::uint64_t{1} << 11) - 1, 0.0},  // only the discarded low bits set
        {std::uint64_t{1} << 11, 0x1.0p-53},
        {std::uint64_t{1} << 63, 0.5},
        {~std::uint64_t{0}, 1.0 - 0x1.0p-53},
    };
    for (auto const& c : cases) {
        set_state(engine, state_giving(c.output));
        double const u = engine.uniform();
        // Exact comparison is right here: a 53-bit integer and its product with a power of two
        // both fit a double without rounding.
        EXPECT_EQ(u, c.expected) << "output " << c.output;
        EXPECT_LT(u, 1.0);
    }
}

TEST(Xoshiro256pp, UniformRealAdvancesOneStep) {
    xoshiro256pp a, b;
    set_state(a, {1, 2, 3, 4});
    set_state(b, {1, 2, 3, 4});
    double const u = a.uniform();
    EXPECT_EQ(u, static_cast<double>(b() >> 11) * 0x1.0p-53);
    // Equal states after one raw draw from b show that uniform() takes exactly one output. A
    // second draw inside it would shift each sequence that mixes both calls.
    EXPECT_EQ(state_of(a), state_of(b));
}

TEST(Xoshiro256pp, SeedingFillsTheState) {
    xoshiro256pp engine;
    // A default-constructed engine must already be seeded, because an all-zero state would produce
    // nothing but zeros.
    EXPECT_NE(state_of(engine), (State{0, 0, 0, 0}));
    State const first = state_of(engine);
    engine.seed();
    // Two 32-bit device reads agree with probability 2^-32.
    EXPECT_NE(state_of(engine), first);
}

TEST(ThreadEngine, EachThreadHasItsOwnEngine) {
    State const main_before = state_of(navro::random);
    State other_before{}, other_after{};
    std::thread other([&] {
        // Inside the lambda this names the new thread's own engine, not the one copied into
        // main_before.
        other_before = state_of(navro::random);
        for (int i = 0; i < 100; ++i) navro::random();
        other_after = state_of(navro::random);
    });
    // Joining first makes the thread's writes to other_before and other_after visible here, so the
    // reads below are not a data race.
    other.join();
    // The other thread's draws advanced its engine, not this one.
    EXPECT_EQ(state_of(navro::random), main_before);
    EXPECT_NE(other_before, other_after);
    // Seeded independently: equal only if both device reads gave the same 32 bits.
    EXPECT_NE(other_before, main_before);
    EXPECT_NE(other_before, (State{0, 0, 0, 0}));
}

// An engine returning chosen 32-bit values, counting how many were taken.
struct ScriptedEngine {
    using result_type = std::uint32_t;
    // The script must hold enough values for the rejected draws too, since calling front() on an
    // empty deque is undefined behaviour.
    std::deque<std::uint32_t> outputs;
    int taken = 0;
    std::uint32_t operator()() {
        std::uint32_t const v = outputs.front();
        outputs.pop_front();
        ++taken;
        return v;
    }
};

TEST(UniformTopicDistribution, TwoTopicsRejectTheTopTwoOutputsAndDownscale) {
    // The scaling is (2^32 - 1) / 2 = 2147483647 in integer division, and outputs from 2 *
    // 2147483647 = 4294967294 upwards are drawn again. An accepted output divided by the scaling
    // is the topic.
    navro::uniform_topic_distribution two_topics(0, 1);
    struct Case {
        std::vector<std::uint32_t> outputs;
        int topic;
        int taken;
    };
    // At the boundary, 2147483646 / 2147483647 is 0 and 2147483647 / 2147483647 is 1. In the last
    // case two outputs are rejected before 3000000000 gives topic 1.
    Case const cases[] = {
        {{0}, 0, 1},
        {{2147483646}, 0, 1},
        {{2147483647}, 1, 1},
        {{4294967293}, 1, 1},  // the largest accepted output: below 2 * 2147483647
        {{4294967294, 5}, 0, 2},
        {{4294967295, 4294967294, 3000000000}, 1, 3},
    };
    for (auto const& c : cases) {
        ScriptedEngine engine{{c.outputs.begin(), c.outputs.end()}};
        // The failure text reads the case's own vector, because drawing has already removed values
        // from the engine's copy.
        EXPECT_EQ(two_topics(engine), c.topic) << "first output " << c.outputs.front();
        EXPECT_EQ(engine.taken, c.taken) << "first output " << c.outputs.front();
    }
}

TEST(UniformTopicDistribution, OffsetRangeAndFullRange) {
    navro::uniform_topic_distribution three_to_five(3, 5);  // scaling = 1431655765
    // The quotients by the scaling are 0, 1 and 2 for the first three outputs, and adding the
    // lower bound 3 gives topics 3, 4 and 5.
    ScriptedEngine engine{{0, 1431655765, 4294967294, 4294967295, 7}};
    EXPECT_EQ(three_to_five(engine), 3);
    EXPECT_EQ(three_to_five(engine), 4);
    EXPECT_EQ(three_to_five(engine), 5);
    EXPECT_EQ(three_to_five(engine), 3);  // 4294967295 is at the limit and rejected; 7 is taken
    // Four results used five outputs, as the rejected one counts as taken.
    EXPECT_EQ(engine.taken, 5);

    // This range has 2^32 values, a number that does not fit 32 bits, so no scaling applies. Each
    // output is added to the lower bound as it is: 0x80000000 + INT32_MIN = 0.
    navro::uniform_topic_distribution everything(INT32_MIN, INT32_MAX);
    ScriptedEngine raw{{0, 0x80000000u}};
    EXPECT_EQ(everything(raw), INT32_MIN);
    EXPECT_EQ(everything(raw), 0);
}

TEST(ModelEngine, FreshModelsDrawTheSameTopicSequenceFromSeed5489) {
    navro::TALVO_t first(10, 7, 0.1, 0.1, 0.0);
    navro::TALVO_t second(10, 7, 0.1, 0.1, 0.0);
    std::mt19937 reference(5489u);
    navro::uniform_topic_distribution reference_topics(0, 6);
    EXPECT_EQ(first.uniform_topic.a(), 0);
    EXPECT_EQ(first.uniform_topic.b(), 6);
    for (int i = 0; i < 200; ++i) {
        // The reference draws in step with both models and so goes through the same rejections.
        // One extra draw on either side would shift everything after it, hence the ASSERT that
        // stops at the first mismatch.
        int const expected = reference_topics(reference);
        ASSERT_EQ(first.uniform_topic(first.engine), expected) << "draw " << i;
        ASSERT_EQ(second.uniform_topic(second.engine), expected) << "draw " << i;
    }
}

TEST(ModelEngine, FirstShuffleOfTwoFreshModelsWithTheSameCellsAgrees) {
    navro::TALVO_txy first(20, 5, 0.1, 0.1, 0.0);
    navro::TALVO_txy second(20, 5, 0.1, 0.1, 0.0);
    std::vector<int> const words{0, 3, 3, 7, 19, 12};
    std::vector<int> const topics{0, 1, 2, 3, 4, 0};
    // The list holds pointers because a list of the models themselves would copy them, and the
    // cells would be added to the copies.
    for (auto* model : {&first, &second}) {
        model->add_observation(navro::pose_txy{0, 0, 0}, words.begin(), words.end(), true, topics.begin(),
                               topics.end());
        model->add_observation(navro::pose_txy{1, 0, 0}, words.begin(), words.begin() + 3, true, topics.begin(),
                               topics.begin() + 3);
    }
    first.shuffle_topics();
    second.shuffle_topics();
    EXPECT_EQ(first.get_topics_for_pose({0, 0, 0}), second.get_topics_for_pose({0, 0, 0}));
    EXPECT_EQ(first.get_topics_for_pose({1, 0, 0}), second.get_topics_for_pose({1, 0, 0}));

    // The new labels are the engine's first draws, in cell and word order.
    std::mt19937 reference(5489u);
    // The bounds are 0 and K - 1, here with K = 5. Another range would change the scaling and with
    // it the labels drawn from the same engine outputs.
    navro::uniform_topic_distribution reference_topics(0, 4);
    std::vector<int> expected_first, expected_second;
    for (int i = 0; i < 6; ++i) expected_first.push_back(reference_topics(reference));
    // The reference engine is not restarted between the loops: the first cell uses draws 1 to 6
    // and the second draws 7 to 9. Visiting the cells in another order would break this
    // expectation even with the same seed.
    for (int i = 0; i < 3; ++i) expected_second.push_back(reference_topics(reference));
    EXPECT_EQ(first.get_topics_for_pose({0, 0, 0}), expected_first);
    EXPECT_EQ(first.get_topics_for_pose({1, 0, 0}), expected_second);
}

}  // namespace
