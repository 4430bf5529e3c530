// The engine classes of talvopy._engine, one per pose size over navro::engine, and the module
// functions that make an engine: create(), check_options() and from_bytes(). Refinement runs
// with the interpreter lock released; each engine guards itself with a mutex, so a call from
// another Python thread waits for a running sweep instead of racing it, and Ctrl-C stops a
// sweep within a poll interval with every count consistent.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <navro/engine.hpp>
#include <navro/limits.hpp>

#include "engine_support.hpp"

namespace py = pybind11;
using namespace talvopy::engine_support;

namespace {

// Matches the name exactly, case included, so "T" or an empty string ends in the ValueError.
// create() uses the result to choose the engine class, while check_options() calls this just for
// the exception.
navro::pose_kind parse_kind(std::string const& name) {
    if (name == "t") return navro::pose_kind::t;
    if (name == "txy") return navro::pose_kind::txy;
    if (name == "xy") return navro::pose_kind::xy;
    throw py::value_error("pose must be \"t\", \"txy\" or \"xy\", got \"" + name + "\"");
}

py::object from_bytes(py::bytes const& data);

// Instantiated once per pose size. Methods take self as a plain handle because L must check that
// the engine was constructed and lock it before the model is touched. In the one-line properties L
// is a temporary that lives to the end of the return statement; the lambdas return by value, so
// the result is copied out before the lock is released. A lambda that returned a reference into
// the model would hand out data no lock protects.
template <typename Pose>
void register_engine(py::module_& m, char const* name) {
    using Engine = guarded_engine<Pose>;
    using L = locked<Pose>;

    // No py::init is bound, so calling the class from Python raises TypeError; instances come from
    // wrap(). register_sharing() later looks the class up under this same name to add more
    // methods.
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
                // The views are made before the engine is locked, so a wrong element type is
                // refused without waiting for a running sweep. They are named locals and hold the
                // exported buffers until the call returns, also while L waits with the interpreter
                // lock released.
                buffer_view<std::int32_t> const pose_view(poses, "poses");
                buffer_view<std::int64_t> const offset_view(offsets, "offsets");
                buffer_view<std::int32_t> const word_view(words, "words");
                // Optional because a buffer_view cannot exist without a buffer; it stays empty
                // when topics is None.
                std::optional<buffer_view<std::int32_t>> topic_view;
                if (topics) topic_view.emplace(*topics, "topics");
                L e(self);
                // None becomes an empty span, so add_many sees the same thing for no topics as for
                // a topics array of length zero.
                e->add_many(pose_view.span(), offset_view.span(), word_view.span(),
                            topic_view ? topic_view->span() : std::span<std::int32_t const>{});
            },
            py::arg("poses"), py::arg("offsets"), py::arg("words"), py::arg("topics") = py::none(),
            "Take in cells: words[offsets[i]:offsets[i+1]] at poses[i]; topics optional, one per word.")
        .def(
            "refine",
            [](py::handle self, int threads) {
                // The engine stays locked for the whole sweep although the interpreter lock is
                // released. This cannot deadlock with a second caller: one that finds the mutex
                // taken gives up the interpreter lock before it waits, so the sweep can still take
                // that lock to poll for signals.
                L e(self);
                // The lambda runs without the interpreter lock, so it must not touch Python
                // objects; it uses just the C++ engine, the thread count and the callback, which
                // takes the lock for itself. When run_sweep throws, e is unlocked as the exception
                // leaves.
                return run_sweep([&](auto const& interrupted) { return e->refine(threads, interrupted); });
            },
            py::arg("threads"), "One sweep over every own cell; returns (cells, words) resampled.")
        .def(
            "refine_scheduled",
            [](py::handle self, std::optional<std::size_t> window, std::optional<std::uint64_t> budget, int threads) {
                // None arrives as an empty optional and is passed on as such; no default for
                // window or budget is chosen here.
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
                // The sweep runs without the interpreter lock, so it gets its own copy of the ids,
                // which Python code in other threads cannot alter meanwhile. Order and duplicates
                // are kept as given.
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
                L e(self);
                // The leading 0 makes n poses give n + 1 offsets, so the first pose needs no
                // special case: cells with 3 and 2 labels give 0, 3, 5.
                std::vector<std::int64_t> offsets{0};
                std::vector<std::int32_t> labels;
                offsets.reserve(coordinates.size() / D + 1);
                // The condition keeps copy_n inside the buffer: with D = 3 and 7 coordinates the
                // loop runs for i = 0 and i = 3, and the seventh value is not read.
                for (std::size_t i = 0; i + D <= coordinates.size(); i += D) {
                    Pose pose;
                    std::copy_n(coordinates.begin() + static_cast<std::ptrdiff_t>(i), D, pose.begin());
                    auto const cell = e->model().get_ml_topics_for_pose(pose, false);
                    labels.insert(labels.end(), cell.begin(), cell.end());
                    // Pushed for a pose without labels too; its offset then repeats the one
                    // before, which keeps offsets and poses aligned.
                    offsets.push_back(static_cast<std::int64_t>(labels.size()));
                }
                return py::make_tuple(to_bytes(offsets), to_bytes(labels));
            },
            py::arg("poses"),
            "Maximum-likelihood labels of many poses (D coordinates each) in one call: (offsets, labels) as\n"
            "int64 and int32 bytes, the labels of pose i at labels[offsets[i]:offsets[i+1]].")
        .def("topic_word",
             [](py::handle self) {
                 // One lock held across both loops, so the table is a single state of the counts
                 // and no sweep started from Python can move words between topics halfway through.
                 L e(self);
                 auto const& model = e->model();
                 unsigned const V = model.V;
                 unsigned const K = model.K;
                 // K is widened before the multiplication, since K * V in 32-bit unsigned
                 // arithmetic could wrap and make the table too small for the loops below.
                 std::vector<std::int32_t> counts(std::size_t{K} * V);
                 // The model is addressed by word, then topic, while the result has one row per
                 // topic. With V = 4 and K = 2, word 1 in topic 1 goes to 1 * 4 + 1 = 5. The load
                 // can be relaxed because the engine's mutex already orders this read after the
                 // previous sweep.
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
                 // Totals go out as 64-bit integers, unlike the 32-bit counts of topic_word(), so
                 // the caller must decode the two with different element types.
                 std::vector<std::int64_t> totals(model.K);
                 for (unsigned k = 0; k < model.K; ++k) totals[k] = model.nZ[k].load();
                 return to_bytes(totals);
             })
        .def("cell_arrays",
             [](py::handle self) {
                 L e(self);
                 std::vector<std::int32_t> poses, words, labels;
                 std::vector<std::int64_t> offsets{0};
                 // Bytes and not std::vector<bool>, which has no data() for to_bytes() to copy
                 // from.
                 std::vector<std::uint8_t> ghosts;
                 e->for_each_cell([&](Pose const& pose, navro::Cell const& cell) {
                     poses.insert(poses.end(), pose.begin(), pose.end());
                     words.insert(words.end(), cell.W.begin(), cell.W.end());
                     labels.insert(labels.end(), cell.Z.begin(), cell.Z.end());
                     // Taken after the cell's words were appended, so it marks the cell's end. The
                     // same offsets index labels as well, which relies on W and Z of a cell having
                     // equal length.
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
                 L e(self);
                 std::vector<std::int64_t> times;
                 // Just the keys are copied, in the order in which poses_by_time iterates.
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
            // Copying and unpickling rebuild the engine from its serialised bytes, so the result
            // has its own model and its own mutex and shares nothing with the original.
            // from_bytes() works out the class from the data, which is why the pose size is not
            // passed along.
            return py::make_tuple(py::module_::import("talvopy._engine").attr("from_bytes"),
                                  py::make_tuple(py::bytes(L(self)->to_bytes())));
        });
}

// Gives a new engine to Python. A std::mutex cannot be moved, so guarded_engine cannot be either;
// the engine is moved into one built in its final place on the heap. The unique_ptr is the class's
// holder type, so py::cast hands ownership to the Python object. The cast finds the class by C++
// type and fails unless register_engine<Pose> has run.
template <typename Pose>
py::object wrap(navro::engine<Pose>&& e) {
    return py::cast(std::make_unique<guarded_engine<Pose>>(std::move(e)));
}

// The bytes are viewed, not copied; data keeps them alive for the call. The kind is read first
// because it decides the C++ type: t gives engine_t, and the other kinds share engine_txy.
py::object from_bytes(py::bytes const& data) {
    std::string_view const bytes = data;
    if (navro::engine_file_kind(bytes) == navro::pose_kind::t) return wrap(navro::engine_t::from_bytes(bytes));
    return wrap(navro::engine_txy::from_bytes(bytes));
}

// Only copies the values: create() leaves checking to the engine it builds, and check_options()
// calls validate() itself. The four doubles stand side by side, so swapping two of them at a call
// compiles without complaint.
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
    navro::pose_kind const kind = parse_kind(pose);
    // "txy" and "xy" both become an Engine_txy; the kind is passed to the constructor as well, and
    // the pose property reads it back from the engine.
    if (kind == navro::pose_kind::t) return wrap(navro::engine_t(options, kind));
    return wrap(navro::engine_txy(options, kind));
}

// The model's settings checked as a new model would check them, without building one: the
// ranges are written once, in navro::model_options.
void check_options(unsigned V, unsigned K, std::string const& pose, double alpha, double beta, double gamma,
                   double g_sigma, bool auto_topics, std::optional<std::uint64_t> seed) {
    // Called for its exception alone. It comes before validate(), so when both the name and a
    // number are bad the name is reported, as in create().
    parse_kind(pose);
    make_options(V, K, alpha, beta, gamma, g_sigma, auto_topics, seed).validate();
}

}  // namespace

// Must run before register_sharing(), which fetches both classes from the module by these names;
// renaming one here means renaming it there.
void talvopy::register_engines(py::module_& m) {
    register_engine<navro::pose_t>(m, "Engine_t");
    register_engine<navro::pose_txy>(m, "Engine_txy");
    m.def("create", &create, py::arg("V"), py::arg("K"), py::arg("pose"), py::arg("alpha"), py::arg("beta"),
          py::arg("gamma"), py::arg("g_sigma"), py::arg("auto_topics"), py::arg("seed"),
          "A new engine; the parameters are checked before anything is allocated.");
    // pybind11 pairs the py::arg names with parameters by position, so this list has to follow the
    // C++ signature exactly. No argument has a default, so callers pass all nine.
    m.def("check_options", &check_options, py::arg("V"), py::arg("K"), py::arg("pose"), py::arg("alpha"),
          py::arg("beta"), py::arg("gamma"), py::arg("g_sigma"), py::arg("auto_topics"), py::arg("seed"),
          "Checks a model's settings as create() would (ValueError for the first that is out of range).");
    m.attr("MIN_K") = navro::MIN_K;
    m.attr("MAX_K") = navro::MAX_K;
    m.def("from_bytes", &from_bytes, py::arg("data"), "An engine rebuilt from to_bytes() output.");
    m.def(
        "check_file_header",
        [](py::bytes const& first_bytes, std::uint64_t file_size) {
            // The file's size is passed separately because the view holds just its beginning. No
            // engine exists yet, so there is nothing to lock.
            navro::check_engine_file_header(std::string_view(first_bytes), file_size);
        },
        py::arg("first_bytes"), py::arg("file_size"),
        "Checks the first bytes of a model file of file_size bytes, as loading would, before the rest is read.");
    m.attr("FILE_HEADER_SIZE") = navro::engine_header_size;
}
