// run_workers: the threads of one sweep. Starts the workers, polls the caller's interruption
// callback while they run, waits for them all, and rethrows the first exception that left any
// worker on the caller's thread. A lone worker that needs no polling runs on the caller's
// thread itself; the others run on the process's worker_pool.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif

namespace navro {

// How often a waiting caller polls its interruption callback.
inline constexpr std::chrono::milliseconds interrupt_poll_interval{50};

// The threads that run sweeps' workers, kept from one sweep to the next. Starting and joining
// eight threads took 0.45 ms on a KVM guest, about 4% of an eight-thread sweep of small cells,
// and a thread started afresh lands on whichever core the scheduler picks at that moment.
// Every task starts at once on a thread of its own, as a worker of its own thread would: the
// pool grows to the most tasks ever in progress together, and its threads wait for work until
// the process ends.
class worker_pool {
    // Tells a process from its parent after a fork.
    static long current_process() noexcept {
#if defined(__unix__) || defined(__APPLE__)
        return static_cast<long>(::getpid());
#else
        return 0;
#endif
    }

public:
    // The process's pool, made on first use. A child process made by fork has none of its
    // parent's threads, and its copy of the pool's lock may be held: it makes a pool of its own
    // and leaves the parent's untouched.
    static worker_pool& process_pool() {
        static std::atomic<worker_pool*> pool{nullptr};
        worker_pool* current = pool.load(std::memory_order_acquire);
        if (current != nullptr && current->owner_ == current_process()) return *current;
        auto* made = new worker_pool();  // never deleted: its threads wait in it to the end
        if (pool.compare_exchange_strong(current, made, std::memory_order_acq_rel)) return *made;
        delete made;  // another thread of this process made one first; it has no threads yet
        return *current;
    }

    worker_pool(worker_pool const&) = delete;
    worker_pool& operator=(worker_pool const&) = delete;

    // Starts task on an idle thread, or on a new one when none is idle. Throws, with the task
    // not started, when a thread is needed and cannot be made.
    void start(std::function<void()> task) {
        std::unique_lock<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
        if (tasks_.size() <= available_) {
            lock.unlock();
            task_ready_.notify_one();
            return;
        }
        try {
            std::thread(&worker_pool::serve, this).detach();
        } catch (...) {
            tasks_.pop_back();
            throw;
        }
        ++available_;
    }

private:
    worker_pool() : owner_(current_process()) {}

    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            task_ready_.wait(lock, [&] { return !tasks_.empty(); });
            std::function<void()> task = std::move(tasks_.front());
            tasks_.pop_front();
            --available_;
            lock.unlock();
            task();
            task = nullptr;  // what it holds goes before the thread counts as available
            lock.lock();
            ++available_;
        }
    }

    long const owner_;
    std::mutex mutex_;
    std::condition_variable task_ready_;
    std::deque<std::function<void()>> tasks_;
    std::size_t available_ = 0;  // threads idle, or started and not yet at their first task
};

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

// Runs work(0) ... work(n_workers - 1) on threads of their own (the process's worker_pool), or
// work(0) on the caller's thread when it is alone and there is no `interrupted`. A worker that
// throws sets `stop` for the others. When `interrupted` is given it is polled at once and then
// every interrupt_poll_interval until the workers end; once it returns true, `stop` is set.
// Returns whether the caller stopped the sweep.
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
    worker_pool& pool = worker_pool::process_pool();
    unsigned started = 0;
    // Every started worker has ended once `finished` reaches `started`; the workers hold
    // references into this frame until then.
    auto wait_for_workers = [&] {
        std::unique_lock<std::mutex> lock(finish_mutex);
        finished_cond.wait(lock, [&] { return finished == started; });
    };
    bool stopped_by_caller = false;
    try {
        for (; started < n_workers; ++started) pool.start([&body, index = started] { body(index); });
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
        wait_for_workers();
        throw;
    }
    wait_for_workers();
    if (failure.first) std::rethrow_exception(failure.first);
    return stopped_by_caller;
}
}  // namespace detail

}  // namespace navro
