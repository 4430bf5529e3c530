// talvopy._engine: the extension module behind talvopy.Model, taking and returning NumPy
// arrays. This file only assembles it; each area registers its classes and functions in its
// own file (register_engine.cpp, register_sharing.cpp).
#include <pybind11/pybind11.h>

#include "instance_guards.hpp"
#include "registrations.hpp"

PYBIND11_MODULE(_engine, m) {
    talvopy::guard_instance_creation();
    m.doc() = "The compiled engine behind talvopy.Model; use talvopy.Model instead of this module.";
    talvopy::register_engines(m);
    talvopy::register_sharing(m);
}
