#pragma once
// Owning handle for a PyObject reference: it steals or takes a new reference and releases
// it when it goes. Borrowed references stay plain PyObject* and never touch the count.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace tovik_mask {

class PyRef {
public:
    constexpr PyRef() noexcept = default;
    static PyRef steal(PyObject* p) noexcept { return PyRef{p}; }
    static PyRef take(PyObject* p) noexcept {
        Py_XINCREF(p);
        return PyRef{p};
    }

    PyRef(PyRef&& other) noexcept : p_{std::exchange(other.p_, nullptr)} {}
    PyRef& operator=(PyRef&& other) noexcept {
        PyRef{std::move(other)}.swap(*this);
        return *this;
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    ~PyRef() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    void swap(PyRef& other) noexcept { std::swap(p_, other.p_); }

private:
    explicit PyRef(PyObject* p) noexcept : p_{p} {}
    PyObject* p_ = nullptr;
};

// A new str from UTF-8 text. Creating a str from our own text cannot fail in ordinary
// operation: a failure is printed and becomes the internal failure "Python API call failed".
PyRef make_str(std::string_view text);

// str() of an object. When str() fails, the failure is reported as unraisable with the
// object as context and the text is "<unprintable {type} object>".
PyRef text_of(PyObject* object);

// A str as UTF-8 text; what UTF-8 cannot carry (lone surrogates) becomes U+FFFD.
std::string utf8_of(PyObject* str);

// The qualified name of a type as UTF-8, or "<failed to extract type name>".
std::string qualified_type_name(PyTypeObject* type);

// The failure of an interpreter call that cannot fail in ordinary operation.
[[noreturn]] void fail_python_api_call(std::source_location where = std::source_location::current());

}  // namespace tovik_mask
