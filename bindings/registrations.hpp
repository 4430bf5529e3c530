// The registrations of talvopy._engine, one per area and each in its own file; the module
// calls them in this order, so that the sharing methods find the engine classes.
#pragma once

#include <pybind11/pybind11.h>

namespace talvopy {

void register_engines(pybind11::module_& m);  // register_engine.cpp
void register_sharing(pybind11::module_& m);  // register_sharing.cpp

}  // namespace talvopy
