// Count deltas: models that share a topic model exchange the changes of their word-topic
// counts and end with exactly the counts of all their labels; refused deltas change nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "model_checks.hpp"

namespace {

using model_checks::global_nZ;
using model_checks::global_nZW;
using model_checks::pose;
using navro::count_delta;
using navro::TALVO_txy;

// Word-major counts of the labels of every cell of the given models.
std::vector<int> label_counts(std::vector<TALVO_txy const*> const& models, unsigned V, unsigned K) {
    // Recounts from the words and labels in the cells, without reading the models' own count
    // tables, so it can serve as the reference for them. V is widened first so that the size is
    // not computed in 32 bits. Word w in topic k is entry w * K + k.
    std::vector<int> counts(std::size_t{V} * K, 0);
    for (auto const* m : models)
        for (auto const& c : m->cells)
            for (std::size_t j = 0; j < c->W.size(); ++j)
                ++counts[static_cast<std::size_t>(c->W[j]) * K + static_cast<unsigned>(c->Z[j])];
    return counts;
}

// In word-major order the topic is the remainder of the index: with K = 5, entry 13 is word 2,
// topic 3.
std::vector<int> topic_sums(std::vector<int> const& word_major, unsigned K) {
    std::vector<int> sums(K, 0);
    for (std::size_t i = 0; i < word_major.size(); ++i) sums[i % K] += word_major[i];
    return sums;
}

// Adds 12 cells, 3 times by 4 places from x0 on, of 12 words each. The words follow from the
// arguments: seed 1, t 0, x 4, i 0 gives (31 + 20) % 40 = 11. No labels are passed, so the model
// chooses them. Callers space x0 by 4 so that shards do not share a pose.
void fill(TALVO_txy& m, int x0, unsigned V, int seed) {
    for (int t = 0; t < 3; ++t)
        for (int x = x0; x < x0 + 4; ++x) {
            std::vector<int> words;
            for (int i = 0; i < 12; ++i) words.push_back((seed * 31 + t * 7 + x * 5 + i * 3) % static_cast<int>(V));
            m.add_observation(pose<TALVO_txy>(t, x, 0), words);
        }
}

// Each shard applies the others' change either as a difference it forms itself, or as the
// sum of every shard's change less its own; in either layout of the deltas.
struct Exchange {
    navro::delta_layout layout;
    // True hands apply the total and the shard's own change; false hands it the difference already
    // formed, with no second array.
    bool sum_less_own;
};

class CountDeltaExchange : public ::testing::TestWithParam<Exchange> {};

TEST_P(CountDeltaExchange, ShardsHoldExactlyTheCountsOfAllLabels) {
    unsigned const V = 40, K = 5;
    auto const [layout, sum_less_own] = GetParam();
    TALVO_txy a(V, K, 0.1, 0.01, 0.0), b(V, K, 0.1, 0.01, 0.0), c(V, K, 0.1, 0.01, 0.0);
    std::vector<TALVO_txy*> shards{&a, &b, &c};
    // The trackers are made while the models are still empty, so the words added next count as
    // change and reach the other shards in the first round. Made after the fill, they would start
    // from those counts and the others would miss them.
    std::vector<count_delta<TALVO_txy>> deltas;
    for (auto* m : shards) deltas.emplace_back(*m);
    for (std::size_t s = 0; s < shards.size(); ++s) fill(*shards[s], static_cast<int>(s) * 4, V, static_cast<int>(s));

    for (int round = 0; round < 4; ++round) {
        for (auto* m : shards) navro::parallel_refine(m, 2);
        // Both layouts need K * V entries; they differ in the order alone, so the buffers and the
        // summing are the same for both.
        std::vector<std::vector<int>> taken(shards.size(), std::vector<int>(std::size_t{K} * V));
        std::vector<int> total(std::size_t{K} * V, 0);
        for (std::size_t s = 0; s < shards.size(); ++s) {
            // Taking also moves the tracker's snapshot forward, so each round passes on just what
            // changed since the last one. All shards are taken before the first apply, because
            // total has to be complete by then.
            deltas[s].take(*shards[s], taken[s].data(), layout);
            for (std::size_t i = 0; i < total.size(); ++i) total[i] += taken[s][i];
        }
        for (std::size_t s = 0; s < shards.size(); ++s) {
            if (sum_less_own) {
                // The shard's counts already include its own change, so adding the whole total
                // would count it twice. If an entry's total is 5 and 3 of it are the shard's own,
                // 2 are added.
                deltas[s].apply(*shards[s], total.data(), taken[s].data(), layout);
                continue;
            }
            std::vector<int> others(total.size());
            for (std::size_t i = 0; i < total.size(); ++i) others[i] = total[i] - taken[s][i];
            deltas[s].apply(*shards[s], others.data(), nullptr, layout);
        }
        // After the exchange each shard is expected to hold the counts of the labels in all three,
        // although its own cells hold just a third of them.
        auto const expected = label_counts({&a, &b, &c}, V, K);
        for (std::size_t s = 0; s < shards.size(); ++s) {
            EXPECT_EQ(global_nZW(*shards[s]), expected) << "shard " << s << ", round " << round;
            EXPECT_EQ(global_nZ(*shards[s]), topic_sums(expected, K)) << "shard " << s << ", round " << round;
            // The snapshot has advanced by the applied changes too. It is word-major whichever
            // layout the deltas use, so it compares directly with expected.
            EXPECT_EQ(deltas[s].snapshot(), expected);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, CountDeltaExchange,
                         ::testing::Values(Exchange{navro::delta_layout::topic_major, false},
                                           Exchange{navro::delta_layout::topic_major, true},
                                           Exchange{navro::delta_layout::word_major, false},
                                           Exchange{navro::delta_layout::word_major, true}));

// Shards exchange sparse deltas through one sparse_delta_sum and apply it less their own; a
// second tracker resumed from the same snapshot takes the same change densely, so the sparse
// delta is checked against the dense one entry for entry.
TEST(CountDelta, SparseDeltasSummedAndAppliedLessTheirOwnKeepShardsExact) {
    unsigned const V = 40, K = 5;
    TALVO_txy a(V, K, 0.1, 0.01, 0.0), b(V, K, 0.1, 0.01, 0.0), c(V, K, 0.1, 0.01, 0.0);
    std::vector<TALVO_txy*> shards{&a, &b, &c};
    std::vector<count_delta<TALVO_txy>> deltas;
    for (auto* m : shards) deltas.emplace_back(*m);
    for (std::size_t s = 0; s < shards.size(); ++s) fill(*shards[s], static_cast<int>(s) * 4, V, static_cast<int>(s));
    // One accumulator serves all rounds; it covers V * K = 200 entries and is emptied by take.
    navro::sparse_delta_sum sum(std::size_t{V} * K);

    for (int round = 0; round < 4; ++round) {
        for (auto* m : shards) navro::parallel_refine(m, 2);
        std::vector<std::vector<std::uint32_t>> index(shards.size());
        std::vector<std::vector<int>> change(shards.size());
        for (std::size_t s = 0; s < shards.size(); ++s) {
            // The dense tracker copies the snapshot before take_sparse moves it. Created after
            // that call, it would find no change to compare with.
            count_delta<TALVO_txy> dense(*shards[s], deltas[s].snapshot());
            // The function is called on the spot so that expected can be const although take fills
            // it through a pointer.
            std::vector<int> const expected = [&] {
                std::vector<int> out(std::size_t{V} * K);
                dense.take(*shards[s], out.data(), navro::delta_layout::word_major);
                return out;
            }();
            deltas[s].take_sparse(*shards[s], index[s], change[s]);
            std::vector<int> unpacked(expected.size(), 0);
            for (std::size_t i = 0; i < index[s].size(); ++i) {
                // A sparse delta lists changed entries alone, in strictly rising order; the test
                // of refusals below shows that lists out of order or with repeats are not accepted
                // by apply_sparse.
                EXPECT_NE(change[s][i], 0);
                if (i > 0) {
                    EXPECT_LT(index[s][i - 1], index[s][i]);
                }
                // Entries that are not listed stay 0, which is what the dense delta holds for
                // them.
                unpacked[index[s][i]] = change[s][i];
            }
            EXPECT_EQ(unpacked, expected) << "shard " << s << ", round " << round;
            // The view is built from bare pointers and a length, so index and change must stay
            // alive and unchanged during the call. They are kept for the whole round because
            // apply_sparse needs them again as the shard's own part.
            sum.add({index[s].data(), change[s].data(), index[s].size()});
        }
        std::vector<std::uint32_t> total_index;
        std::vector<int> total_change;
        sum.take(total_index, total_change);
        for (std::size_t s = 0; s < shards.size(); ++s)
            deltas[s].apply_sparse(*shards[s], {total_index.data(), total_change.data(), total_index.size()},
                                   {index[s].data(), change[s].data(), index[s].size()});
        auto const expected = label_counts({&a, &b, &c}, V, K);
        for (std::size_t s = 0; s < shards.size(); ++s) {
            EXPECT_EQ(global_nZW(*shards[s]), expected) << "shard " << s << ", round " << round;
            EXPECT_EQ(global_nZ(*shards[s]), topic_sums(expected, K)) << "shard " << s << ", round " << round;
            EXPECT_EQ(deltas[s].snapshot(), expected);
        }
        // A second take must come back empty; a change left in the accumulator would be applied
        // again in the next round.
        std::vector<std::uint32_t> emptied_index;
        std::vector<int> emptied_change;
        sum.take(emptied_index, emptied_change);
        EXPECT_TRUE(emptied_index.empty() && emptied_change.empty());
    }
}

TEST(CountDelta, RefusedSparseDeltasAndSumsChangeNothing) {
    TALVO_txy m(4, 2, 0.1, 0.01, 0.0);
    count_delta<TALVO_txy> delta(m);
    std::vector<int> const words{0, 1, 3}, topics{0, 1, 1};
    m.add_observation(pose<TALVO_txy>(0, 0, 0), words.begin(), words.end(), true, topics.begin(), topics.end());
    std::vector<std::uint32_t> taken_index;
    std::vector<int> taken_change;
    // Taking first brings the snapshot level with the model, so both hold one word at entries 0, 3
    // and 7 before the refusals start.
    delta.take_sparse(m, taken_index, taken_change);
    EXPECT_EQ(taken_index, (std::vector<std::uint32_t>{0, 3, 7}));  // word-major: w * K + k
    auto const before = model_checks::snapshot(m);
    auto const snapshot_before = delta.snapshot();

    struct Sparse {
        std::vector<std::uint32_t> index;
        std::vector<int> change;
        navro::sparse_delta_view view() const { return {index.data(), change.data(), index.size()}; }
    };
    // An empty delta is valid, so when it is paired with a bad second list, the second list is the
    // reason for the refusal.
    Sparse const none{};
    // There are 4 * 2 = 8 entries, so 8 is the first index outside; the valid index before it
    // checks that nothing is written before the whole list has been accepted.
    Sparse const unordered{{5, 2}, {1, 1}}, repeated{{2, 2}, {1, 1}}, outside{{1, 8}, {1, 1}};
    Sparse const negative{{0, 3}, {4, -2}};  // word 1 holds one word in topic 1: 1 - 2 < 0
    for (Sparse const* bad : {&unordered, &repeated, &outside, &negative}) {
        EXPECT_THROW(delta.apply_sparse(m, bad->view()), std::invalid_argument);
        if (bad != &negative) {
            // The list of the shard's own changes has to pass the same checks of order and range
            // as the first one.
            EXPECT_THROW(delta.apply_sparse(m, none.view(), bad->view()), std::invalid_argument);
        }
    }
    // Entry 3 holds one word, so taking 2 away from nothing gives 1 + 0 - 2 = -1.
    Sparse const too_much_less{{3}, {2}};
    EXPECT_THROW(delta.apply_sparse(m, none.view(), too_much_less.view()), std::invalid_argument);
    // Some refused lists begin with a change that is fine alone, such as +4 at entry 0. Comparing
    // the whole model and the snapshot catches a list applied halfway.
    EXPECT_TRUE(model_checks::unchanged_since(before, m));
    EXPECT_EQ(delta.snapshot(), snapshot_before);

    navro::sparse_delta_sum sum(8);
    // The second list fits at index 1, where 3 + 4 = 7, but overflows int at index 6. It has to be
    // refused as a whole, so index 1 must still read 3 afterwards.
    Sparse const first{{1, 6}, {3, std::numeric_limits<int>::max()}}, second{{1, 6}, {4, 1}};
    sum.add(first.view());
    for (Sparse const* bad : {&unordered, &outside, &second}) EXPECT_THROW(sum.add(bad->view()), std::invalid_argument);
    std::vector<std::uint32_t> index;
    std::vector<int> change;
    sum.take(index, change);
    EXPECT_EQ(index, first.index);
    EXPECT_EQ(change, first.change);
}

TEST(CountDelta, TakeIsTopicMajorAndEmptiesItself) {
    // Word 5 twice in topic 1 and word 2 once in topic 2: topic-major, k * V + w, these are
    // entries 11 and 14.
    std::vector<int> const words{5, 5, 2}, topics{1, 1, 2};
    TALVO_txy n(6, 3, 0.1, 0.01, 0.0);
    count_delta<TALVO_txy> from_n(n);
    n.add_observation(pose<TALVO_txy>(0, 0, 0), words.begin(), words.end(), true, topics.begin(), topics.end());
    std::vector<int> expected(18, 0);
    expected[1 * 6 + 5] = 2;
    expected[2 * 6 + 2] = 1;
    EXPECT_EQ(from_n.take(n), expected);
    // The first take moved the snapshot up to the model, so with nothing added in between the
    // second one is all zeros.
    EXPECT_EQ(from_n.take(n), std::vector<int>(18, 0));

    // The same words at a new pose raise the model's counts to 4 and 2, but the delta shows just
    // the 2 and 1 added since the last take. In word-major order, w * K + k, they are entries 16
    // and 8.
    n.add_observation(pose<TALVO_txy>(1, 0, 0), words.begin(), words.end(), true, topics.begin(), topics.end());
    std::vector<int> word_major(18, 0);
    from_n.take(n, word_major.data(), navro::delta_layout::word_major);
    std::vector<int> expected_by_word(18, 0);
    expected_by_word[5 * 3 + 1] = 2;
    expected_by_word[2 * 3 + 2] = 1;
    EXPECT_EQ(word_major, expected_by_word);
}

TEST(CountDelta, AppliedChangesAreNotTakenBack) {
    TALVO_txy m(4, 2, 0.1, 0.01, 0.0);
    count_delta<TALVO_txy> delta(m);
    // Entries are topic-major with V = 4: five of word 3 in topic 0 and two of word 0 in topic 1.
    std::vector<int> others(8, 0);
    others[0 * 4 + 3] = 5;
    others[1 * 4 + 0] = 2;
    delta.apply(m, others);
    EXPECT_EQ(m.nZW(3, 0).load(), 5);
    EXPECT_EQ(global_nZ(m), (std::vector<int>{5, 2}));
    // Applying moves the model and the snapshot together, so the difference stays 0. Otherwise a
    // shard would send the others' changes back as its own and they would be counted again.
    EXPECT_EQ(delta.take(m), std::vector<int>(8, 0));
}

TEST(CountDelta, RefusedDeltasChangeNothing) {
    TALVO_txy m(4, 2, 0.1, 0.01, 0.0);
    count_delta<TALVO_txy> delta(m);
    std::vector<int> const words{0, 1, 3}, topics{0, 1, 1};
    m.add_observation(pose<TALVO_txy>(0, 0, 0), words.begin(), words.end(), true, topics.begin(), topics.end());
    auto const before = model_checks::snapshot(m);
    // No take has been made, so the snapshot still holds the empty model's zeros while the model
    // holds three words; a refused call must leave this difference as it is.
    auto const snapshot_before = delta.snapshot();

    std::vector<int> negative(8, 0);
    negative[0 * 4 + 2] = 3;   // fine on its own
    negative[1 * 4 + 1] = -2;  // word 1 holds only one word in topic 1
    EXPECT_THROW(delta.apply(m, negative), std::invalid_argument);
    std::vector<int> overflow(8, 0);
    // Word 0 already has one word in topic 0, so adding the largest int goes past the range.
    overflow[0] = std::numeric_limits<int>::max();
    EXPECT_THROW(delta.apply(m, overflow), std::invalid_argument);
    std::vector<int> const zeros(8, 0), too_much{0, 0, 0, 0, 0, 2, 0, 0};  // 0 - 2 for word 1 in topic 1
    EXPECT_THROW(delta.apply(m, zeros.data(), too_much.data(), navro::delta_layout::topic_major),
                 std::invalid_argument);
    std::vector<int> by_word(8, 0);
    by_word[1 * 2 + 1] = -2;  // word-major entry of word 1, topic 1
    EXPECT_THROW(delta.apply(m, by_word.data(), nullptr, navro::delta_layout::word_major), std::invalid_argument);
    // Sizes are checked as well: 7 entries do not match 4 * 2 = 8, nor does a model with a
    // vocabulary of 5 words or a saved snapshot of 3 entries.
    EXPECT_THROW(delta.apply(m, std::vector<int>(7, 0)), std::invalid_argument);
    TALVO_txy other(5, 2, 0.1, 0.01, 0.0);
    EXPECT_THROW(delta.take(other), std::invalid_argument);
    EXPECT_THROW(count_delta<TALVO_txy>(m, std::vector<int>(3, 0)), std::invalid_argument);

    EXPECT_TRUE(model_checks::unchanged_since(before, m));
    EXPECT_EQ(delta.snapshot(), snapshot_before);
}

TEST(CountDelta, ResumesFromASavedSnapshot) {
    TALVO_txy m(4, 2, 0.1, 0.01, 0.0);
    count_delta<TALVO_txy> first(m);
    m.add_observation(pose<TALVO_txy>(0, 0, 0), std::vector<int>{1, 2});
    first.take(m);
    m.add_observation(pose<TALVO_txy>(1, 0, 0), std::vector<int>{3});
    // The snapshot was last moved when two words were in the model, so the resumed tracker sees
    // just the third as change. Starting from the current counts would give 0, and from zeros 3.
    count_delta<TALVO_txy> resumed(m, first.snapshot());
    auto const change = resumed.take(m);
    // The labels are drawn, so the entry that changed is not known in advance; the sum over all
    // entries is.
    EXPECT_EQ(std::accumulate(change.begin(), change.end(), 0), 1);
}

TEST(CountDelta, TopicsFilledElsewhereOpenUnderAutomaticGrowth) {
    TALVO_txy m(4, 6, 0.1, 0.01, 0.5);
    m.enable_auto_topics_size(true);
    // Two topics are open and topic 2 is held out, which makes three active.
    ASSERT_EQ(m.get_active_topics(), 3);
    count_delta<TALVO_txy> delta(m);
    std::vector<int> others(24, 0);
    others[2 * 4 + 1] = 4;
    // The four words go to the held-out topic 2 through the delta, with no intake in this model.
    // Applying has to set the open topics again: topic 2 opens, topic 3 becomes the held-out one,
    // and four are active.
    delta.apply(m, others);
    EXPECT_EQ(m.get_active_topics(), 4);
    EXPECT_EQ(m.next_new_topic.load(), 3);
}

}  // namespace
