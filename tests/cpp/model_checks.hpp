// Shared checks for the model tests: the count invariants that every operation must keep,
// and a full snapshot of a model's state for "a refused call changed nothing" checks.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <navro/navro.hpp>

namespace model_checks {

// A pose of any model kind from (time, x, y); the one-coordinate kind keeps only the time.
template <typename Model>
typename Model::pose_type pose(int t, int x = 0, int y = 0) {
    typename Model::pose_type p{};
    p[0] = t;
    if constexpr (std::tuple_size_v<typename Model::pose_type> == 3) {
        p[1] = x;
        p[2] = y;
    }
    return p;
}

template <typename Model>
std::vector<int> global_nZ(Model const& m) {
    std::vector<int> out;
    for (auto const& n : m.nZ) out.push_back(n.load());
    return out;
}

// nZW flattened word-major: entry w * K + k.
template <typename Model>
std::vector<int> global_nZW(Model const& m) {
    std::vector<int> out;
    for (unsigned w = 0; w < m.V; ++w)
        for (unsigned k = 0; k < m.K; ++k) out.push_back(m.nZW(w, k).load());
    return out;
}

// Every cell's own nZ counts its Z, W and Z have the same length, every label is below K and
// every word below V, and ids match positions.
template <typename Model>
::testing::AssertionResult cells_consistent(Model const& m) {
    for (std::size_t i = 0; i < m.cells.size(); ++i) {
        auto const& c = *m.cells[i];
        if (c.id != i) return ::testing::AssertionFailure() << "cell at " << i << " has id " << c.id;
        if (c.W.size() != c.Z.size())
            return ::testing::AssertionFailure() << "cell " << i << ": " << c.W.size() << " words, " << c.Z.size()
                                                 << " labels";
        if (c.nZ.size() != m.K) return ::testing::AssertionFailure() << "cell " << i << ": nZ size " << c.nZ.size();
        std::vector<int> counted(m.K, 0);
        for (std::size_t j = 0; j < c.Z.size(); ++j) {
            if (c.Z[j] < 0 || c.Z[j] >= static_cast<int>(m.K))
                return ::testing::AssertionFailure() << "cell " << i << ": label " << c.Z[j];
            if (c.W[j] < 0 || c.W[j] >= static_cast<int>(m.V))
                return ::testing::AssertionFailure() << "cell " << i << ": word " << c.W[j];
            ++counted[static_cast<unsigned>(c.Z[j])];
        }
        if (counted != c.nZ) return ::testing::AssertionFailure() << "cell " << i << ": nZ does not count Z";
    }
    return ::testing::AssertionSuccess();
}

// The cells are consistent and the model-wide nZ and nZW are exactly the sums of all labels.
template <typename Model>
::testing::AssertionResult counts_match_cells(Model const& m) {
    if (auto r = cells_consistent(m); !r) return r;
    std::vector<int> nZ(m.K, 0);
    std::vector<int> nZW(std::size_t{m.V} * m.K, 0);
    for (auto const& c : m.cells)
        for (std::size_t j = 0; j < c->Z.size(); ++j) {
            ++nZ[static_cast<unsigned>(c->Z[j])];
            ++nZW[static_cast<std::size_t>(c->W[j]) * m.K + static_cast<unsigned>(c->Z[j])];
        }
    if (nZ != global_nZ(m)) return ::testing::AssertionFailure() << "model nZ differs from the sum of the cells";
    if (nZW != global_nZW(m)) return ::testing::AssertionFailure() << "model nZW differs from the sum of the cells";
    return ::testing::AssertionSuccess();
}

struct CellState {
    unsigned id;
    std::vector<unsigned> neighbor_ids;
    std::vector<int> W, Z, nZ;
    std::vector<float> word_prob;
    double log_likelihood;
    bool operator==(CellState const&) const = default;
};

// Everything observable about a model, compared field by field.
template <typename Model>
struct ModelState {
    using Pose = typename Model::pose_type;
    unsigned cell_count;
    std::vector<CellState> cells;
    std::vector<Pose> cell_poses;
    std::map<Pose, unsigned> lookup;
    std::map<int, std::set<Pose>> poses_by_time;
    std::vector<int> nZ, nZW;
    std::vector<float> weights;
    int active_K, next_new_topic;
};

template <typename Model>
ModelState<Model> snapshot(Model const& m) {
    ModelState<Model> s;
    s.cell_count = m.cell_count;
    for (auto const& c : m.cells)
        s.cells.push_back({c->id, c->neighbor_ids, c->W, c->Z, c->nZ, c->word_prob, c->log_likelihood});
    s.cell_poses = m.cell_poses;
    s.lookup = {m.cell_lookup.begin(), m.cell_lookup.end()};
    s.poses_by_time = m.poses_by_time;
    s.nZ = global_nZ(m);
    s.nZW = global_nZW(m);
    s.weights = m.topic_prior_weights;
    s.active_K = m.active_K.load();
    s.next_new_topic = m.next_new_topic.load();
    return s;
}

// Names the first field of the model that differs from the snapshot.
template <typename Model>
::testing::AssertionResult unchanged_since(ModelState<Model> const& before, Model const& m) {
    auto const now = snapshot(m);
    auto differs = [](char const* what) { return ::testing::AssertionFailure() << what << " changed"; };
    if (now.cell_count != before.cell_count) return differs("cell_count");
    if (now.cells.size() != before.cells.size()) return differs("number of cells");
    for (std::size_t i = 0; i < now.cells.size(); ++i)
        if (!(now.cells[i] == before.cells[i])) return ::testing::AssertionFailure() << "cell " << i << " changed";
    if (now.cell_poses != before.cell_poses) return differs("cell_poses");
    if (now.lookup != before.lookup) return differs("cell_lookup");
    if (now.poses_by_time != before.poses_by_time) return differs("poses_by_time");
    if (now.nZ != before.nZ) return differs("nZ");
    if (now.nZW != before.nZW) return differs("nZW");
    if (now.weights != before.weights) return differs("topic_prior_weights");
    if (now.active_K != before.active_K) return differs("active_K");
    if (now.next_new_topic != before.next_new_topic) return differs("next_new_topic");
    return ::testing::AssertionSuccess();
}

// A model's cells fetched by pose; fails the test when the pose has none.
template <typename Model>
navro::Cell& cell_at(Model& m, typename Model::pose_type const& p) {
    auto c = m.getDocument(p);
    if (!c) throw std::logic_error("no cell at the pose");
    return *c;
}

}  // namespace model_checks
