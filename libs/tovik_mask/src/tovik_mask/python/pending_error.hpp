#pragma once
// PendingError: an exception that has not been raised yet. Every expected failure travels
// as one, by value, up to an entry, which raises it.

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "tovik_mask/python/py_ref.hpp"

namespace tovik_mask {

class PendingError {
public:
    // Deferred: an exception class and its argument (a message str, or an argument tuple).
    static PendingError deferred(PyObject* type, PyRef argument);
    static PendingError deferred(PyObject* type, std::string_view message);
    // Built: an exception object that already exists.
    static PendingError built(PyRef exception);

    // Takes the interpreter's pending exception after a call reported failure. Nothing
    // pending gives SystemError; an internal failure coming back from Python code resumes
    // as an internal failure (it is not an ordinary error).
    static PendingError fetch();

    // The exception object (built first when deferred).
    PyObject* exception();
    PyTypeObject* type() { return Py_TYPE(exception()); }

    // Hands the exception to the interpreter as the pending error; consumes this error.
    void raise() &&;

    // A rendering for failure reports: type, value and whether it has a traceback.
    std::string debug_rendering();

private:
    struct Deferred {
        PyObject* type;  // a built-in or process-wide class, never released
        PyRef argument;
    };
    explicit PendingError(std::variant<Deferred, PyRef> state) : state_{std::move(state)} {}

    std::variant<Deferred, PyRef> state_;
};

// An internal failure because an operation that must succeed returned an error:
// "{text}: {rendering of the error}".
[[noreturn]] void fail_expectation(std::string_view text, PendingError error,
                                   std::source_location where = std::source_location::current());

// A value or the PendingError that stands in its place.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_{std::in_place_index<0>, std::move(value)} {}
    Result(PendingError error) : state_{std::in_place_index<1>, std::move(error)} {}

    explicit operator bool() const noexcept { return state_.index() == 0; }
    T& value() & { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    PendingError& error() & { return std::get<1>(state_); }
    PendingError&& error() && { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, PendingError> state_;
};

}  // namespace tovik_mask
