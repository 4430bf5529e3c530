// Maximum-likelihood labelling: the best topic of every word given its neighbourhood and the
// topic model, and the scoring (word probabilities, log-likelihood) that perplexity reads.
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>
#include <vector>

#include "model_checks.hpp"

namespace {

using model_checks::pose;
using navro::TALVO_t;

// Cells below are filled without touching the model-wide counts, so on a fresh model every
// topic explains every word equally well (phi = 1/V) and only the neighbourhood decides.
TEST(Labelling, OwnVoteIsRemovedAndTiesGoToTheLowestTopic) {
    TALVO_t m(10, 4, 0.1, 0.1, 0.0);
    m.addObservations(pose<TALVO_t>(0), {3}, {2}, false);        // alone: no votes left, all tie
    m.addObservations(pose<TALVO_t>(5), {3, 3}, {2, 2}, false);  // each keeps the other's vote
    EXPECT_EQ(m.computeMaxLikelihoodTopics(pose<TALVO_t>(0)), (std::vector<int>{0}));
    EXPECT_EQ(m.computeMaxLikelihoodTopics(pose<TALVO_t>(5)), (std::vector<int>{2, 2}));

    // Topics 1 and 3 explain word 3 equally and better than the rest: the tie goes to 1.
    m.add_count(3, 1, 5);
    m.add_count(3, 3, 5);
    EXPECT_EQ(m.computeMaxLikelihoodTopics(pose<TALVO_t>(0)), (std::vector<int>{1}));
}

// The score of topic k for word w with label z:
//   weight[k] * (nZW(w,k) + beta) / (nZ[k] + beta V) * (nZg[k] - [k = z] + alpha)
// and the word probability uses the cell's own counts, the word included.
TEST(Labelling, LabelsAndWordProbabilitiesFollowTheScores) {
    TALVO_t m(6, 3, 0.3, 0.2, 0.0);
    m.addObservations(pose<TALVO_t>(0), {0, 1, 1, 2, 5}, {0, 1, 1, 2, 2}, true);
    m.addObservations(pose<TALVO_t>(1), {1, 4, 4, 5}, {2, 2, 1, 0}, true);
    m.addObservations(pose<TALVO_t>(7), {0, 0, 3}, {0, 1, 2}, true);
    auto& c = *m.cells[0];
    std::vector<int> const nZg = m.neighborhood(c);
    std::vector<int> expected_labels;
    std::vector<double> expected_prob;
    double const N = 5;
    for (std::size_t i = 0; i < c.W.size(); ++i) {
        unsigned const w = static_cast<unsigned>(c.W[i]);
        int best = 0;
        double best_score = -1, p = 0;
        for (unsigned k = 0; k < 3; ++k) {
            double const phi = (m.nZW(w, k).load() + 0.2) / (m.nZ[k].load() + 0.2 * 6);
            double const votes = nZg[k] - (static_cast<int>(k) == c.Z[i] ? 1 : 0) + 0.3;
            if (phi * votes > best_score) {
                best_score = phi * votes;
                best = static_cast<int>(k);
            }
            p += phi * (c.nZ[k] + 0.3) / (N + 3 * 0.3);
        }
        expected_labels.push_back(best);
        expected_prob.push_back(p);
    }

    EXPECT_EQ(m.estimate(c, true), expected_labels);
    ASSERT_EQ(c.word_prob.size(), expected_prob.size());
    for (std::size_t i = 0; i < expected_prob.size(); ++i) EXPECT_NEAR(c.word_prob[i], expected_prob[i], 1e-6);
}

TEST(Labelling, ScoringIsOptionalAndMatchesTheWordProbabilities) {
    TALVO_t m(10, 4, 0.1, 0.1, 0.0);
    m.addObservations(pose<TALVO_t>(0), {1, 2, 2, 7}, {0, 1, 1, 3}, true);
    m.addObservations(pose<TALVO_t>(1), {2, 5}, {1, 2}, true);
    auto& c = *m.cells[0];
    c.word_prob.assign(9, 0.25f);  // more entries than words
    c.log_likelihood = 42.0;

    auto const labels = m.estimate(c, false);
    EXPECT_EQ(labels.size(), 4u);
    EXPECT_EQ(c.word_prob, std::vector<float>(9, 0.25f));
    EXPECT_EQ(c.log_likelihood, 42.0);

    EXPECT_EQ(m.estimate(c, true), labels);
    ASSERT_EQ(c.word_prob.size(), 4u);
    double sum = 0;
    for (float p : c.word_prob) {
        EXPECT_GT(p, 0.0f);
        EXPECT_LT(p, 1.0f);
        sum += std::log(static_cast<double>(p));
    }
    EXPECT_NEAR(c.log_likelihood, sum, 1e-5);
}

// With no model-wide counts every word has probability 1/V.
TEST(Labelling, FreshTopicModelGivesEveryWordProbabilityOneOverV) {
    TALVO_t m(8, 3, 0.1, 0.1, 0.0);
    std::vector<int> const words{1, 2, 3};
    m.add_observation(pose<TALVO_t>(0), words.begin(), words.end(), false);
    auto& c = *m.cells[0];
    m.estimate(c, true);
    for (float p : c.word_prob) EXPECT_FLOAT_EQ(p, 1.0f / 8);
    EXPECT_NEAR(c.log_likelihood, 3 * std::log(1.0 / 8), 1e-5);
}

TEST(Labelling, PoseFormsScoreOnlyWhenAsked) {
    TALVO_t m(10, 4, 0.1, 0.1, 0.0);
    m.add_observation(pose<TALVO_t>(0), std::vector<int>{1, 2, 3});
    m.add_observation(pose<TALVO_t>(1), std::vector<int>{3, 4});
    auto const p = pose<TALVO_t>(0);
    auto const before = model_checks::snapshot(m);

    auto const ml = m.computeMaxLikelihoodTopics(p);
    EXPECT_EQ(ml.size(), 3u);
    EXPECT_EQ(m.get_ml_topics_for_pose(p, false), ml);
    EXPECT_TRUE(model_checks::unchanged_since(before, m));  // no scoring, no label moved

    auto const [sampled, stored] = m.get_topics_and_ppx_for_pose(p);
    EXPECT_EQ(sampled, m.cells[0]->Z);
    EXPECT_EQ(stored, 0.0);

    auto const [ml_labels, log_likelihood] = m.get_ml_topics_and_ppx_for_pose(p);
    EXPECT_EQ(ml_labels, ml);
    EXPECT_LT(log_likelihood, 0.0);
    EXPECT_EQ(m.cells[0]->word_prob.size(), 3u);
    EXPECT_EQ(std::get<1>(m.get_topics_and_ppx_for_pose(p)), log_likelihood);
    EXPECT_EQ(m.cells[0]->Z, before.cells[0].Z);

    m.cells[0]->word_prob.clear();
    m.get_ml_topics_for_pose(p, true);
    EXPECT_EQ(m.cells[0]->word_prob.size(), 3u);
}

TEST(Labelling, PoseWithoutCellGivesEmptyResults) {
    TALVO_t m(10, 4, 0.1, 0.1, 0.0);
    m.add_observation(pose<TALVO_t>(0), std::vector<int>{1});
    auto const before = model_checks::snapshot(m);
    auto const p = pose<TALVO_t>(3);

    EXPECT_TRUE(m.computeMaxLikelihoodTopics(p).empty());
    EXPECT_TRUE(m.get_ml_topics_for_pose(p, true).empty());
    EXPECT_EQ(m.get_ml_topics_and_ppx_for_pose(p), std::make_tuple(std::vector<int>{}, 0.0));
    EXPECT_EQ(m.get_topics_and_ppx_for_pose(p), std::make_tuple(std::vector<int>{}, 0.0));
    EXPECT_TRUE(model_checks::unchanged_since(before, m));
}

TEST(Labelling, CellStillBeingRegisteredIsNotEstimated) {
    TALVO_t m(10, 4, 0.1, 0.1, 0.0);
    m.add_observation(pose<TALVO_t>(0), std::vector<int>{1, 2});
    m.cell_count = 0;
    EXPECT_TRUE(m.estimate(*m.cells[0], true).empty());
    EXPECT_TRUE(m.cells[0]->word_prob.empty());
    m.cell_count = 1;
}

}  // namespace
