// Ghost cells: copies of cells that another model owns, taken in so that the cells next to
// them here see their topic counts in the neighbourhood prior. A model that holds one region
// of a larger space (a shard) keeps its border's neighbours this way. A ghost's words and
// labels come from its owner and are replaced wholesale whenever the owner sends them again;
// here they are never resampled and never counted in nZW or nZ.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cell.hpp"

namespace navro {

// Cells in flat form: the words and labels of cell i are entries offsets[i] .. offsets[i + 1]
// of words and labels.
struct flat_cells {
    std::vector<std::int64_t> offsets{0};
    std::vector<int> words;
    std::vector<int> labels;
};

namespace detail {
inline void check_flat_cells(std::size_t n_cells, std::int64_t const* offsets, std::size_t n_offsets,
                             std::size_t n_words, std::size_t n_labels) {
    if (n_offsets != n_cells + 1)
        throw std::invalid_argument(std::to_string(n_offsets) + " offsets given for " + std::to_string(n_cells) +
                                    " cells; expected " + std::to_string(n_cells + 1));
    if (n_labels != n_words)
        throw std::invalid_argument(std::to_string(n_labels) + " labels given for " + std::to_string(n_words) +
                                    " words");
    if (offsets[0] != 0) throw std::invalid_argument("offsets[0] is " + std::to_string(offsets[0]) + ", not 0");
    for (std::size_t i = 0; i < n_cells; ++i)
        if (offsets[i + 1] < offsets[i])
            throw std::invalid_argument("offsets decrease at position " + std::to_string(i + 1));
    if (static_cast<std::uint64_t>(offsets[n_cells]) != n_words)
        throw std::invalid_argument("the last offset is " + std::to_string(offsets[n_cells]) + " for " +
                                    std::to_string(n_words) + " words");
}
}  // namespace detail

// Makes the cell at each pose a ghost holding the given words and labels: a new pose gets a
// new ghost cell, linked with its neighbours like any cell; an existing ghost's words and
// labels are replaced. The whole call is checked first: a pose that holds a cell of this
// model's own, a word outside V, a label outside K or inconsistent offsets refuse it with
// nothing changed. Must not run beside a refinement or intake of the same model.
template <typename Model>
void set_ghost_cells(Model& model, typename Model::pose_type const* poses, std::size_t n_cells,
                     std::int64_t const* offsets, std::size_t n_offsets, int const* words, std::size_t n_words,
                     int const* labels, std::size_t n_labels) {
    detail::check_flat_cells(n_cells, offsets, n_offsets, n_words, n_labels);
    for (std::size_t i = 0; i < n_words; ++i) {
        Model::check_word(words[i], model.V);
        Model::check_topic(labels[i], model.K);
    }
    for (std::size_t i = 0; i < n_cells; ++i) {
        auto const cell = model.find_cell(poses[i]);
        if (cell && !cell->ghost)
            throw std::invalid_argument("pose " + std::to_string(i) +
                                        " holds a cell of this model's own; it cannot become a ghost");
    }

    std::vector<int> const no_words;
    for (std::size_t i = 0; i < n_cells; ++i) {
        auto cell = model.find_cell(poses[i]);
        if (!cell) {
            // Intake registers and links the empty cell; it is a ghost before it holds a word.
            model.add_observation(poses[i], no_words.begin(), no_words.end(), false);
            cell = model.find_cell(poses[i]);
        }
        std::vector<int> nZ(model.K, 0);
        for (auto j = offsets[i]; j < offsets[i + 1]; ++j) ++nZ[static_cast<unsigned>(labels[j])];
        std::lock_guard<std::mutex> lock(cell->cell_mutex);
        cell->ghost = true;
        cell->W.assign(words + offsets[i], words + offsets[i + 1]);
        cell->Z.assign(labels + offsets[i], labels + offsets[i + 1]);
        for (unsigned k = 0; k < model.K; ++k) store_count(cell->nZ[k], nZ[k]);
        cell->word_prob.clear();
        cell->log_likelihood = 0.0;
        cell->shrink_to_fit();
    }
}

// Replaces the labels of existing ghosts, the words staying as they are: the refresh after
// each exchange, when only labels have moved. Refused whole, with nothing changed, unless every
// pose holds a ghost with exactly as many words as labels are given for it.
template <typename Model>
void refresh_ghost_labels(Model& model, typename Model::pose_type const* poses, std::size_t n_cells,
                          std::int64_t const* offsets, std::size_t n_offsets, int const* labels, std::size_t n_labels) {
    detail::check_flat_cells(n_cells, offsets, n_offsets, n_labels, n_labels);
    for (std::size_t i = 0; i < n_labels; ++i) Model::check_topic(labels[i], model.K);
    std::vector<std::shared_ptr<Cell>> ghosts(n_cells);
    for (std::size_t i = 0; i < n_cells; ++i) {
        ghosts[i] = model.find_cell(poses[i]);
        if (!ghosts[i] || !ghosts[i]->ghost)
            throw std::invalid_argument("pose " + std::to_string(i) + " holds no ghost cell");
        if (static_cast<std::int64_t>(ghosts[i]->W.size()) != offsets[i + 1] - offsets[i])
            throw std::invalid_argument("pose " + std::to_string(i) + ": " + std::to_string(offsets[i + 1] - offsets[i]) +
                                        " labels for a ghost of " + std::to_string(ghosts[i]->W.size()) + " words");
    }
    std::vector<int> nZ(model.K);
    for (std::size_t i = 0; i < n_cells; ++i) {
        std::fill(nZ.begin(), nZ.end(), 0);
        for (auto j = offsets[i]; j < offsets[i + 1]; ++j) ++nZ[static_cast<unsigned>(labels[j])];
        Cell& cell = *ghosts[i];
        std::lock_guard<std::mutex> lock(cell.cell_mutex);
        std::copy(labels + offsets[i], labels + offsets[i + 1], cell.Z.begin());
        for (unsigned k = 0; k < model.K; ++k) store_count(cell.nZ[k], nZ[k]);
    }
}

// The topic counts of the given cells (K per cell, cell after cell, in the given order): all a
// ghost needs from its owner once it holds the owner's words, since only a cell's counts feed
// its neighbours' prior.
template <typename Model>
std::vector<int> export_topic_counts(Model const& model, std::vector<unsigned> const& ids) {
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (ids[i] >= model.cell_count)
            throw std::out_of_range("cell id " + std::to_string(ids[i]) + " is out of range for " +
                                    std::to_string(model.cell_count) + " cells");
    unsigned const K = model.K;
    std::vector<int> out(ids.size() * K);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        Cell const& cell = *model.fetch(ids[i]);
        for (unsigned k = 0; k < K; ++k) out[i * K + k] = load_count(cell.nZ[k]);
    }
    return out;
}

// Sets the topic counts of existing ghosts (K per ghost, as export_topic_counts gives them) and
// rewrites their labels to match, sorted by topic: the refresh after each exchange, when the
// words stay. Refused whole, with nothing changed, unless every id holds a ghost whose counts
// are non-negative and add up to its words.
template <typename Model>
void refresh_ghost_counts(Model& model, std::vector<unsigned> const& ids, int const* counts, std::size_t n_counts) {
    unsigned const K = model.K;
    if (n_counts != ids.size() * K)
        throw std::invalid_argument(std::to_string(n_counts) + " topic counts given for " +
                                    std::to_string(ids.size()) + " ghosts; expected " +
                                    std::to_string(ids.size() * K));
    std::vector<Cell*> ghosts(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] >= model.cell_count)
            throw std::out_of_range("cell id " + std::to_string(ids[i]) + " is out of range for " +
                                    std::to_string(model.cell_count) + " cells");
        ghosts[i] = model.fetch(ids[i]).get();
        if (!ghosts[i]->ghost) throw std::invalid_argument("cell " + std::to_string(ids[i]) + " is not a ghost");
        std::int64_t total = 0;
        for (unsigned k = 0; k < K; ++k) {
            int const c = counts[i * K + k];
            if (c < 0)
                throw std::invalid_argument("ghost " + std::to_string(ids[i]) + ": count " + std::to_string(c) +
                                            " of topic " + std::to_string(k));
            total += c;
        }
        if (total != static_cast<std::int64_t>(ghosts[i]->W.size()) || ghosts[i]->Z.size() != ghosts[i]->W.size())
            throw std::invalid_argument("ghost " + std::to_string(ids[i]) + ": counts add up to " +
                                        std::to_string(total) + " words, it holds " +
                                        std::to_string(ghosts[i]->W.size()));
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        Cell& cell = *ghosts[i];
        std::lock_guard<std::mutex> lock(cell.cell_mutex);
        auto label = cell.Z.begin();
        for (unsigned k = 0; k < K; ++k) {
            int const c = counts[i * K + k];
            label = std::fill_n(label, c, static_cast<int>(k));
            store_count(cell.nZ[k], c);
        }
    }
}

// The words and labels of the given cells, in the given order, for the models that hold them
// as ghosts.
template <typename Model>
flat_cells export_cells(Model const& model, std::vector<unsigned> const& ids) {
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (ids[i] >= model.cell_count)
            throw std::out_of_range("cell id " + std::to_string(ids[i]) + " is out of range for " +
                                    std::to_string(model.cell_count) + " cells");
    flat_cells out;
    out.offsets.reserve(ids.size() + 1);
    for (unsigned id : ids) {
        auto const cell = model.fetch(id);
        std::lock_guard<std::mutex> lock(cell->cell_mutex);
        out.words.insert(out.words.end(), cell->W.begin(), cell->W.end());
        out.labels.insert(out.labels.end(), cell->Z.begin(), cell->Z.end());
        out.offsets.push_back(static_cast<std::int64_t>(out.words.size()));
    }
    return out;
}

// The ids of the model's ghost cells, ascending.
template <typename Model>
std::vector<unsigned> ghost_ids(Model const& model) {
    std::vector<unsigned> ids;
    for (unsigned id = 0; id < model.cell_count; ++id)
        if (model.fetch(id)->ghost) ids.push_back(id);
    return ids;
}

// The log-likelihood and word count of the cells the model owns (ghosts left out, as their
// owner scores them), for a perplexity over several models. With recompute the cells are
// rescored first.
template <typename Model>
std::pair<double, std::size_t> owned_log_likelihood(Model& model, bool recompute) {
    double L = 0.0;
    std::size_t N = 0;
    for (unsigned id = 0; id < model.cell_count; ++id) {
        auto const cell = model.fetch(id);
        std::lock_guard<std::mutex> lock(cell->cell_mutex);
        if (cell->ghost) continue;
        if (recompute) model.estimate(*cell, true);
        L += cell->log_likelihood;
        N += cell->Z.size();
    }
    return {L, N};
}

}  // namespace navro
