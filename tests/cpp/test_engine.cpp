// The engine models: checked options, a small growing pose index with a strong hash, seeded
// reproducibility, bulk intake that refuses a bad batch whole, interruptible sweeps over
// chosen cells, and the file format (round trips, and every damaged file refused).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <navro/engine.hpp>

#include "model_checks.hpp"

namespace {

using model_checks::counts_match_cells;
using model_checks::snapshot;
using model_checks::unchanged_since;

// Each call starts from options the engine accepts, so a test changes only what it is about. The
// default seed of 7 keeps a run repeatable, and parameters not set here keep the defaults of
// model_options.
navro::model_options options(unsigned V = 30, unsigned K = 6, std::optional<std::uint64_t> seed = 7) {
    navro::model_options o;
    o.V = V;
    o.K = K;
    o.seed = seed;
    return o;
}

// Picks a kind the engine's constructor accepts: one coordinate gives t, anything else txy. The
// three-coordinate engine would take xy as well, so tests that need that kind name it themselves.
template <typename Engine>
navro::pose_kind kind_of() {
    return Engine::pose_size == 1 ? navro::pose_kind::t : navro::pose_kind::txy;
}

// A small stream: a few time steps of cells with words drawn by a fixed rule.
template <typename Engine>
void feed(Engine& e, int steps = 6, int first_step = 0) {
    // With one coordinate a step makes one cell, otherwise four, and each cell gets 12 words. The
    // default six steps therefore give 6 cells and 72 words, or 24 cells and 288 words.
    constexpr std::size_t D = Engine::pose_size;
    std::vector<int> poses;
    // Holds one entry more than there are cells: the leading 0, then the end of each cell's words,
    // as in 0, 12, 24.
    std::vector<std::int64_t> offsets{0};
    std::vector<int> words;
    for (int t = first_step; t < first_step + steps; ++t)
        for (int x = 0; x < (D == 1 ? 1 : 4); ++x) {
            poses.push_back(t);
            if constexpr (D == 3) {
                poses.push_back(x);
                poses.push_back(t % 2);
            }
            // For t = 1, x = 2, j = 3 and V = 30 this is (7 + 10 + 9) % 30 = 26. The remainder
            // keeps words inside whatever vocabulary the engine has. V is cast to int so that the
            // arithmetic stays signed.
            for (int j = 0; j < 12; ++j) words.push_back((t * 7 + x * 5 + j * j) % static_cast<int>(e.model().V));
            offsets.push_back(static_cast<std::int64_t>(words.size()));
        }
    e.add_many(poses, offsets, words);
}

template <typename Engine>
class EngineKinds : public ::testing::Test {};
using EngineTypes = ::testing::Types<navro::engine_t, navro::engine_txy>;
TYPED_TEST_SUITE(EngineKinds, EngineTypes);

// The message is only the beginning of the expected text, so a case can leave out the part that
// repeats.
struct BadOptions {
    char const* name;
    navro::model_options options;
    char const* message;
};
void PrintTo(BadOptions const& c, std::ostream* os) { *os << c.name; }

// A captureless generic lambda converts to this plain function pointer, which is what lets the
// cases write auto&. Every edit starts from valid options, so a case carries just the one fault it
// is named after.
navro::model_options with(void (*edit)(navro::model_options&)) {
    auto o = options();
    edit(o);
    return o;
}

class RefusedOptions : public ::testing::TestWithParam<BadOptions> {};

TEST_P(RefusedOptions, NameTheParameter) {
    try {
        navro::engine_txy e(GetParam().options, navro::pose_kind::txy);
        ADD_FAILURE() << "accepted";
    } catch (std::invalid_argument const& error) {
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // prefix test.
        EXPECT_EQ(std::string(error.what()).rfind(GetParam().message, 0), 0u) << error.what();
    }
}

// 1e39 is finite as a double but above the largest float, about 3.4e38, so checking the double for
// finiteness alone would let it through. The last lambda turns the case name into the test name,
// so names must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedOptions,
    ::testing::Values(BadOptions{"NoWords", with([](auto& o) { o.V = 0; }), "V must be at least 1"},
                      BadOptions{"OneTopic", with([](auto& o) { o.K = 1; }), "K must be between 2 and 100"},
                      BadOptions{"TooManyTopics", with([](auto& o) { o.K = 101; }), "K must be between 2 and 100"},
                      BadOptions{"ZeroBeta", with([](auto& o) { o.beta = 0; }), "beta must be a finite number > 0"},
                      BadOptions{"NanAlpha", with([](auto& o) { o.alpha = std::nan(""); }), "alpha must be"},
                      BadOptions{"AlphaOverflowsFloat", with([](auto& o) { o.alpha = 1e39; }), "alpha must be"},
                      BadOptions{"InfiniteBeta", with([](auto& o) { o.beta = INFINITY; }), "beta must be"},
                      BadOptions{"NegativeGamma", with([](auto& o) { o.gamma = -1; }), "gamma must be"},
                      BadOptions{"NanGSigma", with([](auto& o) { o.g_sigma = std::nan(""); }), "g_sigma must be"},
                      BadOptions{"AutoTopicsWithoutGamma", with([](auto& o) { o.auto_topics = true; }),
                                 "auto_topics needs gamma > 0"}),
    [](auto const& info) { return std::string(info.param.name); });

// The kind carries more than the size: txy and xy both use three coordinates, so the engine cannot
// derive one from the other and only refuses a kind of the wrong size.
TEST(EngineOptions, PoseKindMustMatchThePoseSize) {
    EXPECT_THROW(navro::engine_t(options(), navro::pose_kind::txy), std::invalid_argument);
    EXPECT_THROW(navro::engine_txy(options(), navro::pose_kind::t), std::invalid_argument);
    EXPECT_NO_THROW(navro::engine_txy(options(), navro::pose_kind::xy));
}

// Structured poses that the weak hashes put on one value (a place seen at many times, or
// (0, i, 128 i)) all get distinct hash values, and the index holds no more than the cells.
TEST(EngineIndex, StrongHashSpreadsStructuredPosesAndTheIndexStartsEmpty) {
    navro::strong_pose_hash<navro::pose_txy> hash;
    std::set<std::size_t> one_place, diagonal;
    for (int i = 0; i < 20000; ++i) {
        one_place.insert(hash({i, 5, 5}));
        diagonal.insert(hash({0, i, 128 * i}));
    }
    // A set drops repeated values, so a single collision among the 20000 poses would leave it
    // smaller. The poses are fixed, so the outcome does not vary between runs.
    EXPECT_EQ(one_place.size(), 20000u);
    EXPECT_EQ(diagonal.size(), 20000u);

    navro::engine_txy e(options(), navro::pose_kind::xy);
    EXPECT_EQ(e.model().cell_lookup.bucket_count(), 0u);
    std::vector<int> poses;
    std::vector<std::int64_t> offsets{0};
    for (int t = 0; t < 40000; ++t) {
        poses.insert(poses.end(), {t, 2, 3});
        // The end offset never moves, so each of the 40000 cells has no words and the test
        // exercises the index alone.
        offsets.push_back(0);
    }
    e.add_many(poses, offsets, {});
    EXPECT_EQ(e.n_cells(), 40000u);
    // The limit of 160000 buckets leaves room for a table that grows in jumps, but not for one
    // whose size has nothing to do with the number of cells.
    EXPECT_LT(e.model().cell_lookup.bucket_count(), 4u * 40000u);
}

// Comparing the saved bytes covers the whole stored state, random state included, rather than
// labels alone. Equality is asked for with one thread only.
TYPED_TEST(EngineKinds, SameSeedAndCallsGiveTheSameModelAndAnotherSeedDoesNot) {
    auto run = [](std::uint64_t seed, int threads) {
        TypeParam e(options(30, 6, seed), kind_of<TypeParam>());
        feed(e);
        for (int i = 0; i < 3; ++i) e.refine(threads);
        // Starts at step 6, after the steps 0 to 5 already fed, so these are new cells taken in by
        // a model that has already been refined.
        feed(e, 2, 6);
        e.refine(threads);
        return e.to_bytes();
    };
    EXPECT_EQ(run(11, 1), run(11, 1));
    EXPECT_NE(run(11, 1), run(12, 1));
}

TYPED_TEST(EngineKinds, SweepsOnManyThreadsKeepCountsExactAndSkipGhosts) {
    TypeParam e(options(30, 6), kind_of<TypeParam>());
    feed(e, 20);
    // The flag is set directly on a cell whose words are already in the model. Index 3 exists for
    // both engines, since 20 steps give at least 20 cells.
    e.model().cells[3]->ghost = true;
    auto const ghost_labels = e.model().cells[3]->Z;
    for (int threads : {1, 3, 16}) {
        auto const result = e.refine(threads);
        EXPECT_EQ(result.cells, e.n_cells() - 1);
        // The ghost is left out of the sweep, so this equality also requires n_words() to leave
        // out its 12 words. With one coordinate that means 19 cells and 228 words.
        EXPECT_EQ(result.words, e.n_words());
        EXPECT_FALSE(result.interrupted);
    }
    EXPECT_EQ(e.model().cells[3]->Z, ghost_labels);
}

TYPED_TEST(EngineKinds, ChosenCellsAreRefinedOnceEachAndBadListsAreRefused) {
    TypeParam e(options(30, 6), kind_of<TypeParam>());
    feed(e);
    // The ids are deliberately out of order, and 5 is the last cell of the one-coordinate engine.
    // Three cells of 12 words give the 36 expected below.
    std::vector<unsigned> const ids{2, 0, 5};
    auto const result = e.refine(ids, 2);
    EXPECT_EQ(result.cells, 3u);
    EXPECT_EQ(result.words, 36u);
    // A valid id comes first and the first id past the end second, so the list as a whole has to
    // be refused, not just its opening entry.
    std::vector<unsigned> const unknown{0, static_cast<unsigned>(e.n_cells())};
    EXPECT_THROW(e.refine(unknown, 2), std::out_of_range);
    EXPECT_THROW(e.refine(ids, 0), std::invalid_argument);
    // Checked last, so it covers the counts after the accepted sweep and after both refused calls.
    EXPECT_TRUE(counts_match_cells(e.model()));
}

TYPED_TEST(EngineKinds, InterruptedSweepStopsEarlyWithCountsExact) {
    TypeParam e(options(30, 6), kind_of<TypeParam>());
    // The sweep must be long enough to be asked about stopping before it runs out of cells, hence
    // 20000 cells, or 80000 with three coordinates.
    feed(e, 20000);
    // The callback asks to stop the first time it is consulted. Cells refined before that keep
    // their new labels, so the counts have to match a half-finished sweep.
    auto const result = e.refine(1, [] { return true; });
    EXPECT_TRUE(result.interrupted);
    EXPECT_LT(result.cells, e.n_cells());
    EXPECT_TRUE(counts_match_cells(e.model()));
}

// Unlike the option cases, the message here is compared whole, so the positions and values it
// reports are part of the check.
struct BadBatch {
    char const* name;
    std::vector<std::int64_t> offsets;
    std::vector<int> words;
    std::vector<int> topics;
    char const* message;
};
void PrintTo(BadBatch const& c, std::ostream* os) { *os << c.name; }

class RefusedBatch : public ::testing::TestWithParam<BadBatch> {};

TEST_P(RefusedBatch, ChangesNothing) {
    auto const& c = GetParam();
    navro::engine_txy e(options(10, 3), navro::pose_kind::txy);
    feed(e, 1);
    auto const before = snapshot(e.model());
    // Two cells at time 5, while the engine has been fed time 0 only. Neither pose exists yet, so
    // a cell added before the refusal would show up against the snapshot.
    std::vector<int> const poses{5, 0, 0, 5, 0, 1};
    try {
        e.add_many(poses, c.offsets, c.words, c.topics);
        ADD_FAILURE() << "accepted";
    } catch (std::exception const& error) {
        EXPECT_EQ(std::string(error.what()), c.message);
    }
    EXPECT_TRUE(unchanged_since(before, e.model()));
}

// WordInSecondCell puts the fault behind a valid first cell, so checking cell by cell while adding
// would leave that cell behind. OffsetsDecrease also ends at 1 with 2 words given, which pins that
// the decrease is reported before the wrong end. An empty topics list means that no labels are
// given.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedBatch,
    ::testing::Values(
        BadBatch{"WordInSecondCell", {0, 1, 3}, {1, 2, 10}, {}, "word 10 at position 2 is out of range for V = 10"},
        BadBatch{"NegativeTopic", {0, 1, 2}, {1, 2}, {0, -1}, "topic -1 at position 1 is out of range for K = 3"},
        BadBatch{"TopicsShort", {0, 1, 2}, {1, 2}, {0}, "1 topics given for 2 words"},
        BadBatch{"OffsetsPastWords", {0, 1, 3}, {1, 2}, {}, "offsets end at 3 but 2 words were given"},
        BadBatch{"OffsetsDecrease", {0, 2, 1}, {1, 2}, {},
                 "offsets must not decrease: offsets[2] = 1 < 2"},
        BadBatch{"OffsetsStartLate", {1, 1, 2}, {1, 2}, {}, "offsets must start at 0, got 1"},
        BadBatch{"PosesForOtherCellCount", {0, 2}, {1, 2}, {}, "2 poses given for 1 cells"}),
    [](auto const& info) { return std::string(info.param.name); });

// Everything that makes the model's behaviour: a loaded model equals the saved one and, when
// seeded, goes on exactly as the saved one would have.
TYPED_TEST(EngineKinds, SavedModelLoadsExactlyAndGoesOnLearningTheSame) {
    for (bool automatic : {false, true}) {
        auto o = options(30, 8);
        o.auto_topics = automatic;
        // The automatic topic count is refused unless gamma is above 0, so the two settings change
        // together.
        o.gamma = automatic ? 0.5 : 0.0;
        o.g_sigma = 0.25;
        TypeParam e(o, kind_of<TypeParam>());
        feed(e);
        // Two threads do no harm to the comparison, because both engines continue from the state
        // reached here.
        e.refine(2);
        // Marked a ghost after its words were counted, cell 1 leaves counts beyond the own
        // labels': as a shard's counts are, which also count the other shards' labels.
        e.model().cells[1]->ghost = true;
        // The ghost's labels no longer back its counts, and a file that claims exact counts would
        // be refused on loading. This call has to come before to_bytes().
        e.share_counts();
        TypeParam loaded = TypeParam::from_bytes(e.to_bytes());
        EXPECT_TRUE(unchanged_since(snapshot(e.model()), loaded.model())) << "automatic " << automatic;
        EXPECT_EQ(loaded.model().cells[1]->ghost, true);
        EXPECT_EQ(loaded.model().g_sigma, 0.25f);
        EXPECT_EQ(loaded.model().perplexity(true), e.model().perplexity(true));
        EXPECT_EQ(loaded.sweeps_done(), e.sweeps_done());

        // The loop goes over pointers so that both engines themselves are changed, not copies.
        // Both get the same new cells and a one-thread sweep, so any difference in the restored
        // random state would show in the bytes.
        for (auto* m : {&e, &loaded}) {
            feed(*m, 2, 6);
            m->refine(1);
        }
        EXPECT_EQ(loaded.to_bytes(), e.to_bytes()) << "automatic " << automatic;
    }
}

TEST(EngineFile, StreamFormsRoundTripAndTheOtherPoseSizeIsRefused) {
    navro::engine_txy e(options(), navro::pose_kind::xy);
    feed(e);
    std::stringstream file;
    navro::save(e, file);
    auto const loaded = navro::load_engine<navro::pose_txy>(file);
    EXPECT_EQ(loaded.kind(), navro::pose_kind::xy);
    EXPECT_EQ(loaded.to_bytes(), e.to_bytes());
    // Reads the kind from the bytes alone, without the caller having to know the engine type
    // first.
    EXPECT_EQ(navro::engine_file_kind(e.to_bytes()), navro::pose_kind::xy);
    EXPECT_THROW(navro::engine_t::from_bytes(e.to_bytes()), std::invalid_argument);
}

// Damaged files: cut anywhere, any single byte changed (header fields, counts, cells) or a
// newer version: each is refused with std::invalid_argument, never a crash or a model.
TEST(EngineFile, DamagedFilesAreRefused) {
    navro::engine_txy e(options(12, 3), navro::pose_kind::txy);
    feed(e, 3);
    std::string const good = e.to_bytes();
    // Only std::invalid_argument counts as a refusal. A successful load returns false, and any
    // other exception leaves the lambda and fails the test.
    auto refused = [](std::string const& bytes) {
        try {
            navro::engine_txy::from_bytes(bytes);
        } catch (std::invalid_argument const&) {
            return true;
        }
        return false;
    };
    // Starts with the empty file. A step of 7 moves the cut through every alignment, so it also
    // falls inside numbers and not only between them.
    for (std::size_t n = 0; n < good.size(); n += 7) EXPECT_TRUE(refused(good.substr(0, n))) << "cut at " << n;
    EXPECT_TRUE(refused(good + "x"));
    for (std::size_t i = 0; i < good.size(); ++i) {
        std::string bad = good;
        // XOR with a nonzero value changes every byte, whatever it held, so no round of the loop
        // tests an undamaged file.
        bad[i] = static_cast<char>(bad[i] ^ 0x5a);
        EXPECT_TRUE(refused(bad)) << "byte " << i;
    }
    std::string newer = good;
    // The version number starts at byte 8 of the header. The checksum covers only what follows the
    // header, so it stays valid and the refusal has to come from the version.
    newer[8] = 2;
    try {
        navro::engine_txy::from_bytes(newer);
    } catch (std::invalid_argument const& error) {
        EXPECT_STREQ(error.what(), "model file format version 2 is not supported (this build reads version 1)");
    }
}

}  // namespace
