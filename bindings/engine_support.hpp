// What the registration files of talvopy._engine share: the engine behind a Python object and
// the lock that guards it for one call, the buffer checks for arrays coming in, bytes going
// out, and sweeps run with the interpreter lock released. The types live in a named namespace,
// not a per-file one, because pybind11 finds an engine's Python class by its C++ type, and
// every file of the module must name the same type.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <span>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <navro/engine.hpp>

#include "registrations.hpp"

namespace talvopy::engine_support {

namespace py = pybind11;

template <typename Pose>
struct guarded_engine {
    navro::engine<Pose> engine;
    std::mutex mutex;

    explicit guarded_engine(navro::engine<Pose>&& e) : engine(std::move(e)) {}
};

// The engine behind a Python object, locked for the call. An object made by __new__ alone
// has no engine (pybind11 would hand out uninitialised storage for it), so methods take the
// object as a handle and it is refused here unless its holder was constructed. Waiting for
// the lock releases the interpreter lock, so the sweep that holds the engine can poll for
// Ctrl-C meanwhile.
template <typename Pose>
class locked {
public:
    explicit locked(py::handle object) {
        auto* instance = reinterpret_cast<py::detail::instance*>(object.ptr());
        auto holder = instance->get_value_and_holder(py::detail::get_type_info(typeid(guarded_engine<Pose>)), false);
        if (!holder || !holder.holder_constructed()) throw py::type_error("this engine was never initialised");
        auto* self = holder.template value_ptr<guarded_engine<Pose>>();
        lock_ = std::unique_lock<std::mutex>(self->mutex, std::try_to_lock);
        if (!lock_) {
            py::gil_scoped_release release;
            lock_.lock();
        }
        engine_ = &self->engine;
    }
    navro::engine<Pose>* operator->() const noexcept { return engine_; }
    navro::engine<Pose>& operator*() const noexcept { return *engine_; }

private:
    std::unique_lock<std::mutex> lock_;
    navro::engine<Pose>* engine_ = nullptr;
};

// Arrays cross this module through the buffer protocol: one-dimensional, contiguous, of
// exactly the element type asked for (talvopy.Model converts and checks them first). Results
// go out as bytearrays, which NumPy wraps without a copy; nothing here depends on NumPy's
// binary interface.
template <typename T>
class buffer_view {
public:
    buffer_view(py::buffer const& buffer, char const* what) : info_(buffer.request()) {
        bool const integral_match = info_.itemsize == static_cast<py::ssize_t>(sizeof(T)) &&
                                    info_.format.size() == 1 && std::string("bBhHiIlLqQ").find(info_.format[0]) != std::string::npos &&
                                    (std::is_signed_v<T> == (std::islower(static_cast<unsigned char>(info_.format[0])) != 0));
        if (!integral_match || info_.ndim != 1 || (info_.size > 1 && info_.strides[0] != info_.itemsize))
            throw py::type_error(std::string(what) + " must be a contiguous one-dimensional buffer of " +
                                 std::to_string(8 * sizeof(T)) + "-bit " + (std::is_signed_v<T> ? "" : "unsigned ") +
                                 "integers");
    }
    std::span<T const> span() const { return {static_cast<T const*>(info_.ptr), static_cast<std::size_t>(info_.size)}; }

private:
    py::buffer_info info_;
};

template <typename T>
py::bytearray to_bytes(std::vector<T> const& values) {
    return py::bytearray(reinterpret_cast<char const*>(values.data()), values.size() * sizeof(T));
}

// Sweeps running with the interpreter lock released. Once the interpreter starts to exit, a
// thread that asks for the lock again is ended on the spot, unwinding through frames that
// cannot be unwound, and the process aborts. So the module's exit hook (stop_sweeps_for_exit,
// registered with atexit, which runs before the interpreter stops its threads) stops every
// sweep and waits until each has returned the lock; later sweeps do not start.
struct running_sweeps {
    std::mutex mutex;
    std::condition_variable ended;
    int count = 0;
    std::atomic<bool> exiting{false};
};
inline running_sweeps sweeps_in_flight;  // built when the module loads, never under the interpreter lock

inline void stop_sweeps_for_exit() {
    sweeps_in_flight.exiting = true;
    py::gil_scoped_release release;
    std::unique_lock<std::mutex> lock(sweeps_in_flight.mutex);
    sweeps_in_flight.ended.wait(lock, [] { return sweeps_in_flight.count == 0; });
}

// A sweep with the interpreter lock released, polling for signals (Ctrl-C) meanwhile; a
// signal's exception is raised once the workers have stopped.
template <typename Sweep>
py::tuple run_sweep(Sweep&& sweep) {
    auto refuse_when_exiting = [] {
        if (sweeps_in_flight.exiting) throw std::runtime_error("the interpreter is exiting: the sweep was stopped");
    };
    refuse_when_exiting();
    std::function<bool()> const interrupted = [] {
        if (sweeps_in_flight.exiting) return true;
        py::gil_scoped_acquire acquire;
        return PyErr_CheckSignals() != 0;
    };
    // Counted from before the interpreter lock is released until after it is taken back (also
    // on an exception), so the exit hook waits until no sweep still needs the lock.
    {
        std::lock_guard<std::mutex> lock(sweeps_in_flight.mutex);
        ++sweeps_in_flight.count;
    }
    struct leave {
        ~leave() {
            std::lock_guard<std::mutex> lock(sweeps_in_flight.mutex);
            if (--sweeps_in_flight.count == 0) sweeps_in_flight.ended.notify_all();
        }
    } const leaving;
    navro::sweep_result result;
    {
        py::gil_scoped_release release;
        result = sweep(interrupted);
    }
    if (result.interrupted) {
        refuse_when_exiting();
        throw py::error_already_set();
    }
    return py::make_tuple(result.cells, result.words);
}

}  // namespace talvopy::engine_support
