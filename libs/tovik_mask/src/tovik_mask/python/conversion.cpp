/*
 * Turns the bound slots into native values, one converter per parameter type, and stops at the
 * first that fails. A converter returns its error without knowing which parameter it served;
 * convert_arguments passes it through for_parameter, which adds the name to a plain TypeError.
 * Nothing is copied from the bytes object, so its span is good only while that object lives.
 */
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>

#include "tovik_mask/python/arguments.hpp"

namespace tovik_mask {
namespace {

// "'{type}' object cannot be converted to '{target}'"
PendingError conversion_error(PyObject* object, const char* target) {
    const std::string type = qualified_type_name(Py_TYPE(object));
    PyObject* message = PyUnicode_FromFormat("'%s' object cannot be converted to '%s'",
                                             type.c_str(), target);
    if (message == nullptr) fail_python_api_call();
    return PendingError::deferred(PyExc_TypeError, PyRef::steal(message));
}

// A failing TypeError (exactly that class) gets the parameter's name in front and keeps
// its cause; any other failure passes unchanged.
PendingError for_parameter(const char* parameter, PendingError error) {
    // An exact match, so subclasses of TypeError, the OverflowError of a number out of range and
    // the ValueError of a wrong tuple length keep their own text.
    if (error.type() != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) return error;
    PyObject* failing = error.exception();
    PyRef text = text_of(failing);
    PyRef message = PyRef::steal(
        PyUnicode_FromFormat("argument '%s': %U", parameter, text.get()));
    if (!message) fail_python_api_call();
    PyRef replacement = PyRef::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
    if (!replacement) fail_python_api_call();
    // GetCause gives a new reference or null, and SetCause takes it over; null just leaves the
    // replacement without a cause.
    PyException_SetCause(replacement.get(), PyException_GetCause(failing));  // steals
    return PendingError::built(std::move(replacement));
}

// Subclasses of bytes are accepted, but other buffers such as bytearray are not. The object must
// not be null, which bind_arguments ensures for the required slots.
Result<std::span<const std::byte>> to_bytes(PyObject* object) {
    if (!PyType_IsSubtype(Py_TYPE(object), &PyBytes_Type)) {
        return conversion_error(object, "PyBytes");
    }
    const char* data = PyBytes_AsString(object);
    const Py_ssize_t size = PyBytes_Size(object);
    return std::span<const std::byte>{reinterpret_cast<const std::byte*>(data),
                                      static_cast<std::size_t>(size)};
}

Result<std::uint64_t> to_u64(PyObject* object) {
    unsigned long long value = 0;
    // An int is read directly; anything else must offer __index__, so a float such as 3.0 is
    // refused with a TypeError rather than truncated.
    if (PyLong_Check(object)) {
        value = PyLong_AsUnsignedLongLong(object);
    } else {
        PyRef index = PyRef::steal(PyNumber_Index(object));
        if (!index) return PendingError::fetch();
        value = PyLong_AsUnsignedLongLong(index.get());
    }
    // The largest value is both the error mark and a valid result, 2^64 - 1, so only a pending
    // exception tells them apart. Negative and larger numbers end here with an OverflowError.
    if (value == std::numeric_limits<unsigned long long>::max() && PyErr_Occurred()) {
        return PendingError::fetch();
    }
    return std::uint64_t{value};
}

Result<std::optional<float>> to_scale(PyObject* object) {
    // Null means the argument was left out, and None counts the same.
    if (object == nullptr || object == Py_None) return std::optional<float>{};
    if (!PyType_IsSubtype(Py_TYPE(object), &PyTuple_Type)) {
        return conversion_error(object, "PyTuple");
    }
    const Py_ssize_t length = PyTuple_GET_SIZE(object);
    if (length != 1) {
        PyObject* message = PyUnicode_FromFormat(
            "expected tuple of length %zd, but got tuple of length %zd", Py_ssize_t{1}, length);
        if (message == nullptr) fail_python_api_call();
        return PendingError::deferred(PyExc_ValueError, PyRef::steal(message));
    }
    PyObject* element = PyTuple_GET_ITEM(object, 0);
    double value = 0.0;
    // An exact float is read without a call that can fail. Other objects go through
    // PyFloat_AsDouble, which may run their __float__ or __index__; since -1.0 is also a valid
    // value, the pending exception decides.
    if (PyFloat_CheckExact(element)) {
        value = PyFloat_AS_DOUBLE(element);
    } else {
        value = PyFloat_AsDouble(element);
        if (value == -1.0 && PyErr_Occurred()) return PendingError::fetch();
    }
    return std::optional<float>{narrow_to_float(value)};
}

}  // namespace

float narrow_to_float(double value) noexcept {
    if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
    // Halfway between FLT_MAX and 2^128: from there on, nearest-even rounds to infinity.
    constexpr double overflow_threshold = 0x1.ffffffp+127;
    // The comparisons use the magnitude, and signbit puts the sign back afterwards.
    const double magnitude = std::fabs(value);
    if (magnitude >= overflow_threshold) {
        return std::signbit(value) ? -std::numeric_limits<float>::infinity()
                                   : std::numeric_limits<float>::infinity();
    }
    // Between FLT_MAX and the halfway point the nearest float is FLT_MAX: 0x1.fffffe8p+127 becomes
    // 0x1.fffffep+127. This is spelled out because C++ does not define the cast for a value
    // outside the float range.
    if (magnitude > double{FLT_MAX}) return std::signbit(value) ? -FLT_MAX : FLT_MAX;
    return static_cast<float>(value);
}

// The order can be observed from Python, since converting width, height or scale may run the
// object's own methods; after a failure the later ones are not touched.
Result<Arguments> convert_arguments(const ArgumentSlots& slots) {
    Result<std::span<const std::byte>> bytes = to_bytes(slots[0]);
    if (!bytes) return for_parameter("bytes", std::move(bytes).error());
    Result<std::uint64_t> width = to_u64(slots[1]);
    if (!width) return for_parameter("width", std::move(width).error());
    Result<std::uint64_t> height = to_u64(slots[2]);
    if (!height) return for_parameter("height", std::move(height).error());
    Result<std::optional<float>> scale = to_scale(slots[3]);
    if (!scale) return for_parameter("scale", std::move(scale).error());
    return Arguments{bytes.value(), width.value(), height.value(), scale.value()};
}

}  // namespace tovik_mask
