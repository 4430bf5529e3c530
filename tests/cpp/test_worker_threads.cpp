// The threads of a sweep: every worker runs at once on a thread of its own, however many
// callers start sweeps together, the first failure reaches the caller after every worker has
// ended, and a process made by fork starts workers of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <navro/workers/worker_threads.hpp>

namespace {

using navro::detail::run_workers;

// Workers that each wait, up to a deadline, until `expected` of them have arrived: they all
// arrive only if they all run at the same time.
class meeting {
public:
    explicit meeting(unsigned expected) : expected_(expected) {}

    // False when the others did not all arrive in time.
    bool arrive() {
        std::unique_lock<std::mutex> lock(mutex_);
        threads_.insert(std::this_thread::get_id());
        ++arrived_;
        all_here_.notify_all();
        return all_here_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_ >= expected_; });
    }
    std::size_t distinct_threads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_.size();
    }

private:
    unsigned const expected_;
    std::mutex mutex_;
    std::condition_variable all_here_;
    unsigned arrived_ = 0;
    std::set<std::thread::id> threads_;
};

// n workers that must all meet, on threads none of which is the caller's; true when they did.
bool workers_meet(unsigned n) {
    meeting m(n);
    std::atomic<bool> all_met{true};
    std::atomic<bool> stop{false};
    auto const caller = std::this_thread::get_id();
    std::atomic<bool> on_caller{false};
    run_workers(
        n,
        [&](unsigned) {
            if (std::this_thread::get_id() == caller) on_caller = true;
            if (!m.arrive()) all_met = false;
        },
        {}, stop);
    return all_met && !on_caller && m.distinct_threads() == n;
}

TEST(RunWorkers, EveryWorkerRunsAtOnceOnAThreadOfItsOwn) {
    // Again after fewer and more: the threads kept from one call serve the next.
    for (unsigned n : {2u, 8u, 3u, 12u}) EXPECT_TRUE(workers_meet(n)) << n << " workers";
}

TEST(RunWorkers, CallersStartingTogetherEachGetEveryWorker) {
    std::atomic<int> met{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 4; ++c)
        callers.emplace_back([&] {
            if (workers_meet(6)) ++met;
        });
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(met, 4);
}

TEST(RunWorkers, FirstFailureReachesTheCallerAfterEveryWorkerEnded) {
    std::atomic<bool> stop{false};
    std::atomic<unsigned> ended{0};
    auto work = [&](unsigned index) {
        if (index == 2) throw std::runtime_error("worker 2 failed");
        while (!stop) std::this_thread::yield();  // the failure tells the others to stop
        ++ended;
    };
    EXPECT_THROW(
        {
            try {
                run_workers(5, work, {}, stop);
            } catch (std::runtime_error const& e) {
                EXPECT_STREQ(e.what(), "worker 2 failed");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(ended, 4u);
}

TEST(RunWorkers, ForkedChildStartsWorkersOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer does not run threads started after a multi-threaded fork";
#else
    ASSERT_TRUE(workers_meet(4));  // the parent's pool has threads, which the child lacks
    pid_t const child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(30);  // a child waiting for its parent's threads would otherwise hang the test
        _exit(workers_meet(4) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

}  // namespace
