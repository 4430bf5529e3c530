// Guards that keep a Python object without a native value away from native code.
//
// pybind11 creates the native object in __init__, so an instance made by __new__ alone (called
// directly, or by copy and pickle, which skip __init__) holds none; pybind11's default argument
// loader then hands a method freshly allocated storage that no constructor ever ran on. And
// pybind11's common instance base type, when called itself (pickle protocols 0 and 1 do so),
// throws a C++ exception out of a C callback, which ends the process. Both become TypeError here.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <new>
#include <string>
#include <utility>

namespace talvopy {

// Loads an instance of T only when its __init__ has run; an instance without a value is refused
// with TypeError before the bound function is entered. Used as pybind11's caster for T.
template <typename T>
class initialised_instance_caster : public pybind11::detail::type_caster_base<T> {
    using base = pybind11::detail::type_caster_base<T>;

public:
    bool load(pybind11::handle src, bool convert) {
        return this->template load_impl<initialised_instance_caster>(src, convert);
    }

    // Called by load_impl with the instance's value slot for T, in place of the base's, which
    // would allocate the missing value instead of refusing it.
    void load_value(pybind11::detail::value_and_holder&& v_h) {
        if (!v_h.holder_constructed()) {
            throw pybind11::type_error(std::string(Py_TYPE(v_h.inst)->tp_name) +
                                       " object is not initialised: its __init__ was never called");
        }
        base::load_value(std::move(v_h));
    }
};

namespace detail {

// The instance base's allocator as it was before guard_instance_creation replaced it.
inline newfunc unguarded_instance_new = nullptr;

// Points every type (the base and all types derived from it) whose allocator is `from` at `to`:
// CPython lets X.__new__(X) run only when X and the base type share one allocator.
inline void redirect_instance_new(PyTypeObject* type, newfunc from, newfunc to) {
    if (type->tp_new == from) {
        type->tp_new = to;
        PyType_Modified(type);
    }
    pybind11::handle handle(reinterpret_cast<PyObject*>(type));
    for (pybind11::handle sub : handle.attr("__subclasses__")()) {
        redirect_instance_new(reinterpret_cast<PyTypeObject*>(sub.ptr()), from, to);
    }
}

}  // namespace detail

}  // namespace talvopy

// Refuses a type that no native type is bound to (the instance base itself, or a Python class
// derived only from it): pybind11 would throw on it with no Python frame to catch the throw.
extern "C" inline PyObject* talvopy_guarded_instance_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    try {
        if (pybind11::detail::all_type_info(type).empty()) {
            PyErr_Format(PyExc_TypeError, "cannot create '%.200s' instances", type->tp_name);
            return nullptr;
        }
        return talvopy::detail::unguarded_instance_new(type, args, kwargs);
    } catch (pybind11::error_already_set& error) {
        error.restore();
    } catch (std::bad_alloc const&) {
        PyErr_NoMemory();
    } catch (std::exception const& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Caught an unknown exception!");
    }
    return nullptr;
}

namespace talvopy {

// Puts the guard in front of the allocator of pybind11's instance base, which all pybind11
// modules of the process share. Call once, while the module is being created.
inline void guard_instance_creation() {
    auto* instance_base = reinterpret_cast<PyTypeObject*>(pybind11::detail::get_internals().instance_base);
    if (instance_base->tp_new == &talvopy_guarded_instance_new) return;
    detail::unguarded_instance_new = instance_base->tp_new;
    detail::redirect_instance_new(instance_base, detail::unguarded_instance_new, &talvopy_guarded_instance_new);
}

}  // namespace talvopy
