// Cell: one document of the model, the words observed at one pose with their topic labels.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

namespace navro {

// A cell's own topic counts are written by the thread that holds its cell_mutex and read,
// without that lock, by the refinement of adjacent cells. These helpers make both sides
// single relaxed atomic accesses; the writer needs no read-modify-write since it is alone.
inline int load_count(int const& count) noexcept {
    return std::atomic_ref<int>(const_cast<int&>(count)).load(std::memory_order_relaxed);
}
inline void add_count_owned(int& count, int delta) noexcept {
    std::atomic_ref<int> ref(count);
    ref.store(ref.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}
inline void store_count(int& count, int value) noexcept {
    std::atomic_ref<int>(count).store(value, std::memory_order_relaxed);
}

struct Cell {
    unsigned id;
    std::vector<unsigned> neighbor_ids;
    std::vector<int> W;
    std::vector<int> Z;
    std::vector<int> nZ;
    std::vector<float> word_prob;
    // On a cache line of its own: locking it must not evict the vector headers above from the
    // caches of the workers that read this cell as a neighbour.
    alignas(64) std::mutex cell_mutex;
    double log_likelihood = 0.0;
    // A ghost holds a copy of a cell that another model owns (the halo of a sharded model):
    // its counts feed the neighbourhoods here, but it is never resampled and never counted
    // in this model's word-topic counts.
    bool ghost = false;
    // Where W, Z, nZ and neighbor_ids kept their elements when the cell was last refined, so
    // that a driver can fetch them ahead of its next sweep without taking its lock. Intake may
    // have moved them since; then the fetch is wasted, never wrong.
    std::atomic<void const*> data_hint[4] = {};

    Cell(unsigned id_, unsigned K) : id(id_), nZ(K, 0) { neighbor_ids.reserve(24); }

    Cell(Cell const&) = delete;
    Cell& operator=(Cell const&) = delete;

    // Under cell_mutex.
    void note_data_addresses() noexcept {
        void const* const data[4] = {W.data(), Z.data(), nZ.data(), neighbor_ids.data()};
        for (int i = 0; i < 4; ++i) data_hint[i].store(data[i], std::memory_order_relaxed);
    }

    // Drops spare capacity; a vector whose reallocation fails simply keeps its storage.
    void shrink_to_fit() noexcept {
        shrink(neighbor_ids);
        shrink(W);
        shrink(Z);
        shrink(nZ);
    }

private:
    template <typename V>
    static void shrink(V& v) noexcept {
        try {
            v.shrink_to_fit();
        } catch (...) {
        }
    }
};

}  // namespace navro
