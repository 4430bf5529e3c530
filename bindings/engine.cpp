// talvopy._engine: the extension module behind talvopy.Model. One class per pose size over
// navro::engine, taking and returning NumPy arrays. Refinement runs with the interpreter lock
// released; each engine guards itself with a mutex, so a call from another Python thread
// waits for a running sweep instead of racing it, and Ctrl-C stops a sweep within a poll
// interval with every count consistent.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <cctype>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <navro/count_delta.hpp>
#include <navro/engine.hpp>
#include <navro/ghost_cells.hpp>

#include "instance_guards.hpp"

namespace py = pybind11;

namespace {

// A std::mutex can be neither copied nor moved, so neither can this struct: it is built in place
// around a moved-in engine (see wrap) and stays at one address for as long as Python owns it. That
// fixed address is what lets locked keep bare pointers into it during a call.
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
    // The checks come before the mutex is touched, because an object whose holder was not
    // constructed has no mutex to lock. The constructor needs the interpreter lock on entry and
    // holds it again on return, whichever way the mutex was obtained.
    explicit locked(py::handle object) {
        auto* instance = reinterpret_cast<py::detail::instance*>(object.ptr());
        auto holder = instance->get_value_and_holder(py::detail::get_type_info(typeid(guarded_engine<Pose>)), false);
        if (!holder || !holder.holder_constructed()) throw py::type_error("this engine was never initialised");
        auto* self = holder.template value_ptr<guarded_engine<Pose>>();
        // The uncontended case takes the mutex at once and keeps the interpreter lock, so short
        // calls such as property reads pay nothing for a release. Only when another thread has the
        // engine does the slow path below run.
        lock_ = std::unique_lock<std::mutex>(self->mutex, std::try_to_lock);
        if (!lock_) {
            // Blocking here with the interpreter lock held would deadlock: the sweep that owns the
            // mutex has to acquire the interpreter lock in its poll, and would wait for this
            // thread while this thread waits for it. The release ends with this block, so the
            // interpreter lock is back before any Python object is used.
            py::gil_scoped_release release;
            lock_.lock();
        }
        engine_ = &self->engine;
    }
    // The pointer is good only while this object lives. In an expression like L(self)->model().V
    // the temporary lasts to the end of the full expression, so the mutex is held until the value
    // has been read; code that needs the engine over several statements must name the object, as
    // in L e(self).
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
    // The view keeps the buffer request open for its own lifetime and copies nothing. The text in
    // what is used only to word the error and is not stored, so callers may pass a temporary
    // string.
    buffer_view(py::buffer const& buffer, char const* what) : info_(buffer.request()) {
        bool const integral_match = info_.itemsize == static_cast<py::ssize_t>(sizeof(T)) &&
                                    info_.format.size() == 1 && std::string("bBhHiIlLqQ").find(info_.format[0]) != std::string::npos &&
                                    (std::is_signed_v<T> == (std::islower(static_cast<unsigned char>(info_.format[0])) != 0));
        // With zero or one element the stride has no effect, so it is compared only for longer
        // buffers. A slice taking every second int32 has stride 8 against item size 4 and is
        // refused, since span() would read the skipped elements as well.
        if (!integral_match || info_.ndim != 1 || (info_.size > 1 && info_.strides[0] != info_.itemsize))
            throw py::type_error(std::string(what) + " must be a contiguous one-dimensional buffer of " +
                                 std::to_string(8 * sizeof(T)) + "-bit " + (std::is_signed_v<T> ? "" : "unsigned ") +
                                 "integers");
    }
    std::span<T const> span() const { return {static_cast<T const*>(info_.ptr), static_cast<std::size_t>(info_.size)}; }

private:
    py::buffer_info info_;
};

// Copies the raw memory of the vector, in the machine's own byte order and with no record of the
// element type: three int32 values become 12 bytes. The reader has to know the type, so changing a
// vector's element type in a caller changes what Python must decode. It creates a Python object
// and so needs the interpreter lock.
template <typename T>
py::bytearray to_bytes(std::vector<T> const& values) {
    return py::bytearray(reinterpret_cast<char const*>(values.data()), values.size() * sizeof(T));
}

// The match is exact and case-sensitive. Anything else raises ValueError, which check_options
// relies on when it calls this and drops the result.
navro::pose_kind parse_kind(std::string const& name) {
    if (name == "t") return navro::pose_kind::t;
    if (name == "txy") return navro::pose_kind::txy;
    if (name == "xy") return navro::pose_kind::xy;
    throw py::value_error("pose must be \"t\", \"txy\" or \"xy\", got \"" + name + "\"");
}

// A sweep with the interpreter lock released, polling for signals (Ctrl-C) meanwhile; a
// signal's exception is raised once the workers have stopped.
template <typename Sweep>
py::tuple run_sweep(Sweep&& sweep) {
    // The sweep calls this while the interpreter lock is released, so it has to be acquired before
    // any Python API call. A nonzero result means a signal handler raised, and the exception is
    // then pending on the thread that polled. Python runs its signal handlers only on the main
    // thread, so a sweep started from another thread does not see Ctrl-C here.
    std::function<bool()> const interrupted = [] {
        py::gil_scoped_acquire acquire;
        return PyErr_CheckSignals() != 0;
    };
    // Declared outside the block so that the result outlives it. The block's end takes the
    // interpreter lock back, which the throw and the tuple below both need.
    navro::sweep_result result;
    {
        py::gil_scoped_release release;
        result = sweep(interrupted);
    }
    // error_already_set picks up the exception left pending by PyErr_CheckSignals. Python keeps
    // pending exceptions per thread, so this depends on the sweep having polled from the thread
    // that called run_sweep.
    if (result.interrupted) throw py::error_already_set();
    return py::make_tuple(result.cells, result.words);
}

py::object from_bytes(py::bytes const& data);

template <typename Pose>
void register_engine(py::module_& m, char const* name) {
    using Engine = guarded_engine<Pose>;
    using L = locked<Pose>;

    py::class_<Engine>(m, name, "A topic model over poses of one size; build it with create() or from_bytes().")
        .def_property_readonly("V", [](py::handle self) { return L(self)->model().V; })
        .def_property_readonly("K", [](py::handle self) { return L(self)->model().K; })
        .def_property_readonly("alpha", [](py::handle self) { return L(self)->model().alpha; })
        .def_property_readonly("beta", [](py::handle self) { return L(self)->model().beta; })
        .def_property_readonly("gamma", [](py::handle self) { return L(self)->model().gamma; })
        .def_property(
            "g_sigma", [](py::handle self) { return L(self)->model().g_sigma; },
            [](py::handle self, double value) { L(self)->set_g_sigma(value); })
        .def_property_readonly("auto_topics", [](py::handle self) { return L(self)->options().auto_topics; })
        .def_property_readonly("seed",
                               [](py::handle self) -> std::optional<std::uint64_t> { return L(self)->options().seed; })
        .def_property_readonly("pose", [](py::handle self) { return std::string(navro::pose_kind_name(L(self)->kind())); })
        .def_property_readonly("active_K", [](py::handle self) { return L(self)->model().get_active_topics(); })
        .def_property_readonly("n_cells", [](py::handle self) { return L(self)->n_own_cells(); })
        .def_property_readonly("n_words", [](py::handle self) { return L(self)->n_words(); })
        .def_property_readonly("sweeps_done", [](py::handle self) { return L(self)->sweeps_done(); })
        .def(
            "add_many",
            [](py::handle self, py::buffer const& poses, py::buffer const& offsets, py::buffer const& words,
               std::optional<py::buffer> const& topics) {
                // The buffers are checked before the engine is locked, so a wrong element type
                // raises TypeError at once instead of after waiting for a running sweep. The named
                // views then keep the buffers open until add_many returns. With offsets 0, 2, 5
                // the first pose gets words 0 and 1 and the second words 2 to 4.
                buffer_view<std::int32_t> const pose_view(poses, "poses");
                buffer_view<std::int64_t> const offset_view(offsets, "offsets");
                buffer_view<std::int32_t> const word_view(words, "words");
                // An optional because buffer_view has no empty state. When topics is None the
                // engine receives a zero-length span, so that is how add_many sees absent topics.
                std::optional<buffer_view<std::int32_t>> topic_view;
                if (topics) topic_view.emplace(*topics, "topics");
                L e(self);
                e->add_many(pose_view.span(), offset_view.span(), word_view.span(),
                            topic_view ? topic_view->span() : std::span<std::int32_t const>{});
            },
            py::arg("poses"), py::arg("offsets"), py::arg("words"), py::arg("topics") = py::none(),
            "Take in cells: words[offsets[i]:offsets[i+1]] at poses[i]; topics optional, one per word.")
        .def(
            "refine",
            [](py::handle self, int threads) {
                // The engine is locked here, with the interpreter lock held, and only then does
                // run_sweep release the interpreter lock. The mutex stays held until the result
                // tuple is built or an exception leaves the lambda, so no other call through this
                // module reaches the engine between the sweep and its result.
                L e(self);
                return run_sweep([&](auto const& interrupted) { return e->refine(threads, interrupted); });
            },
            py::arg("threads"), "One sweep over every own cell; returns (cells, words) resampled.")
        .def(
            "refine_scheduled",
            [](py::handle self, std::optional<std::size_t> window, std::optional<std::uint64_t> budget, int threads) {
                // None from Python arrives as an empty optional for either field and is passed on
                // as such; this layer sets no default for window or budget.
                navro::sweep_schedule const schedule{window, budget};
                L e(self);
                return run_sweep([&](auto const& interrupted) { return e->refine(schedule, threads, interrupted); });
            },
            py::arg("window"), py::arg("budget"), py::arg("threads"),
            "One sweep over every cell of the latest `window` time steps, then older cells drawn at random "
            "until `budget` words in all; returns (cells, words) resampled.")
        .def(
            "refine_cells",
            [](py::handle self, py::buffer const& ids, int threads) {
                auto const chosen = buffer_view<std::uint32_t>(ids, "ids").span();
                // The sweep runs without the interpreter lock, when other Python threads may write
                // to the array the ids came from. It works from this copy, made beforehand, and
                // keeps the order and any repeats the caller gave.
                std::vector<unsigned> const list(chosen.begin(), chosen.end());
                L e(self);
                return run_sweep([&](auto const& interrupted) { return e->refine(list, threads, interrupted); });
            },
            py::arg("ids"), py::arg("threads"), "One sweep over the given cells in the given order.")
        .def(
            "labels",
            [](py::handle self, Pose const& pose) { return to_bytes(L(self)->model().get_topics_for_pose(pose)); },
            py::arg("pose"))
        .def(
            "ml_labels",
            [](py::handle self, Pose const& pose) { return to_bytes(L(self)->model().get_ml_topics_for_pose(pose, false)); },
            py::arg("pose"))
        .def(
            "ml_labels_many",
            [](py::handle self, py::buffer const& poses) {
                constexpr std::size_t D = navro::engine<Pose>::pose_size;
                auto const coordinates = buffer_view<std::int32_t>(poses, "poses").span();
                // One lock covers all the poses, so the labels describe a single state of the
                // model; calling ml_labels pose by pose would let a sweep run in between.
                L e(self);
                // Starts with 0 so that pose i ends where pose i + 1 begins and no special case is
                // needed for the first. Poses with 2, 0 and 3 labels give offsets 0, 2, 2, 5: one
                // entry more than there are poses, and an empty range for the second.
                std::vector<std::int64_t> offsets{0};
                std::vector<std::int32_t> labels;
                offsets.reserve(coordinates.size() / D + 1);
                for (std::size_t i = 0; i + D <= coordinates.size(); i += D) {
                    Pose pose;
                    std::copy_n(coordinates.begin() + static_cast<std::ptrdiff_t>(i), D, pose.begin());
                    auto const cell = e->model().get_ml_topics_for_pose(pose, false);
                    labels.insert(labels.end(), cell.begin(), cell.end());
                    offsets.push_back(static_cast<std::int64_t>(labels.size()));
                }
                return py::make_tuple(to_bytes(offsets), to_bytes(labels));
            },
            py::arg("poses"),
            "Maximum-likelihood labels of many poses (D coordinates each) in one call: (offsets, labels) as\n"
            "int64 and int32 bytes, the labels of pose i at labels[offsets[i]:offsets[i+1]].")
        .def("topic_word",
             [](py::handle self) {
                 L e(self);
                 auto const& model = e->model();
                 unsigned const V = model.V;
                 unsigned const K = model.K;
                 // K is widened before the multiplication, so the product is formed as std::size_t
                 // and not in 32-bit unsigned arithmetic, where a large K and V could wrap. The
                 // index expressions below do the same for the same reason.
                 std::vector<std::int32_t> counts(std::size_t{K} * V);
                 // Word w under topic k lands at k * V + w: with V = 5 and K = 2, word 3 of topic
                 // 1 is at 8. Relaxed loads are enough because the engine is locked, so no sweep
                 // started through this module is changing the counts.
                 for (unsigned w = 0; w < V; ++w)
                     for (unsigned k = 0; k < K; ++k)
                         counts[std::size_t{k} * V + w] = model.nZW(w, k).load(std::memory_order_relaxed);
                 return to_bytes(counts);
             },
             "Counts of every word in every topic, topic-major (K rows of V), as int32 bytes.")
        .def("topic_totals",
             [](py::handle self) {
                 L e(self);
                 auto const& model = e->model();
                 // One int64 per topic, unlike the int32 counts of topic_word(), so the two
                 // results have to be decoded with different element types.
                 std::vector<std::int64_t> totals(model.K);
                 for (unsigned k = 0; k < model.K; ++k) totals[k] = model.nZ[k].load();
                 return to_bytes(totals);
             })
        .def("cell_arrays",
             [](py::handle self) {
                 L e(self);
                 std::vector<std::int32_t> poses, words, labels;
                 std::vector<std::int64_t> offsets{0};
                 std::vector<std::uint8_t> ghosts;
                 // The offset is taken after the cell's words are appended, so it marks the cell's
                 // end. The one offsets array serves both words and labels, which relies on W and
                 // Z having equal length in each cell.
                 e->for_each_cell([&](Pose const& pose, navro::Cell const& cell) {
                     poses.insert(poses.end(), pose.begin(), pose.end());
                     words.insert(words.end(), cell.W.begin(), cell.W.end());
                     labels.insert(labels.end(), cell.Z.begin(), cell.Z.end());
                     offsets.push_back(static_cast<std::int64_t>(words.size()));
                     ghosts.push_back(cell.ghost);
                 });
                 return py::make_tuple(to_bytes(poses), to_bytes(offsets), to_bytes(words), to_bytes(labels),
                                       to_bytes(ghosts));
             },
             "(poses, offsets, words, labels, ghost flags) of every cell in creation order, as bytes of int32,\n"
             "int64, int32, int32 and uint8; poses hold D coordinates per cell.")
        .def("times",
             [](py::handle self) {
                 // One int64 for each key of poses_by_time, in the order that container iterates.
                 L e(self);
                 std::vector<std::int64_t> times;
                 for (auto const& entry : e->model().poses_by_time) times.push_back(entry.first);
                 return to_bytes(times);
             })
        .def("perplexity", [](py::handle self) { return L(self)->model().perplexity(true); })
        .def(
            "time_perplexity", [](py::handle self, int t) { return L(self)->model().time_perplexity(t, true); },
            py::arg("t"))
        .def(
            "cell_perplexity", [](py::handle self, Pose const& pose) { return L(self)->model().perplexity(pose, true); },
            py::arg("pose"))
        .def("to_bytes", [](py::handle self) { return py::bytes(L(self)->to_bytes()); })
        .def("__reduce__", [](py::handle self) {
            // Pickling stores a reference to from_bytes, found by its module path, and the
            // engine's own bytes. Unpickling therefore needs talvopy._engine importable under that
            // name, and the bytes, not the pickled class, decide which engine class comes back.
            return py::make_tuple(py::module_::import("talvopy._engine").attr("from_bytes"),
                                  py::make_tuple(py::bytes(L(self)->to_bytes())));
        });
}

// Moves the engine to the heap beside a fresh mutex and hands ownership to Python. The unique_ptr
// matches the default holder of the py::class_ made in register_engine, and the cast works only
// once that class is registered for this Pose.
template <typename Pose>
py::object wrap(navro::engine<Pose>&& e) {
    return py::cast(std::make_unique<guarded_engine<Pose>>(std::move(e)));
}

py::object from_bytes(py::bytes const& data) {
    // A view into the Python bytes object, not a copy. It stays good because the caller's
    // reference keeps that object alive for the whole call.
    std::string_view const bytes = data;
    // The kind is read from the data first because the two engines are different C++ types. There
    // are three kinds but two engine types: both txy and xy go to engine_txy.
    if (navro::engine_file_kind(bytes) == navro::pose_kind::t) return wrap(navro::engine_t::from_bytes(bytes));
    return wrap(navro::engine_txy::from_bytes(bytes));
}

// Shared by create and check_options, so both work from identically filled options. It only copies
// values; nothing is checked here.
navro::model_options make_options(unsigned V, unsigned K, double alpha, double beta, double gamma, double g_sigma,
                                   bool auto_topics, std::optional<std::uint64_t> seed) {
    navro::model_options options;
    options.V = V;
    options.K = K;
    options.alpha = alpha;
    options.beta = beta;
    options.gamma = gamma;
    options.g_sigma = g_sigma;
    options.auto_topics = auto_topics;
    options.seed = seed;
    return options;
}

py::object create(unsigned V, unsigned K, std::string const& pose, double alpha, double beta, double gamma,
                  double g_sigma, bool auto_topics, std::optional<std::uint64_t> seed) {
    navro::model_options const options = make_options(V, K, alpha, beta, gamma, g_sigma, auto_topics, seed);
    // An unknown pose name throws here, before an engine is constructed. As make_options checks
    // nothing, a call with both a bad pose and a bad number reports the pose first, the same order
    // as in check_options.
    navro::pose_kind const kind = parse_kind(pose);
    if (kind == navro::pose_kind::t) return wrap(navro::engine_t(options, kind));
    // The kind goes to the constructor as well, since engine_txy serves both txy and xy and the
    // type alone cannot tell them apart.
    return wrap(navro::engine_txy(options, kind));
}

// The model's settings checked as a new model would check them, without building one: the
// ranges are written once, in navro::model_options.
void check_options(unsigned V, unsigned K, std::string const& pose, double alpha, double beta, double gamma,
                   double g_sigma, bool auto_topics, std::optional<std::uint64_t> seed) {
    // Called for its ValueError alone; the kind it returns is not needed.
    parse_kind(pose);
    make_options(V, K, alpha, beta, gamma, g_sigma, auto_topics, seed).validate();
}

// ---- Sharing one topic model between engines (the shards of a sharded model) ----
// Count deltas (navro/count_delta.hpp) and ghost cells (navro/ghost_cells.hpp). A delta
// tracker is its own object, made by engine.count_delta(snapshot) and used with that engine,
// so the snapshot it keeps exists only while deltas are in use; it is not part of to_bytes().
// Deltas and snapshots are topic-major (K rows of V) int32, like topic_word().

template <typename Pose>
using delta_tracker = navro::count_delta<navro::engine_model<Pose>>;

// The trackers and the snapshot loop index by K * V without a bound of their own, so dense buffers
// are measured here first. With K = 20 and V = 1000 anything but 20000 counts is a ValueError.
inline void check_length(std::size_t got, std::size_t expected, char const* what) {
    if (got != expected)
        throw py::value_error(std::string(what) + " holds " + std::to_string(got) + " counts, K * V = " +
                              std::to_string(expected));
}

// Cuts a flat coordinate buffer into poses and returns them as an owning copy. With D = 3, six
// coordinates make two poses and seven raise ValueError; an empty buffer gives no poses.
template <typename Pose>
std::vector<Pose> poses_from(py::buffer const& buffer) {
    constexpr std::size_t D = navro::engine<Pose>::pose_size;
    auto const flat = buffer_view<std::int32_t>(buffer, "poses").span();
    if (flat.size() % D != 0)
        throw py::value_error("poses hold " + std::to_string(flat.size()) + " coordinates, not a multiple of " +
                              std::to_string(D));
    std::vector<Pose> out(flat.size() / D);
    for (std::size_t i = 0; i < out.size(); ++i) std::copy_n(flat.begin() + static_cast<std::ptrdiff_t>(i * D), D, out[i].begin());
    return out;
}

// The ids of the cells at the given poses; IndexError for a pose without a cell.
template <typename Model, typename Pose>
std::vector<unsigned> ids_of(Model const& model, std::vector<Pose> const& poses) {
    // Ids come back in the order of the poses, repeats included, so callers can match results to
    // their input by position. One pose without a cell fails the whole call, and the message gives
    // its position in the input, not its coordinates. The caller must hold the engine's lock.
    std::vector<unsigned> ids;
    ids.reserve(poses.size());
    for (std::size_t i = 0; i < poses.size(); ++i) {
        auto const id = model.lookup(poses[i]);
        // An id at or above cell_count is treated like a missing one, so each id returned lies
        // below the model's cell count.
        if (!id || *id >= model.cell_count)
            throw py::index_error("pose at position " + std::to_string(i) + " has no cell");
        ids.push_back(*id);
    }
    return ids;
}

// Word-major puts word w, topic k at w * K + k, topic-major at k * V + w. With V = 5 and K = 2,
// word 3 of topic 1 is at 7 in the first and 8 in the second, so both sides of an exchange have to
// use the same flag.
inline navro::delta_layout layout_of(bool word_major) {
    return word_major ? navro::delta_layout::word_major : navro::delta_layout::topic_major;
}

// A NumPy array of the first `size` values at `data`, which it owns from here on.
template <typename T>
py::array_t<T> owned_array(std::unique_ptr<T[]> data, std::size_t size) {
    // Read before release(), which leaves data null.
    T* const values = data.get();
    // The capsule becomes the owner and frees the memory with delete[], matching the new[] the
    // callers use. The memory must therefore come from new T[], not from malloc or a vector.
    py::capsule owner(data.release(), [](void* p) { delete[] static_cast<T*>(p); });
    // Passing the capsule as the array's base makes NumPy use the memory in place and keep the
    // capsule alive with it; without a base pybind11 would copy the values. The full allocation
    // stays until the array is gone, even when size is much smaller.
    return py::array_t<T>({static_cast<py::ssize_t>(size)}, {static_cast<py::ssize_t>(sizeof(T))}, values, owner);
}

// The two buffers of a sparse delta, checked to hold one change per index.
class sparse_buffers {
public:
    // The temporary strings last until each member is constructed, which is long enough because
    // buffer_view does not keep them. Different lengths are refused here since the view below
    // carries a single count for both arrays.
    sparse_buffers(py::buffer const& index, py::buffer const& change, std::string const& what)
        : index_(index, (what + " indices").c_str()), change_(change, (what + " changes").c_str()) {
        if (index_.span().size() != change_.span().size())
            throw py::value_error(what + " holds " + std::to_string(index_.span().size()) + " indices and " +
                                  std::to_string(change_.span().size()) + " changes");
    }
    // Borrows from the two buffers, so this object has to outlive the view. Used as a temporary
    // inside a call, as in sum.add(sparse_buffers(...).view()), it lives until that call has
    // returned.
    navro::sparse_delta_view view() const { return {index_.span().data(), change_.span().data(), index_.span().size()}; }

private:
    buffer_view<std::uint32_t> index_;
    buffer_view<std::int32_t> change_;
};

// Sums of sparse deltas, at the driver of a sharded model: no engine involved.
void register_sparse_sums(py::module_& m) {
    // Unlike the engines, this class is bound without a mutex. Its methods keep the interpreter
    // lock throughout, and that is what keeps calls from several Python threads apart; releasing
    // it in one of them would call for a lock.
    py::class_<navro::sparse_delta_sum>(m, "SparseDeltaSum",
                                        "The sum of sparse deltas (ascending uint32 indices, int32 changes).")
        .def(py::init<std::size_t>(), py::arg("counts"))
        .def_property_readonly("size", &navro::sparse_delta_sum::size)
        .def(
            "add",
            [](navro::sparse_delta_sum& sum, py::buffer const& index, py::buffer const& change) {
                sum.add(sparse_buffers(index, change, "delta").view());
            },
            py::arg("index"), py::arg("change"), "Add a sparse delta; refused whole on bad indices or int overflow.")
        .def(
            "take",
            [](navro::sparse_delta_sum& sum) {
                // bound() sizes both arrays before the sum is emptied, and take() reports how many
                // entries it really wrote. The arrays are allocated uninitialised, so only the
                // first written entries may be shown to Python, which is why that number and not
                // bound goes to owned_array.
                std::size_t const bound = sum.bound();
                std::unique_ptr<std::uint32_t[]> index(new std::uint32_t[bound]);
                std::unique_ptr<std::int32_t[]> change(new std::int32_t[bound]);
                std::size_t const written = sum.take(index.get(), change.get());
                return py::make_tuple(owned_array(std::move(index), written), owned_array(std::move(change), written));
            },
            "The sum as a sparse delta (uint32 array, int32 array); the sum is left empty.");
    m.def(
        "add_sparse_delta",
        [](py::buffer const& into, py::buffer const& index, py::buffer const& change) {
            // Asks for a writable buffer, because the sum is written straight into the caller's
            // memory. buffer_view cannot serve here: it requests read access and hands out const
            // elements.
            py::buffer_info const info = into.request(true);
            // A 4-byte signed integer is reported as i or, where C long has 32 bits, as l. The
            // item size rules out the 8-byte l of other platforms, and unsigned formats are
            // refused.
            bool const int32 = info.itemsize == 4 && (info.format == "i" || info.format == "l");
            if (!int32 || info.ndim != 1 || (info.size > 1 && info.strides[0] != info.itemsize) || info.readonly)
                throw py::type_error("into must be a writable contiguous one-dimensional buffer of 32-bit integers");
            navro::add_sparse_delta(static_cast<int*>(info.ptr), static_cast<std::size_t>(info.size),
                                    sparse_buffers(index, change, "delta").view());
        },
        py::arg("into"), py::arg("index"), py::arg("change"),
        "Add a sparse delta to the int32 array into, in place; refused whole on bad indices or int overflow.");
}

// Returns an owning copy as unsigned, the type the cell functions take, so the caller's array is
// not read again afterwards.
inline std::vector<unsigned> ids_from(py::buffer const& buffer) {
    auto const view = buffer_view<std::uint32_t>(buffer, "ids").span();
    return std::vector<unsigned>(view.begin(), view.end());
}

template <typename Pose>
void register_sharing(py::module_& m, char const* engine_name, char const* tracker_name) {
    using Engine = guarded_engine<Pose>;
    using L = locked<Pose>;
    using Tracker = delta_tracker<Pose>;

    py::class_<Tracker>(m, tracker_name, "The word-topic counts of one engine as last exchanged; see Engine.count_delta.")
        .def(
            "take",
            [](Tracker& tracker, py::handle engine, bool word_major) {
                // Written straight into the bytes handed back: a delta can be megabytes.
                auto out = py::reinterpret_steal<py::bytearray>(
                    PyByteArray_FromStringAndSize(nullptr, static_cast<py::ssize_t>(tracker.size() * sizeof(std::int32_t))));
                // A failed allocation returns null with the Python error already set, so it is
                // only passed on. On success the contents start out uninitialised, and take()
                // below has to fill all tracker.size() counts.
                if (!out) throw py::error_already_set();
                // Locked only after the output is allocated, so an allocation failure leaves the
                // engine and the tracker as they were. The lock keeps a sweep from moving counts
                // while the tracker compares and records them.
                L e(engine);
                tracker.take(e->model(), reinterpret_cast<int*>(PyByteArray_AsString(out.ptr())), layout_of(word_major));
                return out;
            },
            py::arg("engine"), py::arg("word_major") = false,
            "The change of the engine's counts since the last take or apply (int32 bytes, K rows of V, or V rows\n"
            "of K with word_major).")
        .def(
            "apply",
            [](Tracker& tracker, py::handle engine, py::buffer const& delta, std::optional<py::buffer> const& less,
               bool word_major) {
                buffer_view<std::int32_t> const view(delta, "delta");
                // The tracker receives bare pointers without a length, so both buffers must be
                // measured before the call. This also happens before the lock is taken, and bad
                // input does not wait for a sweep.
                check_length(view.span().size(), tracker.size(), "delta");
                std::optional<buffer_view<std::int32_t>> less_view;
                if (less) {
                    less_view.emplace(*less, "less");
                    check_length(less_view->span().size(), tracker.size(), "less");
                }
                L e(engine);
                // A null less means nothing is subtracted. With delta 5 and less 2 for some count,
                // that count rises by 3. Both arrays are read in the same layout, since there is
                // one word_major flag for the two.
                tracker.apply(e->model(), view.span().data(), less_view ? less_view->span().data() : nullptr,
                              layout_of(word_major));
            },
            py::arg("engine"), py::arg("delta"), py::arg("less") = py::none(), py::arg("word_major") = false,
            "Add others' changes (delta, or delta - less) to the engine's counts; refused whole if any count\n"
            "would leave [0, 2**31).")
        .def(
            "take_sparse",
            [](Tracker& tracker, py::handle engine) {
                // Room for every count, never touched beyond what is written: a sweep moves few.
                std::unique_ptr<std::uint32_t[]> index(new std::uint32_t[tracker.size()]);
                std::unique_ptr<std::int32_t[]> change(new std::int32_t[tracker.size()]);
                std::size_t moved = 0;
                {
                    // The block limits the lock to the counting itself: wrapping the arrays for
                    // Python needs no engine, so other threads may have it by then.
                    L e(engine);
                    moved = tracker.take_sparse(e->model(), index.get(), change.get());
                }
                return py::make_tuple(owned_array(std::move(index), moved), owned_array(std::move(change), moved));
            },
            py::arg("engine"),
            "The counts that moved since the last take or apply: (word-major indices, ascending, uint32 array;\n"
            "their changes, int32 array).")
        .def(
            "apply_sparse",
            [](Tracker& tracker, py::handle engine, py::buffer const& index, py::buffer const& change,
               std::optional<py::buffer> const& less_index, std::optional<py::buffer> const& less_change) {
                sparse_buffers const delta(index, change, "delta");
                std::optional<sparse_buffers> less;
                // Indices without changes, or the reverse, cannot form a delta, so one alone is a
                // ValueError; leaving out both means there is nothing to subtract.
                if (less_index.has_value() != less_change.has_value())
                    throw py::value_error("less needs both its indices and its changes");
                if (less_index) less.emplace(*less_index, *less_change, "less");
                L e(engine);
                // A default-constructed view stands for an absent less. The delta and less objects
                // are named locals, so the arrays behind their views stay open until the call
                // returns.
                tracker.apply_sparse(e->model(), delta.view(), less ? less->view() : navro::sparse_delta_view{});
            },
            py::arg("engine"), py::arg("index"), py::arg("change"), py::arg("less_index") = py::none(),
            py::arg("less_change") = py::none(),
            "As apply, with sparse deltas (ascending word-major uint32 indices and int32 changes).")
        .def("snapshot", [](Tracker const& tracker) {
            unsigned const V = tracker.V();
            unsigned const K = tracker.K();
            // The tracker keeps its counts word-major, while Python sees snapshots topic-major, so
            // the loops transpose. With V = 5 and K = 2, entry 7 (word 3, topic 1) moves to entry
            // 8. This is the inverse of the loop in count_delta, and a snapshot taken here can be
            // given back there unchanged.
            std::vector<int> const& word_major = tracker.snapshot();
            std::vector<std::int32_t> out(word_major.size());
            for (unsigned w = 0; w < V; ++w)
                for (unsigned k = 0; k < K; ++k) out[std::size_t{k} * V + w] = word_major[std::size_t{w} * K + k];
            return to_bytes(out);
        }, "The counts as last exchanged (int32 bytes).");

    // Adds methods to the class register_engine already put in the module, so it has to run after
    // that. reinterpret_borrow does not check the type: engine_name must name the class registered
    // for this same Pose.
    auto engine_class = py::reinterpret_borrow<py::class_<Engine>>(m.attr(engine_name));
    engine_class.def(
        "count_delta",
        [](py::handle self, py::buffer const& snapshot) {
            auto const view = buffer_view<std::int32_t>(snapshot, "snapshot").span();
            L e(self);
            auto const& model = e->model();
            // Has to come before the loops, which index view up to K * V - 1. V and K are read
            // from the locked model, which is why this check, unlike those on the element type,
            // follows the lock.
            check_length(view.size(), std::size_t{model.V} * model.K, "snapshot");
            std::vector<int> word_major(view.size());
            for (unsigned k = 0; k < model.K; ++k)
                for (unsigned w = 0; w < model.V; ++w)
                    word_major[std::size_t{w} * model.K + k] = view[std::size_t{k} * model.V + w];
            // The transposed copy is moved into the tracker, so the caller's array is no longer
            // needed. Every call makes a separate tracker with its own idea of what was last
            // exchanged.
            return Tracker(model, std::move(word_major));
        },
        py::arg("snapshot"), "A delta tracker for this engine whose counts were last exchanged as snapshot.");

    engine_class.def(
        "set_ghosts",
        [](py::handle self, py::buffer const& poses, py::buffer const& offsets, py::buffer const& words,
           py::buffer const& labels) {
            // The poses are copied and the element types checked before the engine is locked. All
            // arrays then go on with their lengths; whether the offsets fit the words and labels
            // is not compared in this lambda.
            std::vector<Pose> const at = poses_from<Pose>(poses);
            auto const offset_view = buffer_view<std::int64_t>(offsets, "offsets").span();
            auto const word_view = buffer_view<std::int32_t>(words, "words").span();
            auto const label_view = buffer_view<std::int32_t>(labels, "labels").span();
            L e(self);
            navro::set_ghost_cells(e->model(), at.data(), at.size(), offset_view.data(), offset_view.size(),
                                   word_view.data(), word_view.size(), label_view.data(), label_view.size());
        },
        py::arg("poses"), py::arg("offsets"), py::arg("words"), py::arg("labels"),
        "Make the cells at poses ghosts holding the given words and labels (new or replacing).");

    engine_class.def(
        "refresh_ghosts",
        [](py::handle self, py::buffer const& poses, py::buffer const& offsets, py::buffer const& labels) {
            // Same input as set_ghosts but without words: offsets here divide the labels alone
            // among the poses.
            std::vector<Pose> const at = poses_from<Pose>(poses);
            auto const offset_view = buffer_view<std::int64_t>(offsets, "offsets").span();
            auto const label_view = buffer_view<std::int32_t>(labels, "labels").span();
            L e(self);
            navro::refresh_ghost_labels(e->model(), at.data(), at.size(), offset_view.data(), offset_view.size(),
                                        label_view.data(), label_view.size());
        },
        py::arg("poses"), py::arg("offsets"), py::arg("labels"),
        "Replace the labels of existing ghosts at poses; their words stay.");

    engine_class.def(
        "export_cells",
        [](py::handle self, py::buffer const& poses) {
            std::vector<Pose> const at = poses_from<Pose>(poses);
            L e(self);
            // The lookup and the export happen under one lock, so the ids refer to the same cells
            // in both. A pose without a cell raises IndexError before anything is exported, and
            // the lock is released as the exception leaves.
            navro::flat_cells const flat = navro::export_cells(e->model(), ids_of(e->model(), at));
            return py::make_tuple(to_bytes(flat.offsets), to_bytes(flat.words), to_bytes(flat.labels));
        },
        py::arg("poses"), "(offsets, words, labels) of the cells at poses, in that order, as int64/int32 bytes.");

    engine_class.def(
        "cell_ids",
        [](py::handle self, py::buffer const& poses) {
            std::vector<Pose> const at = poses_from<Pose>(poses);
            L e(self);
            std::vector<unsigned> const ids = ids_of(e->model(), at);
            // Copied into std::uint32_t so the byte width does not hang on the platform's
            // unsigned. The result is what export_topic_counts and refresh_ghost_counts accept,
            // which spares repeated exchanges the lookup by pose. Ids come from this engine's own
            // model, so they must be used with the same engine.
            return to_bytes(std::vector<std::uint32_t>(ids.begin(), ids.end()));
        },
        py::arg("poses"), "The ids of the cells at poses, as uint32 bytes; ids stay with their cells.");

    engine_class.def(
        "export_topic_counts",
        [](py::handle self, py::buffer const& ids) {
            std::vector<unsigned> const at = ids_from(ids);
            L e(self);
            // The result follows the order of the ids: with K = 4 and three ids it holds 12
            // counts, those of the second cell at positions 4 to 7.
            return to_bytes(navro::export_topic_counts(e->model(), at));
        },
        py::arg("ids"), "The topic counts of the cells with these ids, K per cell, as int32 bytes.");

    engine_class.def(
        "refresh_ghost_counts",
        [](py::handle self, py::buffer const& ids, py::buffer const& counts) {
            // The counts use the layout export_topic_counts produces, K in a row per id, so one
            // engine's export can feed another's ghosts. The ids have to be the receiving
            // engine's, listed in the order the exporting side used for its cells.
            std::vector<unsigned> const at = ids_from(ids);
            auto const count_view = buffer_view<std::int32_t>(counts, "counts").span();
            L e(self);
            navro::refresh_ghost_counts(e->model(), at, count_view.data(), count_view.size());
        },
        py::arg("ids"), py::arg("counts"),
        "Set the topic counts (K per ghost) of the ghosts with these ids; their labels follow, sorted by topic.");

    engine_class.def(
        "own_log_likelihood",
        [](py::handle self) {
            L e(self);
            // Returned as a sum and its word count, not as a ratio, so results of several engines
            // can be added up before dividing. Ghosts are left out so that a cell held by one
            // engine and mirrored in another is not counted twice.
            auto const [log_likelihood, n_words] = navro::owned_log_likelihood(e->model(), true);
            return py::make_tuple(log_likelihood, n_words);
        },
        "(log-likelihood, words) of the engine's own cells, rescored; ghosts left out.");
}
// ---- end of sharing ----

}  // namespace

PYBIND11_MODULE(_engine, m) {
    talvopy::guard_instance_creation();
    m.doc() = "The compiled engine behind talvopy.Model; use talvopy.Model instead of this module.";
    // One class per pose size: Engine_t for t, Engine_txy for both txy and xy. create and
    // from_bytes can return an engine only because these registrations exist.
    register_engine<navro::pose_t>(m, "Engine_t");
    register_engine<navro::pose_txy>(m, "Engine_txy");
    m.def("create", &create, py::arg("V"), py::arg("K"), py::arg("pose"), py::arg("alpha"), py::arg("beta"),
          py::arg("gamma"), py::arg("g_sigma"), py::arg("auto_topics"), py::arg("seed"),
          "A new engine; the parameters are checked before anything is allocated.");
    m.def("check_options", &check_options, py::arg("V"), py::arg("K"), py::arg("pose"), py::arg("alpha"),
          py::arg("beta"), py::arg("gamma"), py::arg("g_sigma"), py::arg("auto_topics"), py::arg("seed"),
          "Checks a model's settings as create() would (ValueError for the first that is out of range).");
    m.attr("MIN_K") = navro::MIN_K;
    m.attr("MAX_K") = navro::MAX_K;
    m.def("from_bytes", &from_bytes, py::arg("data"), "An engine rebuilt from to_bytes() output.");
    // Has to follow the register_engine calls above, since it looks the classes up in the module
    // by these names. The pose type and the name in each call must stay paired as they are there.
    register_sharing<navro::pose_t>(m, "Engine_t", "CountDelta_t");
    register_sharing<navro::pose_txy>(m, "Engine_txy", "CountDelta_txy");
    register_sparse_sums(m);
}
