// talvopy._engine: the extension module behind talvopy.Model, taking and returning NumPy
// arrays. This file only assembles it; each area registers its classes and functions in its
// own file (register_engine.cpp, register_sharing.cpp).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "engine_support.hpp"
#include "instance_guards.hpp"
#include "registrations.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_engine, m) {
    talvopy::guard_instance_creation();
    m.doc() = "The compiled engine behind talvopy.Model; use talvopy.Model instead of this module.";
    talvopy::register_engines(m);
    talvopy::register_sharing(m);
    // NumPy's API table is looked up once, on first use, behind a guard that a second thread
    // would wait on while holding the interpreter lock the first needs: look it up now, while
    // the import lock keeps other threads out.
    py::detail::npy_api::get();
    py::module_::import("atexit").attr("register")(
        py::cpp_function([] { talvopy::engine_support::stop_sweeps_for_exit(); }));
}
