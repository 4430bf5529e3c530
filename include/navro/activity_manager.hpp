// activity_manager: admits the threads that work on one model at the same time. Readers
// (refinement workers) hold a read token while they touch the model; a writer holding a
// WriteToken keeps new readers out.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace navro {

class activity_manager : public std::enable_shared_from_this<activity_manager> {
public:
    enum state_value : int { open = 0, exclusive = 1, gated = 2, shutdown = 3 };

    class ReadToken {
    public:
        virtual ~ReadToken() = default;
    };

    class ReadOnlyToken : public ReadToken {
    public:
        std::weak_ptr<activity_manager> manager;
        std::chrono::steady_clock::time_point issued_at;

        ReadOnlyToken(std::weak_ptr<activity_manager> m, std::chrono::steady_clock::time_point t)
            : manager(std::move(m)), issued_at(t) {}
        ~ReadOnlyToken() override {
            if (auto m = manager.lock()) {
                m->readers.fetch_sub(1);
                m->cond.notify_all();
            }
        }
    };

    // Possession stands for exclusive access to the model; releasing it reopens the manager.
    class WriteToken {
    public:
        std::weak_ptr<activity_manager> manager;

        explicit WriteToken(std::weak_ptr<activity_manager> m) : manager(std::move(m)) {}
        WriteToken(WriteToken const&) = delete;
        WriteToken& operator=(WriteToken const&) = delete;
        ~WriteToken() {
            if (auto m = manager.lock()) {
                {
                    std::lock_guard<std::mutex> lock(m->mutex);
                    int expected = exclusive;
                    m->state.compare_exchange_strong(expected, open);
                }
                m->cond.notify_all();
            }
        }
    };

    std::mutex mutex;
    std::condition_variable cond;
    std::atomic<int> readers{0};
    int hold_count = 0;
    std::atomic<int> state{open};

    activity_manager() = default;
    activity_manager(activity_manager const&) = delete;
    activity_manager& operator=(activity_manager const&) = delete;

    ~activity_manager() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            state.exchange(shutdown);
        }
        cond.notify_all();
    }

    // A positive timeout bounds the wait, zero does not wait, a negative one waits without limit.
    // Returns an empty pointer when not admitted.
    template <typename Rep, typename Period>
    std::unique_ptr<ReadToken> wait_for_read_token(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        wait_until_ready(lock, timeout, [this] { return admissible() || state.load() == shutdown; });
        if (state.load() == shutdown || !admissible()) return nullptr;
        state.exchange(open);
        std::shared_ptr<activity_manager> self = shared_from_this();
        auto token = std::make_unique<ReadOnlyToken>(std::weak_ptr<activity_manager>(self),
                                                     std::chrono::steady_clock::now());
        readers.fetch_add(1);
        return token;
    }

    // The write side: closes the manager to new readers, then waits for the live readers to
    // finish. Timeout rules as for readers; an empty pointer when the readers did not finish
    // in time (the manager is then open again) or the manager is shutting down.
    template <typename Rep, typename Period>
    std::unique_ptr<WriteToken> wait_for_write_token(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        wait_until_ready(lock, timeout, [this] { return state.load() != exclusive; });
        if (state.load() != open && state.load() != gated) return nullptr;
        state.exchange(exclusive);
        if (!wait_until_ready(lock, timeout, [this] { return readers.load() == 0 || state.load() == shutdown; }) ||
            state.load() == shutdown) {
            if (state.load() == exclusive) state.exchange(open);
            lock.unlock();
            cond.notify_all();
            return nullptr;
        }
        return std::make_unique<WriteToken>(weak_from_this());
    }

private:
    bool admissible() const noexcept {
        int s = state.load();
        return s == open || (s == gated && hold_count == 0);
    }

    // Waits on cond until ready() holds or the timeout passes; returns ready(). Every wait
    // re-checks at least every 10 ms, since tokens are released without the mutex and a
    // wake-up can slip between a check and the sleep.
    template <typename Rep, typename Period, typename Ready>
    bool wait_until_ready(std::unique_lock<std::mutex>& lock, std::chrono::duration<Rep, Period> timeout,
                          Ready ready) {
        if (ready()) return true;
        if (timeout > timeout.zero()) {
            auto const deadline = std::chrono::steady_clock::now() + timeout;
            while (!ready()) {
                auto const now = std::chrono::steady_clock::now();
                if (now >= deadline) return false;
                cond.wait_until(lock, std::min<std::chrono::steady_clock::time_point>(
                                          deadline, now + std::chrono::milliseconds(10)));
            }
            return true;
        }
        if (timeout == timeout.zero()) return false;
        while (!ready()) cond.wait_for(lock, std::chrono::milliseconds(10));
        return true;
    }
};

}  // namespace navro
