// Model construction: every field after the constructor, the checks of K and their order,
// the stored floats, and the empty initial state, for each of the three model kinds.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <typeinfo>
#include <vector>

#include <navro/talvo.hpp>

namespace {

// Fixture shared by the typed tests below. Pose follows the model kind, so one test body serves
// poses of one coordinate and of three.
template <typename Model>
class Construction : public ::testing::Test {
protected:
    using Pose = typename Model::pose_type;

    // Fills every coordinate with t + 1 and then sets the first to t, so t = 0 gives {0} or {0, 1,
    // 1}. The order matters: filling last would overwrite the time.
    static Pose pose(int t) {
        Pose p{};
        p.fill(t + 1);
        p[0] = t;
        return p;
    }
};

using ModelKinds = ::testing::Types<navro::TALVO_t, navro::TALVO_txy, navro::TALVO_xy>;
TYPED_TEST_SUITE(Construction, ModelKinds);

TYPED_TEST(Construction, FieldsTakeTheirInitialValues) {
    TypeParam model(1000, 10, 0.1, 0.5, 2.0);
    EXPECT_EQ(model.V, 1000u);
    EXPECT_EQ(model.K, 10u);
    EXPECT_EQ(model.get_num_words(), 1000u);
    EXPECT_EQ(model.get_num_topics(), 10u);
    // Before the automatic count is switched on all K topics are active, each with weight 1, and
    // the marker of the held-out topic is -1.
    EXPECT_EQ(model.get_active_topics(), 10);
    EXPECT_EQ(model.alpha, 0.1f);
    EXPECT_EQ(model.beta, 0.5f);
    EXPECT_EQ(model.gamma, 2.0f);
    // 0.5 and 500 are both exact in binary, so plain equality holds here; rounding has a test of
    // its own below.
    EXPECT_EQ(model.betaV, 500.0f);
    EXPECT_EQ(model.g_sigma, 0.5f);
    EXPECT_TRUE(model.update_global_model);
    EXPECT_EQ(model.next_new_topic.load(), -1);
    EXPECT_EQ(model.topic_prior_weights, std::vector<float>(10, 1.0f));
    // Both bounds are inclusive, so the last topic is K - 1 = 9.
    EXPECT_EQ(model.uniform_topic.a(), 0);
    EXPECT_EQ(model.uniform_topic.b(), 9);

    ASSERT_EQ(model.nZ.size(), 10u);
    for (auto const& count : model.nZ) EXPECT_EQ(count.load(), 0);
    EXPECT_EQ(model.nZW.n_rows, 1000u);
    EXPECT_EQ(model.nZW.n_cols, 10u);
    ASSERT_EQ(model.nZW.size(), 10000u);
    // ASSERT stops at the first wrong entry; EXPECT could report up to 10,000 failures.
    for (unsigned w = 0; w < 1000; ++w)
        for (unsigned k = 0; k < 10; ++k) ASSERT_EQ(model.nZW(w, k).load(), 0);

    // One step each way along each coordinate: 2 neighbours for a one-coordinate pose and 6 for
    // three coordinates.
    EXPECT_EQ(model.neighbors_fn.count, 2 * static_cast<int>(std::tuple_size_v<typename TestFixture::Pose>));
    for (int r : model.neighbors_fn.radius) EXPECT_EQ(r, 1);
}

TYPED_TEST(Construction, StartsWithNoCellsAndAPresizedIndex) {
    TypeParam model(100, 4, 0.1, 0.1, 0.0);
    EXPECT_TRUE(model.cells.empty());
    EXPECT_TRUE(model.cell_poses.empty());
    EXPECT_TRUE(model.cell_lookup.empty());
    EXPECT_TRUE(model.poses_by_time.empty());
    EXPECT_EQ(model.cell_count, 0u);
    // At a maximum load factor of 1, this many buckets take ten million cells before the table has
    // to rehash.
    EXPECT_GE(model.cell_lookup.bucket_count(), 10'000'000u);
    EXPECT_EQ(model.cell_lookup.max_load_factor(), 1.0f);
    // A negative time is a valid key too and is simply not found.
    for (int t : {0, -3, 12}) {
        auto const pose = TestFixture::pose(t);
        EXPECT_TRUE(model.get_topics_for_pose(pose).empty());
        EXPECT_EQ(model.getDocument(pose), nullptr);
        EXPECT_EQ(model.find_cell(pose), nullptr);
    }
    // The query added nothing.
    EXPECT_TRUE(model.cells.empty());
}

TYPED_TEST(Construction, OwnsAnOpenActivityManager) {
    TypeParam model(100, 4, 0.1, 0.1, 0.0);
    ASSERT_NE(model.activity_mgr, nullptr);
    // The model is the sole owner at this point. The use count and the readers are checked before
    // a token is requested, because a token could change them.
    EXPECT_EQ(model.activity_mgr.use_count(), 1);
    EXPECT_EQ(model.activity_mgr->state.load(), navro::activity_manager::open);
    EXPECT_EQ(model.activity_mgr->readers.load(), 0);
    // Owned through a shared pointer, so it can issue tokens that refer back to it.
    EXPECT_NE(model.activity_mgr->wait_for_read_token(std::chrono::milliseconds(0)), nullptr);
}

TYPED_TEST(Construction, FloatsAreStoredAtSinglePrecision) {
    TypeParam model(1000, 2, 0.1, 0.1, 0.3);
    // The double on the right is the value of 0.1f written out, so this fails if alpha is kept in
    // double precision.
    EXPECT_EQ(static_cast<double>(model.alpha), 0.10000000149011612);
    EXPECT_EQ(static_cast<double>(model.beta), static_cast<double>(0.1f));
    EXPECT_EQ(static_cast<double>(model.gamma), static_cast<double>(0.3f));
    // betaV is the stored beta times V, rounded once to float.
    EXPECT_EQ(model.betaV, static_cast<float>(static_cast<double>(0.1f) * 1000));
    // 0.1f * 1000 is about 100.0000015, and floats near 100 lie about 0.0000076 apart, so the
    // product rounds to exactly 100.
    EXPECT_EQ(model.betaV, 100.0f);

    // One third shows that beta is rounded before it is multiplied: 7 times the float third rounds
    // to one float above what 7 times the double third gives.
    TypeParam odd(7, 2, 1.0 / 3, 1.0 / 3, 0.0);
    EXPECT_EQ(odd.betaV, static_cast<float>(static_cast<double>(static_cast<float>(1.0 / 3)) * 7));
}

TYPED_TEST(Construction, OtherArgumentsAreNotChecked) {
    // A vocabulary of zero words is accepted and gives a count matrix of 0 rows; betaV becomes 0 *
    // 0 = 0.
    TypeParam empty_vocabulary(0, 2, 0.0, 0.0, 0.0);
    EXPECT_EQ(empty_vocabulary.V, 0u);
    EXPECT_TRUE(empty_vocabulary.nZW.empty());
    EXPECT_EQ(empty_vocabulary.nZW.n_rows, 0u);
    EXPECT_EQ(empty_vocabulary.betaV, 0.0f);

    // Negative priors are stored as given, and betaV follows beta: -0.25 * 10 = -2.5, exact in
    // float.
    TypeParam negative_priors(10, 2, -1.5, -0.25, -2.0);
    EXPECT_EQ(negative_priors.alpha, -1.5f);
    EXPECT_EQ(negative_priors.beta, -0.25f);
    EXPECT_EQ(negative_priors.gamma, -2.0f);
    EXPECT_EQ(negative_priors.betaV, -2.5f);
}

TYPED_TEST(Construction, AcceptsTheWholeRangeOfK) {
    TypeParam smallest(1000, 2, 0.1, 0.1, 0.0);
    EXPECT_EQ(smallest.K, 2u);
    // MAX_K itself is allowed; 101 is the first value refused below.
    TypeParam largest(1000, navro::MAX_K, 0.1, 0.1, 0.0);
    EXPECT_EQ(largest.K, 100u);
    EXPECT_EQ(largest.nZ.size(), 100u);
    EXPECT_EQ(largest.topic_prior_weights.size(), 100u);
}

// The error the constructor raises for (V, K): its exact type and message.
template <typename Model>
void expect_refused(unsigned V, unsigned K, std::type_info const& type, std::string const& message) {
    // Reaching ADD_FAILURE means that the constructor did not throw. It records the failure
    // without throwing, so the handler below sees just the constructor's error.
    try {
        Model model(V, K, 0.1, 0.1, 0.0);
        ADD_FAILURE() << "V = " << V << ", K = " << K << " was accepted";
    } catch (std::exception const& e) {
        // typeid of a reference to a polymorphic class gives the type that was thrown. The exact
        // comparison matters because std::length_error derives from std::logic_error, so a handler
        // for the base would take one for the other.
        EXPECT_EQ(typeid(e), type) << "V = " << V << ", K = " << K << ": " << typeid(e).name();
        EXPECT_EQ(e.what(), message) << "V = " << V << ", K = " << K;
    }
}

TYPED_TEST(Construction, RefusesKOutsideTwoToMaxK) {
    std::string const too_large = "K is too large -- increase MAX_K";
    std::string const too_small = "K must be at least 2";
    expect_refused<TypeParam>(1000, 101, typeid(std::logic_error), too_large);
    expect_refused<TypeParam>(1000, 1000, typeid(std::logic_error), too_large);
    // With V = 0 the matrix has no entries however large K is, so its size passes and the check of
    // K is what refuses.
    expect_refused<TypeParam>(0, UINT_MAX, typeid(std::logic_error), too_large);
    expect_refused<TypeParam>(1000, 1, typeid(std::logic_error), too_small);
    expect_refused<TypeParam>(1000, 0, typeid(std::logic_error), too_small);
    expect_refused<TypeParam>(0, 0, typeid(std::logic_error), too_small);
}

TYPED_TEST(Construction, ImpossibleCountMatrixIsALengthErrorBeforeTheKCheck) {
    // This is the wording of libstdc++'s std::vector, so the expected text is tied to that
    // standard library.
    std::string const message = "cannot create std::vector larger than max_size()";
    // K is also too large here; the size of V x K is checked first.
    expect_refused<TypeParam>(UINT_MAX, UINT_MAX, typeid(std::length_error), message);
    // 2^31 * 2^31 is 2^62 entries. In 32-bit arithmetic the product would wrap to 0 and look
    // harmless, so the size has to be computed in a wider type.
    expect_refused<TypeParam>(1u << 31, 1u << 31, typeid(std::length_error), message);
}

}  // namespace
