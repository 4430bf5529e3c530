// AtomicMatrix: a dense row-major block of atomic counters that many threads update without
// locks. It holds the model-wide word-topic counts, one row per word.
#pragma once

#include <atomic>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <vector>

namespace navro {

template <typename T>
class AtomicMatrix {
public:
    template <typename U>
    struct Row {
        std::atomic<U>* begin;
        unsigned size;
        std::atomic<U>& operator[](unsigned c) const noexcept { return begin[c]; }
    };

    std::vector<std::atomic<T>> data;
    unsigned n_rows = 0;
    unsigned n_cols = 0;
    std::vector<Row<T>> rows;

    AtomicMatrix(unsigned rows_, unsigned cols_) : data(checked_size(rows_, cols_)) {
        if (data.size() != std::size_t{rows_} * cols_) throw std::logic_error("Wrong size!");
        // Value-initialised atomics are already 0.
        n_rows = rows_;
        n_cols = cols_;
        rows.reserve(rows_);
        for (std::size_t r = 0; r < rows_; ++r)
            rows.push_back(Row<T>{data.data() + r * cols_, cols_});
    }

    AtomicMatrix(AtomicMatrix const&) = delete;
    AtomicMatrix& operator=(AtomicMatrix const&) = delete;

    std::atomic<T>& operator()(unsigned r, unsigned c) noexcept {
        return data[std::size_t{r} * n_cols + c];
    }
    std::atomic<T> const& operator()(unsigned r, unsigned c) const noexcept {
        return data[std::size_t{r} * n_cols + c];
    }

    // The element count for a rows x cols matrix, or the standard vector length error when no
    // vector of atomics can hold that many.
    static std::size_t checked_size(unsigned rows_, unsigned cols_) {
        std::size_t n = 0;
        if (__builtin_mul_overflow(std::size_t{rows_}, std::size_t{cols_}, &n) ||
            n > std::vector<std::atomic<T>>().max_size())
            throw std::length_error("cannot create std::vector larger than max_size()");
        return n;
    }
};

}  // namespace navro
