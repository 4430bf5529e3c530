// Reading, replacing and editing the model-wide topic model (nZW with its totals nZ),
// scrambling every label, and emptying a cell.
#pragma once

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "../talvo.hpp"
#include "count_sums.hpp"

namespace navro {

// Copies the word-topic counts out, overwrites them, or moves single counts, keeping each total
// nZ[k] equal to the wrapped sum of column k of nZW. Callers see the matrix as K rows of V words,
// while nZW is indexed by word first, so the copies transpose it. shuffle_topics() and forget()
// also change a cell's labels and its own nZ, and do so under its cell_mutex; set_topic_model()
// replaces the model-wide counts alone and leaves the cells' labels as they were.
template <typename Pose, typename Neighbors, typename Hash, typename Equal>
std::vector<std::vector<int>> TALVO<Pose, Neighbors, Hash, Equal>::get_topic_model() const {
    std::vector<std::vector<int>> result(K, std::vector<int>(V, 0));
    for (unsigned w = 0; w < V; ++w) {
        auto const row = nZW.row(w);
        for (unsigned k = 0; k < K; ++k) result[k][w] = row.load(k);
    }
    return result;
}

template <typename Pose, typename Neighbors, typename Hash, typename Equal>
std::vector<int> TALVO<Pose, Neighbors, Hash, Equal>::get_topic_weights() const {
    std::vector<int> result(K);
    for (unsigned k = 0; k < K; ++k) result[k] = nZ[k].load();
    return result;
}

template <typename Pose, typename Neighbors, typename Hash, typename Equal>
void TALVO<Pose, Neighbors, Hash, Equal>::set_topic_model(activity_manager::WriteToken const&,
                                                          std::vector<std::vector<int>> const& topic_model,
                                                          std::vector<int> const&) {
    char const* const too_small = "Cannot set a nZW matrix which is smaller than original matrix";
    // The shape is checked in full before the first store, so a rejected matrix leaves the model
    // unchanged. The number of rows must equal K and each row must hold V counts.
    if (topic_model.empty() || topic_model.size() < K) throw std::invalid_argument(too_small);
    for (auto const& row : topic_model)
        if (row.size() != V) throw std::invalid_argument(too_small);
    if (topic_model.size() > K) throw std::logic_error("Cannot set different size topic model.");

    // Cleared first because the loop below builds the totals up by adding each count as it is
    // stored.
    for (auto& total : nZ) total.store(0);
    for (unsigned k = 0; k < K; ++k) {
        for (unsigned w = 0; w < V; ++w) {
            nZW(w, k).store(topic_model[k][w]);
            nZ[k].fetch_add(topic_model[k][w]);
        }
    }
}

// The counts are written in place, so the totals keep their storage for concurrent readers.
template <typename Pose, typename Neighbors, typename Hash, typename Equal>
void TALVO<Pose, Neighbors, Hash, Equal>::set_topic_model(std::vector<int> const& flat_topic_model,
                                                          std::vector<int> const&) {
    // Widened before multiplying, so K * V cannot wrap at 32 bits. Entries past this many are
    // ignored.
    std::size_t const needed = std::size_t{K} * V;
    if (flat_topic_model.size() < needed)
        throw std::invalid_argument("topic model has " + std::to_string(flat_topic_model.size()) +
                                    " entries, fewer than K * V = " + std::to_string(needed));
    for (unsigned k = 0; k < K; ++k) {
        // Summed locally and stored once, so a concurrent reader of nZ[k] finds the old total or
        // the new one, never a partial sum.
        int total = 0;
        for (unsigned w = 0; w < V; ++w) {
            // Topic by topic, V counts each: with V = 1000, word 5 of topic 2 is entry 2005.
            int const count = flat_topic_model[std::size_t{k} * V + w];
            nZW(w, k).store(count);
            total = detail::wrapping_sum(total, count);
        }
        nZ[k].store(total);
    }
}

template <typename Pose, typename Neighbors, typename Hash, typename Equal>
void TALVO<Pose, Neighbors, Hash, Equal>::add_count(int w, int k, int count) {
    Base::check_word(w, V);
    Base::check_topic(k, K);
    // Comes after the checks, so a bad word or topic is reported even when there is nothing to
    // add.
    if (count == 0) return;
    nZ[static_cast<unsigned>(k)].fetch_add(count);
    nZW(static_cast<unsigned>(w), static_cast<unsigned>(k)).fetch_add(count);
}

template <typename Pose, typename Neighbors, typename Hash, typename Equal>
void TALVO<Pose, Neighbors, Hash, Equal>::relabel(int w, int old_topic, int new_topic) {
    Base::check_word(w, V);
    Base::check_topic(old_topic, K);
    Base::check_topic(new_topic, K);
    if (old_topic == new_topic) return;
    auto const from = static_cast<unsigned>(old_topic);
    auto const to = static_cast<unsigned>(new_topic);
    auto const word = static_cast<unsigned>(w);
    // Four separate atomic steps, not one: a concurrent reader can find the word in neither topic
    // for a moment. Once all four are done the sum over nZ is what it was before.
    nZ[from].fetch_sub(1);
    nZW(word, from).fetch_sub(1);
    nZ[to].fetch_add(1);
    nZW(word, to).fetch_add(1);
}

template <typename Pose, typename Neighbors, typename Hash, typename Equal>
void TALVO<Pose, Neighbors, Hash, Equal>::shuffle_topics() {
    for (auto const& cell : cells) {
        std::lock_guard<std::mutex> lock(cell->cell_mutex);
        if (cell->ghost) continue;  // a ghost's labels are its owner's to change
        for (std::size_t i = 0; i < cell->Z.size(); ++i) {
            int const w = cell->W[i];
            int const old_topic = cell->Z[i];
            int const new_topic = uniform_topic(this->engine);
            if (new_topic != old_topic) relabel(w, old_topic, new_topic);
            cell->Z[i] = new_topic;
            // The cell's own counts follow its label; when the same topic is drawn again, the two
            // adjustments cancel out.
            add_count_owned(cell->nZ[static_cast<unsigned>(old_topic)], -1);
            add_count_owned(cell->nZ[static_cast<unsigned>(new_topic)], 1);
        }
    }
}

// A negative id forgets a random cell other than the newest; with fewer than two cells there
// is none to choose and nothing happens.
template <typename Pose, typename Neighbors, typename Hash, typename Equal>
bool TALVO<Pose, Neighbors, Hash, Equal>::forget(int id) {
    unsigned chosen;
    if (id < 0) {
        if (cell_count < 2) return true;
        auto const draw = static_cast<std::uint32_t>(navro::random());
        // The modulus leaves out the highest id, the newest cell: with 5 cells the choice is 0 to
        // 3, and a draw of 10 picks 2. With one cell it would be zero, hence the test above.
        chosen = draw % (cell_count - 1);
    } else {
        chosen = static_cast<unsigned>(id);
        if (chosen >= cell_count)
            throw std::out_of_range("cell id " + std::to_string(id) + " is out of range for " +
                                    std::to_string(cell_count) + " cells");
    }
    std::shared_ptr<Cell> cell = this->fetch(chosen);
    std::lock_guard<std::mutex> lock(cell->cell_mutex);
    // A ghost's words were never counted here: only its own copy is emptied.
    if (!cell->ghost) {
        // Must run before the vectors are cleared, as W and Z are the only record here of which
        // shared counts the cell's words hold.
        for (std::size_t i = 0; i < cell->W.size(); ++i) {
            auto const z = static_cast<unsigned>(cell->Z[i]);
            nZ[z].fetch_sub(1);
            nZW(static_cast<unsigned>(cell->W[i]), z).fetch_sub(1);
        }
    }
    // Only the contents go: the cell keeps its id and cell_count stays the same, so other ids
    // remain valid.
    cell->W.clear();
    cell->Z.clear();
    for (auto& count : cell->nZ) store_count(count, 0);
    cell->shrink_to_fit();
    return true;
}

}  // namespace navro
