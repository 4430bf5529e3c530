// run_workers: the threads of one sweep. Starts the workers, polls the caller's interruption
// callback while they run, joins them all, and rethrows the first exception that left any
// worker on the caller's thread. A lone worker that needs no polling runs on the caller's
// thread itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace navro {

// How often a waiting caller polls its interruption callback.
inline constexpr std::chrono::milliseconds interrupt_poll_interval{50};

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

// Runs work(0) ... work(n_workers - 1) on threads of their own, or work(0) on the caller's
// thread when it is alone and there is no `interrupted`. A worker that throws sets `stop` for
// the others. When `interrupted` is given it is polled at once and then every
// interrupt_poll_interval until the workers end; once it returns true, `stop` is set. Returns
// whether the caller stopped the sweep.
template <typename Work>
bool run_workers(unsigned n_workers, Work const& work, std::function<bool()> const& interrupted,
                 std::atomic<bool>& stop) {
    worker_failure failure;
    std::mutex finish_mutex;
    std::condition_variable finished_cond;
    unsigned finished = 0;
    auto body = [&](unsigned index) {
        try {
            work(index);
        } catch (...) {
            failure.record(std::current_exception());
            stop.store(true);
        }
        std::lock_guard<std::mutex> lock(finish_mutex);
        ++finished;
        finished_cond.notify_all();
    };

    // A lone worker with no caller to poll beside it runs on the caller's thread. A thread
    // started for each sweep lands on whichever core the scheduler picks at that moment, and
    // one-thread sweeps measured up to a quarter slower, and far less even, for it.
    if (n_workers == 1 && !interrupted) {
        body(0);
        if (failure.first) std::rethrow_exception(failure.first);
        return false;
    }
    std::vector<std::thread> threads;
    bool stopped_by_caller = false;
    try {
        threads.reserve(n_workers);
        for (unsigned i = 0; i < n_workers; ++i) threads.emplace_back(body, i);
        if (interrupted) {
            std::unique_lock<std::mutex> lock(finish_mutex);
            bool first_poll = true;
            while (finished < n_workers) {
                if (!first_poll) finished_cond.wait_for(lock, interrupt_poll_interval);
                first_poll = false;
                if (finished == n_workers || stopped_by_caller) continue;
                lock.unlock();
                if (interrupted()) {
                    stopped_by_caller = true;
                    stop.store(true);
                }
                lock.lock();
            }
        }
    } catch (...) {
        stop.store(true);
        for (auto& thread : threads) thread.join();
        throw;
    }
    for (auto& thread : threads) thread.join();
    if (failure.first) std::rethrow_exception(failure.first);
    return stopped_by_caller;
}
}  // namespace detail

}  // namespace navro
