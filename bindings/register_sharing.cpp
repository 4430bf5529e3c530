// Sharing one topic model between engines, the shards of a sharded model: count deltas
// (navro/count_delta.hpp), ghost cells (navro/ghost_cells.hpp) and the sums of sparse deltas
// that the driver adds up without an engine.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <navro/count_delta.hpp>
#include <navro/engine.hpp>
#include <navro/ghost_cells.hpp>

#include "engine_support.hpp"

namespace py = pybind11;
using namespace talvopy::engine_support;

namespace {

// A delta
// tracker is its own object, made by engine.count_delta(snapshot) and used with that engine,
// so the snapshot it keeps exists only while deltas are in use; it is not part of to_bytes().
// Deltas and snapshots are topic-major (K rows of V) int32, like topic_word().

template <typename Pose>
using delta_tracker = navro::count_delta<navro::engine_model<Pose>>;

// tracker.apply() receives bare pointers without a length, and the loops in count_delta() index by
// K and V, so a shorter buffer would be read past its end. The match must be exact.
inline void check_length(std::size_t got, std::size_t expected, char const* what) {
    if (got != expected)
        throw py::value_error(std::string(what) + " holds " + std::to_string(got) + " counts, K * V = " +
                              std::to_string(expected));
}

// Splits a flat int32 buffer into poses of D coordinates. With D = 3, 6 values give 2 poses and 7
// are refused; an empty buffer gives no poses. The result is a copy, so it stays unchanged while a
// caller then waits for the engine's lock, during which other Python threads may run.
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
    // The caller must hold the engine's lock, and keep it for as long as it relies on the ids
    // describing the model it looked at.
    std::vector<unsigned> ids;
    ids.reserve(poses.size());
    for (std::size_t i = 0; i < poses.size(); ++i) {
        auto const id = model.lookup(poses[i]);
        // An id counts as found only when it lies below cell_count; a lookup that yields a larger
        // one is treated like no cell at all.
        if (!id || *id >= model.cell_count)
            throw py::index_error("pose at position " + std::to_string(i) + " has no cell");
        // One id per pose, in the order given and with duplicates kept, so callers can match ids
        // to poses by position.
        ids.push_back(*id);
    }
    return ids;
}

// The two layouts put the same count in different places. With V = 4 and K = 2, word 1 in topic 1
// is at 1 * 4 + 1 = 5 topic-major and at 1 * 2 + 1 = 3 word-major.
inline navro::delta_layout layout_of(bool word_major) {
    return word_major ? navro::delta_layout::word_major : navro::delta_layout::topic_major;
}

// A NumPy array of the first `size` values at `data`, which it owns from here on.
template <typename T>
py::array_t<T> owned_array(std::unique_ptr<T[]> data, std::size_t size) {
    // The pointer is saved first because release() on the next line empties data.
    T* const values = data.get();
    // From here the capsule owns the memory and frees it with delete[], matching the new T[] of
    // the callers. It goes when the last array referring to it goes, including slices taken in
    // Python.
    py::capsule owner(data.release(), [](void* p) { delete[] static_cast<T*>(p); });
    // Passing owner as the base makes the array refer to the memory; without a base pybind11 would
    // copy it. The array shows `size` values even if more were allocated, and the unused rest is
    // freed along with them.
    return py::array_t<T>({static_cast<py::ssize_t>(size)}, {static_cast<py::ssize_t>(sizeof(T))}, values, owner);
}

// The two buffers of a sparse delta, checked to hold one change per index.
class sparse_buffers {
public:
    // Checks element types and equal lengths. The order and range of the indices are not looked at
    // here, since the number of counts is not known at this point; the functions that receive the
    // view deal with them. `what` goes into the messages, so "delta" yields "delta indices must be
    // ...".
    sparse_buffers(py::buffer const& index, py::buffer const& change, std::string const& what)
        : index_(index, (what + " indices").c_str()), change_(change, (what + " changes").c_str()) {
        if (index_.span().size() != change_.span().size())
            throw py::value_error(what + " holds " + std::to_string(index_.span().size()) + " indices and " +
                                  std::to_string(change_.span().size()) + " changes");
    }
    // Bare pointers into the two buffers, valid only while this object lives. A temporary is
    // enough when the view is used within the same full expression.
    navro::sparse_delta_view view() const { return {index_.span().data(), change_.span().data(), index_.span().size()}; }

private:
    // These hold the Python buffers exported, so a bytearray behind one cannot be resized while
    // the object exists.
    buffer_view<std::uint32_t> index_;
    buffer_view<std::int32_t> change_;
};

// Sums of sparse deltas, at the driver of a sharded model: no engine involved.
void register_sparse_sums(py::module_& m) {
    // Unlike an engine, a sum has no mutex. Its bindings do not release the interpreter lock, and
    // that is what makes calls from several Python threads run one after another; releasing it in
    // add or take would need a lock here.
    py::class_<navro::sparse_delta_sum>(m, "SparseDeltaSum",
                                        "The sum of sparse deltas (ascending uint32 indices, int32 changes).")
        .def(py::init<std::size_t>(), py::arg("counts"))
        .def_property_readonly("size", &navro::sparse_delta_sum::size)
        .def(
            "add",
            [](navro::sparse_delta_sum& sum, py::buffer const& index, py::buffer const& change) {
                // The temporary sparse_buffers lives until the end of this statement, so the view
                // stays valid for the whole of add().
                sum.add(sparse_buffers(index, change, "delta").view());
            },
            py::arg("index"), py::arg("change"), "Add a sparse delta; refused whole on bad indices or int overflow.")
        .def(
            "take",
            [](navro::sparse_delta_sum& sum) {
                // The size is asked for before take(), which empties the sum. Both arrays need
                // room for bound() entries, as take() gets no capacity to check against.
                std::size_t const bound = sum.bound();
                // Plain new leaves the elements uninitialised, where make_unique would zero them
                // all first. Allocating ahead of take() also means that running out of memory here
                // leaves the sum as it was.
                std::unique_ptr<std::uint32_t[]> index(new std::uint32_t[bound]);
                std::unique_ptr<std::int32_t[]> change(new std::int32_t[bound]);
                std::size_t const written = sum.take(index.get(), change.get());
                return py::make_tuple(owned_array(std::move(index), written), owned_array(std::move(change), written));
            },
            "The sum as a sparse delta (uint32 array, int32 array); the sum is left empty.");
    m.def(
        "add_sparse_delta",
        [](py::buffer const& into, py::buffer const& index, py::buffer const& change) {
            // Asks for a writable buffer, so an object that exports just read-only memory fails
            // here with its own error. info is a named local and keeps the buffer exported while
            // the counts are changed.
            py::buffer_info const info = into.request(true);
            // "l" is accepted beside "i" because C long has 32 bits on Windows, where NumPy may
            // report int32 that way. Where long has 64 bits, the itemsize test rules it out.
            bool const int32 = info.itemsize == 4 && (info.format == "i" || info.format == "l");
            if (!int32 || info.ndim != 1 || (info.size > 1 && info.strides[0] != info.itemsize) || info.readonly)
                throw py::type_error("into must be a writable contiguous one-dimensional buffer of 32-bit integers");
            // sparse_buffers is built as an argument, so a wrong type or unequal lengths are
            // refused before a count is touched.
            navro::add_sparse_delta(static_cast<int*>(info.ptr), static_cast<std::size_t>(info.size),
                                    sparse_buffers(index, change, "delta").view());
        },
        py::arg("into"), py::arg("index"), py::arg("change"),
        "Add a sparse delta to the int32 array into, in place; refused whole on bad indices or int overflow.");
}

// Copies the ids, so they stay fixed while the caller waits for the engine. Whether an id names an
// existing cell is not checked here, because that takes the locked model.
inline std::vector<unsigned> ids_from(py::buffer const& buffer) {
    auto const view = buffer_view<std::uint32_t>(buffer, "ids").span();
    return std::vector<unsigned>(view.begin(), view.end());
}

// Adds the tracker class for one pose size and the sharing methods of its engine class. A tracker
// has no lock of its own: the four methods that exchange counts use it under the lock of the
// engine passed in, so the same engine must be given each time for that lock to protect it.
template <typename Pose>
void register_sharing_for(py::module_& m, char const* engine_name, char const* tracker_name) {
    using Engine = guarded_engine<Pose>;
    using L = locked<Pose>;
    using Tracker = delta_tracker<Pose>;

    // No constructor is bound; trackers come from the engine's count_delta(), which supplies the
    // snapshot they start from.
    py::class_<Tracker>(m, tracker_name, "The word-topic counts of one engine as last exchanged; see Engine.count_delta.")
        .def(
            "take",
            [](Tracker& tracker, py::handle engine, bool word_major) {
                // Written straight into the bytes handed back: a delta can be megabytes.
                auto out = py::reinterpret_steal<py::bytearray>(
                    PyByteArray_FromStringAndSize(nullptr, static_cast<py::ssize_t>(tracker.size() * sizeof(std::int32_t))));
                // A failed allocation has already set MemoryError, which is passed on. It happens
                // before take() moves the tracker's snapshot forward, so no change is lost with
                // it.
                if (!out) throw py::error_already_set();
                L e(engine);
                // The bytearray's contents are uninitialised up to here, so take() has to write
                // all tracker.size() counts, including the zeros.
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
                // Both buffers are checked for type and length before the engine is locked, so a
                // malformed call fails without waiting for a sweep and changes nothing.
                buffer_view<std::int32_t> const view(delta, "delta");
                check_length(view.span().size(), tracker.size(), "delta");
                std::optional<buffer_view<std::int32_t>> less_view;
                if (less) {
                    less_view.emplace(*less, "less");
                    check_length(less_view->span().size(), tracker.size(), "less");
                }
                L e(engine);
                // A null pointer stands for no less. With it, a delta of 5 and a less of 2 raise
                // that count by 3; without it, by 5.
                tracker.apply(e->model(), view.span().data(), less_view ? less_view->span().data() : nullptr,
                              layout_of(word_major));
                e->share_counts();  // only once applied: a refused delta changes nothing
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
                // Declared outside the block so that the count survives it: the engine is unlocked
                // as soon as the changes are copied, and the NumPy arrays are built afterwards
                // without holding up other callers.
                std::size_t moved = 0;
                {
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
                // An index buffer without its changes, or the reverse, is refused and not taken as
                // absent, since that would apply the whole delta without the subtraction the
                // caller asked for.
                if (less_index.has_value() != less_change.has_value())
                    throw py::value_error("less needs both its indices and its changes");
                if (less_index) less.emplace(*less_index, *less_change, "less");
                L e(engine);
                // Without less, an empty view is passed, the sparse counterpart of the null
                // pointer in apply. The named locals keep the buffers behind both views alive
                // through the call.
                tracker.apply_sparse(e->model(), delta.view(), less ? less->view() : navro::sparse_delta_view{});
                e->share_counts();  // only once applied: a refused delta changes nothing
            },
            py::arg("engine"), py::arg("index"), py::arg("change"), py::arg("less_index") = py::none(),
            py::arg("less_change") = py::none(),
            "As apply, with sparse deltas (ascending word-major uint32 indices and int32 changes).")
        .def("snapshot", [](Tracker const& tracker) {
            unsigned const V = tracker.V();
            unsigned const K = tracker.K();
            // The tracker keeps its counts word-major, V rows of K, while this method returns K
            // rows of V, so the loops transpose. With V = 3 and K = 2, word 1 in topic 0 moves
            // from 1 * 2 + 0 = 2 to 0 * 3 + 1 = 1.
            std::vector<int> const& word_major = tracker.snapshot();
            std::vector<std::int32_t> out(word_major.size());
            for (unsigned w = 0; w < V; ++w)
                for (unsigned k = 0; k < K; ++k) out[std::size_t{k} * V + w] = word_major[std::size_t{w} * K + k];
            return to_bytes(out);
        }, "The counts as last exchanged (int32 bytes).");

    // Fetches the class that register_engine() made, because binding the same C++ type a second
    // time would be refused. The cast does not check what it gets, so engine_name must name the
    // class for this very Pose.
    auto engine_class = py::reinterpret_borrow<py::class_<Engine>>(m.attr(engine_name));
    engine_class.def(
        "count_delta",
        [](py::handle self, py::buffer const& snapshot) {
            auto const view = buffer_view<std::int32_t>(snapshot, "snapshot").span();
            L e(self);
            auto const& model = e->model();
            // Needs K and V of the model, hence after the lock. V is widened first so that the
            // product cannot wrap in 32 bits and let a wrong length pass.
            check_length(view.size(), std::size_t{model.V} * model.K, "snapshot");
            // The reverse of the transposition in snapshot(): with V = 3 and K = 2, position 1 of
            // the input, word 1 in topic 0, goes to position 2.
            std::vector<int> word_major(view.size());
            for (unsigned k = 0; k < model.K; ++k)
                for (unsigned w = 0; w < model.V; ++w)
                    word_major[std::size_t{w} * model.K + k] = view[std::size_t{k} * model.V + w];
            // The tracker starts from the caller's snapshot, not from the engine's present counts,
            // so what the engine has changed since that snapshot appears in the first take.
            return Tracker(model, std::move(word_major));
        },
        py::arg("snapshot"), "A delta tracker for this engine whose counts were last exchanged as snapshot.");

    engine_class.def(
        "set_ghosts",
        [](py::handle self, py::buffer const& poses, py::buffer const& offsets, py::buffer const& words,
           py::buffer const& labels) {
            std::vector<Pose> const at = poses_from<Pose>(poses);
            auto const offset_view = buffer_view<std::int64_t>(offsets, "offsets").span();
            auto const word_view = buffer_view<std::int32_t>(words, "words").span();
            auto const label_view = buffer_view<std::int32_t>(labels, "labels").span();
            L e(self);
            // Each array goes with its length, because so far just types and shapes have been
            // checked; how poses, offsets, words and labels fit together is not compared in this
            // method.
            navro::set_ghost_cells(e->model(), at.data(), at.size(), offset_view.data(), offset_view.size(),
                                   word_view.data(), word_view.size(), label_view.data(), label_view.size());
        },
        py::arg("poses"), py::arg("offsets"), py::arg("words"), py::arg("labels"),
        "Make the cells at poses ghosts holding the given words and labels (new or replacing).");

    engine_class.def(
        "refresh_ghosts",
        [](py::handle self, py::buffer const& poses, py::buffer const& offsets, py::buffer const& labels) {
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
            // Looking up the ids and exporting happen under one lock, so the cells exported are
            // the ones found. A pose without a cell raises IndexError before anything is exported.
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
            // Converted to uint32 explicitly, the element type ids_from() demands when the ids
            // come back. An id belongs to the engine that gave it; the same pose can have another
            // id in another engine.
            return to_bytes(std::vector<std::uint32_t>(ids.begin(), ids.end()));
        },
        py::arg("poses"), "The ids of the cells at poses, as uint32 bytes; ids stay with their cells.");

    engine_class.def(
        "export_topic_counts",
        [](py::handle self, py::buffer const& ids) {
            std::vector<unsigned> const at = ids_from(ids);
            L e(self);
            // The counts of the i-th id start at i * K, so with K = 4 two ids give 8 values.
            return to_bytes(navro::export_topic_counts(e->model(), at));
        },
        py::arg("ids"), "The topic counts of the cells with these ids, K per cell, as int32 bytes.");

    engine_class.def(
        "refresh_ghost_counts",
        [](py::handle self, py::buffer const& ids, py::buffer const& counts) {
            std::vector<unsigned> const at = ids_from(ids);
            auto const count_view = buffer_view<std::int32_t>(counts, "counts").span();
            L e(self);
            // Takes the layout export_topic_counts() produces, K counts per id in the order of the
            // ids. The ids must be the receiving engine's own, listed in the order in which the
            // counts were exported.
            navro::refresh_ghost_counts(e->model(), at, count_view.data(), count_view.size());
        },
        py::arg("ids"), py::arg("counts"),
        "Set the topic counts (K per ghost) of the ghosts with these ids; their labels follow, sorted by topic.");

    engine_class.def(
        "own_log_likelihood",
        [](py::handle self) {
            L e(self);
            // The sum and the word count are returned apart, not as a ratio, so results of several
            // engines can simply be added. Leaving ghosts out keeps a cell that another shard owns
            // from being counted twice.
            auto const [log_likelihood, n_words] = navro::owned_log_likelihood(e->model(), true);
            return py::make_tuple(log_likelihood, n_words);
        },
        "(log-likelihood, words) of the engine's own cells, rescored; ghosts left out.");
}

}  // namespace

// Runs after register_engines(), since both calls below look up an engine class in the module and
// fail if it is absent. The class name and the pose type of a call must belong together.
void talvopy::register_sharing(py::module_& m) {
    register_sharing_for<navro::pose_t>(m, "Engine_t", "CountDelta_t");
    register_sharing_for<navro::pose_txy>(m, "Engine_txy", "CountDelta_txy");
    register_sparse_sums(m);
}
