/*
 * Carries Python exceptions through C++ as values and turns them back into the interpreter's
 * pending error on request. An error starts either as a class with its argument or as an existing
 * object; exception() converts the first form into the second in place. fetch() empties the
 * interpreter's error indicator, so the PendingError is then what holds the exception. Internal
 * failures leave this path: fetch() resumes one that came back from Python, and fail_expectation()
 * makes one from an ordinary error.
 */
#include "tovik_mask/python/pending_error.hpp"

#include <cstdio>

#include "tovik_mask/core/common/internal_failure.hpp"
#include "tovik_mask/python/failure_class.hpp"

namespace tovik_mask {
namespace {

constexpr std::string_view nothing_pending = "attempted to fetch exception but none was set";
constexpr const char* text_lost_in_python = "an internal failure came back from Python code";

// An internal failure raised into Python earlier (say by a callback that let it through)
// has come back: report that it is resumed, show where it went, and carry it on.
[[noreturn]] void resume_from_python(PyRef exception) {
    // The text is copied out first, because the exception is given up to the interpreter below and
    // printing clears it.
    std::string text;
    if (PyRef s = PyRef::steal(PyObject_Str(exception.get()))) {
        text = utf8_of(s.get());
    } else {
        PyErr_Clear();
        text = text_lost_in_python;
    }
    std::fputs("resuming an internal failure fetched back from the Python interpreter\n"
               "Python stack trace below:\n",
               stderr);
    std::fflush(stderr);
    PyErr_SetRaisedException(exception.release());
    PyErr_PrintEx(0);
    resume_failure(std::move(text));
}

// Never leaves an exception pending: a failing __repr__ is cleared and replaced by a placeholder,
// so a failure report can still be completed.
std::string repr_text(PyObject* object) {
    PyRef r = PyRef::steal(PyObject_Repr(object));
    if (!r) {
        PyErr_Clear();
        return "<unrepresentable>";
    }
    return utf8_of(r.get());
}

}  // namespace

PendingError PendingError::deferred(PyObject* type, PyRef argument) {
    return PendingError{Deferred{type, std::move(argument)}};
}

PendingError PendingError::deferred(PyObject* type, std::string_view message) {
    return deferred(type, make_str(message));
}

PendingError PendingError::built(PyRef exception) { return PendingError{std::move(exception)}; }

PendingError PendingError::fetch() {
    PyRef exception = PyRef::steal(PyErr_GetRaisedException());
    if (!exception) return deferred(PyExc_SystemError, nothing_pending);
    if (is_internal_failure_class(Py_TYPE(exception.get()))) {
        resume_from_python(std::move(exception));
    }
    return built(std::move(exception));
}

// Returns a borrowed pointer, valid only while this error holds the object. Since the built object
// replaces the deferred state, repeated calls give the same exception.
PyObject* PendingError::exception() {
    if (auto* d = std::get_if<Deferred>(&state_)) {
        PyObject* arg = d->argument.get();
        // A tuple is spread into constructor arguments, so ("a", 3) becomes type("a", 3); a str is
        // passed as the single argument.
        PyRef made = PyRef::steal(PyTuple_Check(arg) ? PyObject_Call(d->type, arg, nullptr)
                                                     : PyObject_CallOneArg(d->type, arg));
        if (!made) fail_python_api_call();
        state_ = std::move(made);
    }
    return std::get<PyRef>(state_).get();
}

void PendingError::raise() && {
    if (auto* d = std::get_if<Deferred>(&state_)) {
        // PyErr_SetObject takes its own references, so the argument is still released with this
        // error. PyErr_SetRaisedException steals its reference, which is why the other branch
        // calls release().
        PyErr_SetObject(d->type, d->argument.get());
    } else {
        PyErr_SetRaisedException(std::get<PyRef>(state_).release());
    }
}

std::string PendingError::debug_rendering() {
    PyObject* value = exception();
    PyRef traceback = PyRef::steal(PyException_GetTraceback(value));
    return "PendingError { type: " + repr_text(reinterpret_cast<PyObject*>(Py_TYPE(value))) +
           ", value: " + repr_text(value) +
           (traceback ? ", traceback: present }" : ", traceback: none }");
}

void fail_expectation(std::string_view text, PendingError error, std::source_location where) {
    std::string message{text};
    message += ": ";
    message += error.debug_rendering();
    fail(message, where);
}

}  // namespace tovik_mask
