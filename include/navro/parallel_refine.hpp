// parallel_refine: one Gibbs sweep over every registered cell of a model, in shuffled order,
// spread over worker threads that take cell ids from a shared list.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace navro {

namespace detail {
// The first exception that left any worker; later ones are dropped.
struct worker_failure {
    std::mutex mutex;
    std::exception_ptr first;

    void record(std::exception_ptr error) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!first) first = std::move(error);
    }
};
}  // namespace detail

template <typename Model>
void dowork_parallel_refine(Model* model, std::shared_ptr<std::vector<unsigned>> work,
                            std::shared_ptr<std::mutex> work_mutex, int /*index*/) {
    for (;;) {
        unsigned id;
        {
            std::lock_guard<std::mutex> lock(*work_mutex);
            if (work->empty()) return;
            id = work->back();
            work->pop_back();
        }
        auto token = model->activity_mgr->wait_for_read_token(std::chrono::milliseconds(-1));
        auto const cell = [&] {
            std::lock_guard<std::mutex> lock(model->cells_mutex);
            return model->cells[id];
        }();
        model->refine(*cell, true);
    }
}

// A worker that throws stops taking ids while the others finish the list; after every thread
// has been joined the first such exception is rethrown here, on the caller's thread.
template <typename Model>
void parallel_refine(Model* model, int n_threads) {
    unsigned const n = model->cell_count;
    auto work = std::make_shared<std::vector<unsigned>>(n);
    for (unsigned i = 0; i < n; ++i) (*work)[i] = i;
    for (unsigned i = 1; i < n; ++i) {
        unsigned const j = static_cast<unsigned>(std::rand()) % (i + 1);
        if (j != i) std::swap((*work)[i], (*work)[j]);
    }
    auto work_mutex = std::make_shared<std::mutex>();
    if (n_threads <= 0) return;
    // Workers beyond the number of cells would find the list empty and end at once.
    unsigned const n_workers = std::min(static_cast<unsigned>(n_threads), n);

    detail::worker_failure failure;
    std::vector<std::shared_ptr<std::thread>> threads;
    auto join_all = [&threads] {
        for (auto& thread : threads)
            if (thread->joinable()) thread->join();
    };
    try {
        threads.reserve(n_workers);
        for (int i = 0; i < static_cast<int>(n_workers); ++i) {
            threads.push_back(std::make_shared<std::thread>([model, work, work_mutex, i, &failure] {
                try {
                    dowork_parallel_refine(model, work, work_mutex, i);
                } catch (...) {
                    failure.record(std::current_exception());
                }
            }));
        }
    } catch (...) {
        join_all();
        throw;
    }
    join_all();
    if (failure.first) std::rethrow_exception(failure.first);
}

}  // namespace navro
