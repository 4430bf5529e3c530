// Integer arguments: a Python int, or an object with __index__ (NumPy integers among them),
// whose value fits the native type; anything else matches no overload.
//
// pybind11's own conversion, when it may convert, also takes anything with __int__ or __float__
// and truncates it (NumPy float32 1.7 became the word 1; Decimal and Fraction likewise), and it
// turns an error raised by __index__ into "no matching overload". Here a non-integer is refused
// exactly like a Python float, and an error raised by __index__ reaches the caller unchanged.
// Include this before any other pybind11 header, so that every binding uses these casters.
#pragma once

#include <pybind11/cast.h>

#include <limits>
#include <type_traits>

namespace talvopy {

template <typename T>
class index_caster {
public:
    bool load(pybind11::handle src, bool /*convert*/) {
        PyObject* object = src.ptr();
        if (object == nullptr || PyFloat_Check(object) || !PyIndex_Check(object)) return false;
        long long const number = PyLong_AsLongLong(object);  // calls __index__ on a non-int
        if (number == -1 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw pybind11::error_already_set();
            PyErr_Clear();
            return false;
        }
        if (number < static_cast<long long>(std::numeric_limits<T>::min()) ||
            number > static_cast<long long>(std::numeric_limits<T>::max())) {
            return false;
        }
        value = static_cast<T>(number);
        return true;
    }

    static pybind11::handle cast(T number, pybind11::return_value_policy, pybind11::handle) {
        if constexpr (std::is_signed_v<T>) {
            return PyLong_FromLongLong(number);
        } else {
            return PyLong_FromUnsignedLongLong(number);
        }
    }

    PYBIND11_TYPE_CASTER(T, pybind11::detail::const_name("int"));
};

}  // namespace talvopy

namespace pybind11::detail {

template <>
class type_caster<int> : public talvopy::index_caster<int> {};
template <>
class type_caster<unsigned> : public talvopy::index_caster<unsigned> {};

}  // namespace pybind11::detail
