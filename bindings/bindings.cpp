// The _talvopy extension module: one Python class per model kind, and parallel_refine.
// Every binding forwards straight to one model member; errors reach Python through
// pybind11's standard exception translation.
#include "integer_arguments.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <navro/navro.hpp>

#include "instance_guards.hpp"
#include "version_check.hpp"

namespace py = pybind11;

// Every binding that takes a model, parallel_refine included, refuses one whose __init__ never ran.
namespace pybind11::detail {
// Matches every instantiation of the model template, so a new pose kind gets the check with no
// further code. It has to stay ahead of the first binding that converts a model, since a
// specialisation declared after the default caster has been used is an error.
template <typename Pose, typename Neighbors, typename Hash, typename Equal>
class type_caster<navro::TALVO<Pose, Neighbors, Hash, Equal>>
    : public talvopy::initialised_instance_caster<navro::TALVO<Pose, Neighbors, Hash, Equal>> {};
}  // namespace pybind11::detail

namespace {

// Called once per model type. The Python class belongs to that type alone, but parallel_refine is
// defined on the same module each time, so the calls add overloads to one Python function and
// pybind11 picks the overload by the type of the model passed.
template <typename Model>
void create_talvo(py::module_& m, char const* name) {
    using Pose = typename Model::pose_type;
    using It = std::vector<int>::const_iterator;

    // module_local keeps the type registration private to this extension, so another extension in
    // the same process can bind the same C++ type without a clash.
    py::class_<Model>(m, name, py::module_local())
        .def(py::init([](unsigned V, unsigned K, double alpha, double beta, double gamma) {
                 // The raw pointer passes to pybind11, whose default unique_ptr holder deletes the
                 // model when its Python object is destroyed.
                 return new Model(V, K, alpha, beta, gamma);
             }),
             py::arg("V"), py::arg("K"), py::arg("alpha"), py::arg("beta"), py::arg("gamma"))
        .def_readonly("alpha", &Model::alpha)
        .def_readonly("beta", &Model::beta)
        .def_readonly("gamma", &Model::gamma)
        .def_readonly("betaV", &Model::betaV)
        .def_readonly("V", &Model::V)
        .def("perplexity", py::overload_cast<bool>(&Model::perplexity))
        .def("perplexity", py::overload_cast<Pose const&, bool>(&Model::perplexity))
        .def("time_perplexity", &Model::time_perplexity)
        .def("word_perplexity", &Model::word_perplexity)
        .def("topic_perplexity", &Model::topic_perplexity)
        .def("cell_perplexity_topic", &Model::cell_perplexity_topic)
        .def("cell_perplexity_word", &Model::cell_perplexity_word)
        .def("word_topic_perplexity", &Model::word_topic_perplexity)
        .def("get_topic_weights", &Model::get_topic_weights)
        .def("get_topic_model", &Model::get_topic_model)
        .def("get_ml_topics_for_pose", &Model::get_ml_topics_for_pose)
        .def("get_ml_topics_and_ppx_for_pose", &Model::get_ml_topics_and_ppx_for_pose)
        .def("get_topics_and_ppx_for_pose", &Model::get_topics_and_ppx_for_pose)
        .def("get_topics_for_pose", &Model::get_topics_for_pose)
        .def("add_count", &Model::add_count)
        .def("relabel", &Model::relabel)
        .def("shuffle_topics", &Model::shuffle_topics)
        .def("add_observation",
             static_cast<void (Model::*)(Pose const&, std::vector<int> const&)>(&Model::add_observation))
        .def("add_observation",
             static_cast<void (Model::*)(Pose const&, It const&, It const&, bool)>(&Model::add_observation))
        .def("add_observation", static_cast<void (Model::*)(Pose const&, It const&, It const&, bool, It const&,
                                                            It const&)>(&Model::add_observation))
        .def("forget", &Model::forget)
        .def("update_gamma", &Model::update_gamma)
        .def("enable_auto_topics_size", &Model::enable_auto_topics_size)
        .def("refine", &Model::refine)
        .def("estimate", &Model::estimate)
        .def("computeMaxLikelihoodTopics", &Model::computeMaxLikelihoodTopics)
        .def("addObservations", &Model::addObservations)
        .def("set_topic_model",
             static_cast<void (Model::*)(std::vector<int> const&, std::vector<int> const&)>(&Model::set_topic_model))
        .def_readwrite("g_sigma", &Model::g_sigma)
        .def_readwrite("update_global_model", &Model::update_global_model)
        .def_property_readonly("K", &Model::get_num_topics)
        .def_property_readonly("active_K", &Model::get_active_topics);

    // By reference, so None is refused by the conversion instead of reaching the model.
    m.def("parallel_refine", [](Model& model, int n_threads) { navro::parallel_refine(&model, n_threads); });
}

void register_module(py::module_& m) {
    create_talvo<navro::TALVO_t>(m, "TALVO_t");
    create_talvo<navro::TALVO_txy>(m, "TALVO_txy");
    create_talvo<navro::TALVO_xy>(m, "TALVO_xy");
}

}  // namespace

// The name must be PyInit_ followed by the module name, as the interpreter looks up this symbol on
// import. A null return with a Python exception set reports failure.
extern "C" PYBIND11_EXPORT PyObject* PyInit__talvopy() {
    // Checked before any pybind11 state is touched. PyErr_SetString copies the text, so the
    // message may die with this scope.
    if (auto mismatch = talvopy::python_version_mismatch(Py_GetVersion())) {
        PyErr_SetString(PyExc_ImportError, mismatch->c_str());
        return nullptr;
    }
    pybind11::detail::get_internals();
    // Static because the interpreter keeps a pointer to the definition after this function
    // returns.
    static PyModuleDef module_def;
    auto m = py::module_::create_extension_module("_talvopy", nullptr, &module_def);
    try {
        // Runs before register_module, so it has taken effect by the time the first model class is
        // created.
        talvopy::guard_instance_creation();
        register_module(m);
        // The handle m holds a reference of its own and drops it on return, which leaves the
        // module's original reference to the interpreter.
        return m.ptr();
    }
    // Turns a C++ exception from the block above into an ImportError and a null return, so none
    // unwinds into the interpreter's C code.
    PYBIND11_CATCH_INIT_EXCEPTIONS
}
