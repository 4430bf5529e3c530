// Ghost cells: copies of another model's border cells that feed the neighbourhood prior
// here, are never resampled or counted here, follow their owner when sent again, and are
// refused wherever they would mix with the model's own cells.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "model_checks.hpp"

namespace {

using model_checks::global_nZ;
using model_checks::global_nZW;
using model_checks::pose;
using navro::TALVO_txy;
using Pose = navro::pose_txy;

// Builds the flat arrays the ghost calls take: one run of words, one of labels, and offsets that
// say where each pose's share begins and ends. Offsets start at {0}, so n poses have n + 1 entries
// and pose i holds the words from offsets[i] up to, not including, offsets[i + 1]. Adding four
// words and then two gives {0, 4, 6}.
struct Ghosts {
    std::vector<Pose> poses;
    std::vector<std::int64_t> offsets{0};
    std::vector<int> words, labels;

    // The closing offset comes from the word count alone, so w and z of different lengths are not
    // noticed here. Returning the object lets one expression chain several cells and end in
    // into().
    Ghosts& add(Pose p, std::vector<int> const& w, std::vector<int> const& z) {
        poses.push_back(p);
        words.insert(words.end(), w.begin(), w.end());
        labels.insert(labels.end(), z.begin(), z.end());
        offsets.push_back(static_cast<std::int64_t>(words.size()));
        return *this;
    }
    // Changes nothing in the builder, so a test can alter the public arrays by hand and then send
    // them as they stand.
    void into(TALVO_txy& m) const {
        navro::set_ghost_cells(m, poses.data(), poses.size(), offsets.data(), offsets.size(), words.data(),
                               words.size(), labels.data(), labels.size());
    }
};

// The model-wide counts are exactly the labels of the cells the model owns.
::testing::AssertionResult counts_match_owned_cells(TALVO_txy const& m) {
    // Recounts from the labels themselves, so the result does not depend on the running totals
    // that it is compared with.
    std::vector<int> nZ(m.K, 0), nZW(std::size_t{m.V} * m.K, 0);
    for (auto const& c : m.cells) {
        if (c->ghost) continue;
        for (std::size_t j = 0; j < c->Z.size(); ++j) {
            ++nZ[static_cast<unsigned>(c->Z[j])];
            // Rows are words and columns are topics: with K = 4, word 5 under topic 2 is slot 5 *
            // 4 + 2 = 22.
            ++nZW[static_cast<std::size_t>(c->W[j]) * m.K + static_cast<unsigned>(c->Z[j])];
        }
    }
    // Both tables are compared because nZ alone would still match if a label were counted under
    // the wrong word.
    if (nZ != global_nZ(m) || nZW != global_nZW(m))
        return ::testing::AssertionFailure() << "model-wide counts differ from the owned cells' labels";
    return model_checks::cells_consistent(m);
}

TEST(GhostCells, FeedTheNeighbourhoodButAreNeitherCountedNorResampled) {
    TALVO_txy m(8, 4, 0.1, 0.01, 0.0);
    m.g_sigma = 1.0f;
    m.add_observation(pose<TALVO_txy>(0, 0, 0), std::vector<int>{1, 2, 3});
    // One step from the own cell in x, so the two are neighbours. Labels {3, 3, 3, 2} mean one
    // word in topic 2 and three in topic 3, the {0, 0, 1, 3} expected below.
    Ghosts().add(pose<TALVO_txy>(0, 1, 0), {4, 4, 5, 6}, {3, 3, 3, 2}).into(m);

    auto const ghost = m.find_cell(pose<TALVO_txy>(0, 1, 0));
    ASSERT_TRUE(ghost && ghost->ghost);
    EXPECT_EQ(ghost->nZ, (std::vector<int>{0, 0, 1, 3}));
    auto const own = m.find_cell(pose<TALVO_txy>(0, 0, 0));
    auto const nZg = m.neighborhood(*own);
    // The own cell's topics were drawn at intake, so the expected sum is read from its counts and
    // not written as literals.
    for (unsigned k = 0; k < 4; ++k) EXPECT_EQ(nZg[k], own->nZ[k] + ghost->nZ[k]) << "topic " << k;
    EXPECT_TRUE(counts_match_owned_cells(m));

    // Repeated sweeps give a wrongly resampled ghost many chances to change a label, so labels
    // that are still the same are not just luck.
    for (int sweep = 0; sweep < 20; ++sweep) navro::parallel_refine(&m, 2);
    EXPECT_EQ(ghost->Z, (std::vector<int>{3, 3, 3, 2}));
    EXPECT_TRUE(counts_match_owned_cells(m));
    // The own cell was registered first and has id 0, so the ghost is id 1.
    EXPECT_EQ(navro::ghost_ids(m), std::vector<unsigned>{1});
}

TEST(GhostCells, SendingAgainReplacesWordsAndLabels) {
    TALVO_txy m(8, 4, 0.1, 0.01, 0.0);
    Ghosts().add(pose<TALVO_txy>(0, 1, 0), {4, 5}, {3, 3}).into(m);
    // The second send has more words than the first. Appending would give {4, 5, 4, 5, 7}, and a
    // second cell for the same pose would raise cell_count to 2.
    Ghosts().add(pose<TALVO_txy>(0, 1, 0), {4, 5, 7}, {0, 1, 1}).into(m);
    auto const ghost = m.find_cell(pose<TALVO_txy>(0, 1, 0));
    EXPECT_EQ(m.cell_count, 1u);
    EXPECT_EQ(ghost->W, (std::vector<int>{4, 5, 7}));
    EXPECT_EQ(ghost->Z, (std::vector<int>{0, 1, 1}));
    EXPECT_EQ(ghost->nZ, (std::vector<int>{1, 2, 0, 0}));
    // The model owns no cell here, so every model-wide count must still be zero after both sends.
    EXPECT_EQ(global_nZ(m), std::vector<int>(4, 0));
}

TEST(GhostCells, LabelRefreshKeepsWordsAndRefusesAnyMismatch) {
    TALVO_txy m(8, 4, 0.1, 0.01, 0.0);
    m.add_observation(pose<TALVO_txy>(0, 0, 0), std::vector<int>{1});
    Ghosts().add(pose<TALVO_txy>(0, 1, 0), {4, 5}, {3, 3}).add(pose<TALVO_txy>(0, 2, 0), {6}, {0}).into(m);
    auto refresh = [&](std::vector<Pose> const& at, std::vector<std::int64_t> const& offsets,
                       std::vector<int> const& labels) {
        navro::refresh_ghost_labels(m, at.data(), at.size(), offsets.data(), offsets.size(), labels.data(),
                                    labels.size());
    };
    // The poses come in the reverse of the order they were sent in, which shows that cells are
    // found by pose and not by position. Offsets {0, 1, 3} give label 2 to (0, 2, 0) and labels
    // {1, 0} to (0, 1, 0).
    refresh({pose<TALVO_txy>(0, 2, 0), pose<TALVO_txy>(0, 1, 0)}, {0, 1, 3}, {2, 1, 0});
    auto const ghost = m.find_cell(pose<TALVO_txy>(0, 1, 0));
    EXPECT_EQ(ghost->W, (std::vector<int>{4, 5}));
    EXPECT_EQ(ghost->Z, (std::vector<int>{1, 0}));
    EXPECT_EQ(ghost->nZ, (std::vector<int>{1, 1, 0, 0}));

    // Taken after the accepted refresh, so the one comparison at the end covers all the refusals
    // in between.
    auto const before = model_checks::snapshot(m);
    EXPECT_THROW(refresh({pose<TALVO_txy>(0, 1, 0)}, {0, 3}, {0, 0, 0}), std::invalid_argument);  // 2 words
    // The first entry is valid and would turn the ghost's labels {1, 0} into {0, 0}. If it were
    // applied before the second was checked, the snapshot would differ. The next call relies on
    // the same order.
    EXPECT_THROW(refresh({pose<TALVO_txy>(0, 1, 0), pose<TALVO_txy>(0, 0, 0)}, {0, 2, 3}, {0, 0, 0}),
                 std::invalid_argument);  // an own cell
    EXPECT_THROW(refresh({pose<TALVO_txy>(0, 1, 0), pose<TALVO_txy>(0, 7, 7)}, {0, 2, 3}, {0, 0, 0}),
                 std::invalid_argument);  // no cell
    // Labels run from 0 to K - 1 = 3, so 4 is the first one out of range. It raises a different
    // exception type from the mismatches above.
    EXPECT_THROW(refresh({pose<TALVO_txy>(0, 1, 0)}, {0, 2}, {0, 4}), std::out_of_range);
    EXPECT_TRUE(model_checks::unchanged_since(before, m));
}

TEST(GhostCells, CountRefreshSetsCountsAndSortedLabelsAndRefusesAnyMismatch) {
    TALVO_txy m(8, 3, 0.1, 0.01, 0.0);
    m.add_observation(pose<TALVO_txy>(0, 0, 0), std::vector<int>{1, 2});
    Ghosts().add(pose<TALVO_txy>(0, 1, 0), {4, 5, 6}, {2, 2, 2}).add(pose<TALVO_txy>(0, 2, 0), {6}, {0}).into(m);
    std::vector<unsigned> const ghosts{2, 1};
    // Rows of K = 3 counts in the order of the ids in ghosts: cell 2 gets {1, 0, 0} and cell 1
    // gets {1, 0, 2}.
    std::vector<int> const counts{1, 0, 0, /* cell 1: */ 1, 0, 2};
    navro::refresh_ghost_counts(m, ghosts, counts.data(), counts.size());
    // Counts do not say which word has which topic, so the labels are laid out in ascending order:
    // one 0, no 1 and two 2s give {0, 2, 2}. The words keep their order.
    EXPECT_EQ(m.fetch(1)->Z, (std::vector<int>{0, 2, 2}));
    EXPECT_EQ(m.fetch(1)->W, (std::vector<int>{4, 5, 6}));
    EXPECT_EQ(m.fetch(1)->nZ, (std::vector<int>{1, 0, 2}));
    // The export is asked for cell 1 and then cell 0, so the ghost's known row comes first. The
    // own cell's row is read from the model because its topics were drawn.
    std::vector<int> expected{1, 0, 2};
    expected.insert(expected.end(), m.fetch(0)->nZ.begin(), m.fetch(0)->nZ.end());
    EXPECT_EQ(navro::export_topic_counts(m, {1, 0}), expected);
    EXPECT_TRUE(counts_match_owned_cells(m));

    auto const before = model_checks::snapshot(m);
    auto refresh = [&](std::vector<unsigned> const& ids, std::vector<int> const& c) {
        navro::refresh_ghost_counts(m, ids, c.data(), c.size());
    };
    EXPECT_THROW(refresh({1}, {1, 1, 0}), std::invalid_argument);          // 2 words for a ghost of 3
    // These counts add up to 3, the ghost's number of words, so a check of the sum alone would let
    // them through.
    EXPECT_THROW(refresh({1}, {4, -1, 0}), std::invalid_argument);         // a negative count
    // The row for cell 0 adds up to its two words, so ownership is the only ground for refusal.
    // The valid row for ghost 1 comes first and would show in the snapshot if it were applied
    // early.
    EXPECT_THROW(refresh({1, 0}, {3, 0, 0, 2, 0, 0}), std::invalid_argument);  // an own cell
    EXPECT_THROW(refresh({1, 9}, {3, 0, 0, 1, 0, 0}), std::out_of_range);  // no such cell
    EXPECT_THROW(refresh({1}, {3, 0}), std::invalid_argument);             // K counts per ghost
    // The model holds cells 0 to 2, so 3 is the first id that does not exist.
    EXPECT_THROW(navro::export_topic_counts(m, {0, 3}), std::out_of_range);
    EXPECT_TRUE(model_checks::unchanged_since(before, m));
}

TEST(GhostCells, BadCallsAreRefusedWithNothingChanged) {
    TALVO_txy m(8, 4, 0.1, 0.01, 0.0);
    m.add_observation(pose<TALVO_txy>(0, 0, 0), std::vector<int>{1, 2});
    Ghosts().add(pose<TALVO_txy>(0, 1, 0), {4}, {3}).into(m);
    auto const before = model_checks::snapshot(m);

    auto const fresh = pose<TALVO_txy>(0, 5, 5);
    // The valid new pose is listed before the bad one. Creating its cell before the whole call was
    // checked would leave an extra cell behind, and the snapshot would show it.
    EXPECT_THROW(Ghosts().add(fresh, {1}, {0}).add(pose<TALVO_txy>(0, 0, 0), {1}, {0}).into(m),
                 std::invalid_argument);  // an own cell cannot become a ghost
    // Word 8 equals V here and label 4 equals K in the next call: each is the first value past its
    // range.
    EXPECT_THROW(Ghosts().add(fresh, {8}, {0}).into(m), std::out_of_range);
    EXPECT_THROW(Ghosts().add(fresh, {1}, {4}).into(m), std::out_of_range);
    // The correct offsets for this cell are {0, 2}. {0, 1} leaves the second word outside every
    // cell, and {0, 2, 2} has three entries where one pose needs two.
    Ghosts bad_offsets = Ghosts().add(fresh, {1, 2}, {0, 0});
    bad_offsets.offsets = {0, 1};
    EXPECT_THROW(bad_offsets.into(m), std::invalid_argument);
    bad_offsets.offsets = {0, 2, 2};
    EXPECT_THROW(bad_offsets.into(m), std::invalid_argument);
    // The offsets still promise two entries while only one label is left.
    Ghosts short_labels = Ghosts().add(fresh, {1, 2}, {0, 0});
    short_labels.labels.pop_back();
    EXPECT_THROW(short_labels.into(m), std::invalid_argument);
    // Intake into a ghost would count words the owner counts already.
    EXPECT_THROW(m.add_observation(pose<TALVO_txy>(0, 1, 0), std::vector<int>{1}), std::invalid_argument);
    EXPECT_THROW(navro::export_cells(m, {0, 2}), std::out_of_range);

    EXPECT_TRUE(model_checks::unchanged_since(before, m));
}

TEST(GhostCells, EditsOfTheModelLeaveGhostsAndTheCountsApart) {
    TALVO_txy m(8, 4, 0.1, 0.01, 0.0);
    m.add_observation(pose<TALVO_txy>(0, 0, 0), std::vector<int>{1, 2, 3, 4});
    Ghosts().add(pose<TALVO_txy>(0, 1, 0), {4, 5, 6}, {2, 2, 2}).into(m);
    // The ghost's labels are all 2, so a redraw that reached it would probably show as a mixed
    // list.
    m.shuffle_topics();
    EXPECT_EQ(m.find_cell(pose<TALVO_txy>(0, 1, 0))->Z, (std::vector<int>{2, 2, 2}));
    EXPECT_TRUE(counts_match_owned_cells(m));
    // Cell 1 is the ghost. Its labels were never added to the model-wide counts, so emptying it
    // must not subtract them either, or the counts would fall below the owned labels.
    m.forget(1);
    EXPECT_TRUE(m.find_cell(pose<TALVO_txy>(0, 1, 0))->W.empty());
    EXPECT_TRUE(counts_match_owned_cells(m));
}

TEST(GhostCells, OwnedLikelihoodLeavesGhostsOut) {
    TALVO_txy m(8, 4, 0.1, 0.01, 0.0);
    m.add_observation(pose<TALVO_txy>(0, 0, 0), std::vector<int>{1, 2, 3});
    Ghosts().add(pose<TALVO_txy>(0, 1, 0), {4, 5}, {1, 1}).into(m);
    auto const [L, N] = navro::owned_log_likelihood(m, true);
    EXPECT_EQ(N, 3u);
    EXPECT_LT(L, 0.0);
    // With a single owned cell the total must equal the score stored on that cell. A contribution
    // from the ghost would make the two differ.
    EXPECT_DOUBLE_EQ(L, m.fetch(0)->log_likelihood);
}

// Two shards of one stripe of space, each holding the other's border cells as ghosts and
// exchanging count deltas: after every exchange both hold exactly the counts of all owned
// labels, and every ghost equals its owner's cell.
TEST(GhostCells, TwoShardsWithHalosStayExact) {
    unsigned const V = 30, K = 4;
    TALVO_txy left(V, K, 0.1, 0.01, 0.0), right(V, K, 0.1, 0.01, 0.0);
    // Both trackers are made while the models are still empty. Round 0 already expects each model
    // to hold the other's intake, and that can arrive only through the first delta.
    navro::count_delta<TALVO_txy> left_delta(left), right_delta(right);
    for (int t = 0; t < 3; ++t)
        for (int x = 0; x < 6; ++x) {
            std::vector<int> words;
            // A fixed pattern that keeps words below V: t = 1, x = 2, i = 3 gives 11 + 14 + 15 =
            // 40, so word 10.
            for (int i = 0; i < 10; ++i) words.push_back((t * 11 + x * 7 + i * 5) % static_cast<int>(V));
            (x < 3 ? left : right).add_observation(pose<TALVO_txy>(t, x, 0), words);
        }
    // Ids and poses are collected in step, because send() exports by id and the receiver pairs the
    // result with the poses by position.
    auto border = [](TALVO_txy const& m, int x) {
        std::vector<unsigned> ids;
        std::vector<Pose> poses;
        for (unsigned id = 0; id < m.cell_count; ++id)
            if (m.cell_poses[id][1] == x && !m.cells[id]->ghost) {
                ids.push_back(id);
                poses.push_back(m.cell_poses[id]);
            }
        return std::pair{ids, poses};
    };
    auto send = [](TALVO_txy const& from, std::pair<std::vector<unsigned>, std::vector<Pose>> const& cells,
                   TALVO_txy& to) {
        auto const flat = navro::export_cells(from, cells.first);
        navro::set_ghost_cells(to, cells.second.data(), cells.second.size(), flat.offsets.data(), flat.offsets.size(),
                               flat.words.data(), flat.words.size(), flat.labels.data(), flat.labels.size());
    };
    // The shards meet between x = 2 and x = 3, so each border has three cells, one per time. The
    // lists are built once and their ids serve every round.
    auto const left_border = border(left, 2), right_border = border(right, 3);
    for (int round = 0; round < 5; ++round) {
        // Ghosts are renewed before the sweeps, so each shard samples against the labels the other
        // had at the end of the previous round.
        send(left, left_border, right);
        send(right, right_border, left);
        navro::parallel_refine(&left, 2);
        navro::parallel_refine(&right, 2);
        // Both deltas are taken before either is applied, so neither can carry the other's changes
        // back. Later rounds also need received counts to stay out of the next take, or they would
        // be added twice.
        auto const a = left_delta.take(left);
        auto const b = right_delta.take(right);
        left_delta.apply(left, b);
        right_delta.apply(right, a);
        // Recounted from the owned labels of both models in each round, so an error left by an
        // earlier exchange cannot hide.
        std::vector<int> expected(std::size_t{V} * K, 0);
        for (auto const* owner : {&left, &right})
            for (auto const& c : owner->cells)
                if (!c->ghost)
                    for (std::size_t j = 0; j < c->W.size(); ++j)
                        ++expected[static_cast<std::size_t>(c->W[j]) * K + static_cast<unsigned>(c->Z[j])];
        EXPECT_EQ(global_nZW(left), expected) << "round " << round;
        EXPECT_EQ(global_nZW(right), expected) << "round " << round;
    }
    // The last round's sweeps changed labels after the ghosts were sent, so the copies are stale
    // until this final send.
    send(left, left_border, right);
    for (unsigned id : left_border.first)
        EXPECT_EQ(right.find_cell(left.cell_poses[id])->Z, left.fetch(id)->Z);
}

}  // namespace
