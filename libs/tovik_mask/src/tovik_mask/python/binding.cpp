/*
 * Sorts the arguments of a fast call into one slot per parameter, as borrowed references and
 * without looking at the values. Positional values fill the slots from the front, each keyword
 * then fills a slot that must still be empty, and the required slots are checked last, so a call
 * with several mistakes reports the first in that order. A wrong call comes back as a deferred
 * TypeError in the result, with the wording Python uses for its own functions.
 */
#include <string>
#include <string_view>

#include "tovik_mask/python/arguments.hpp"

namespace tovik_mask {
namespace {

constexpr const char* display_name = "reconstruct_mask()";
constexpr std::array<std::string_view, 4> parameter_names{"bytes", "width", "height", "scale"};
constexpr Py_ssize_t required_count = 3;
constexpr Py_ssize_t total_count = 4;

PendingError type_error(PyObject* message) {
    if (message == nullptr) fail_python_api_call();
    return PendingError::deferred(PyExc_TypeError, PyRef::steal(message));
}

// The parameter a keyword name stands for, or -1. Names that are not valid text match none.
int parameter_index(PyObject* name) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name, &size);
    // A str with a lone surrogate has no UTF-8 form, so the call fails with an exception set. It
    // is cleared because the caller goes on to report an unexpected keyword instead.
    if (text == nullptr) {
        PyErr_Clear();
        return -1;
    }
    const std::string_view key{text, static_cast<std::size_t>(size)};
    for (std::size_t i = 0; i < parameter_names.size(); ++i) {
        if (parameter_names[i] == key) return static_cast<int>(i);  // length compared first
    }
    return -1;
}

// 'height' / 'width' and 'height' / 'bytes', 'width', and 'height'
std::string quoted_list(const std::array<std::string_view, 3>& names, std::size_t count) {
    std::string list;
    for (std::size_t k = 0; k < count; ++k) {
        // With three names the second is preceded by "," and " " and the third by "," and " and ";
        // with two names the second is preceded by " and " alone.
        if (k > 0) {
            if (count > 2) list += ',';
            list += k + 1 == count ? " and " : " ";
        }
        list += '\'';
        list += names[k];
        list += '\'';
    }
    return list;
}

}  // namespace

Result<ArgumentSlots> bind_arguments(PyObject* const* args, Py_ssize_t positional,
                                     PyObject* keyword_names) {
    ArgumentSlots slots{};
    // Checked before the copy below, which would otherwise write past the four slots.
    if (positional > total_count) {
        return type_error(PyUnicode_FromFormat(
            "%s takes from %zd to %zd positional arguments but %zd %s given", display_name,
            required_count, total_count, positional, positional == 1 ? "was" : "were"));
    }
    for (Py_ssize_t i = 0; i < positional; ++i) slots[static_cast<std::size_t>(i)] = args[i];

    const Py_ssize_t keywords = keyword_names != nullptr ? PyTuple_GET_SIZE(keyword_names) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* name = PyTuple_GET_ITEM(keyword_names, k);
        const int index = parameter_index(name);
        if (index < 0) {
            PyRef text = text_of(name);
            return type_error(PyUnicode_FromFormat("%s got an unexpected keyword argument '%U'",
                                                   display_name, text.get()));
        }
        PyObject*& slot = slots[static_cast<std::size_t>(index)];
        // The slot was filled by position or by an earlier keyword of the same name.
        if (slot != nullptr) {
            PyRef text = text_of(name);
            return type_error(PyUnicode_FromFormat("%s got multiple values for argument '%U'",
                                                   display_name, text.get()));
        }
        // Keyword values follow the positional ones in the vector, in the order of their names:
        // with two positional values and height=3, the 3 is args[2].
        slot = args[positional + k];
    }

    // Three or more positional values fill every required slot. With fewer, keywords may have
    // filled the rest, so the empty slots are counted. An empty scale slot is no error and stays
    // null.
    if (positional < required_count) {
        std::array<std::string_view, 3> missing{};
        std::size_t count = 0;
        for (std::size_t i = 0; i < static_cast<std::size_t>(required_count); ++i) {
            if (slots[i] == nullptr) missing[count++] = parameter_names[i];
        }
        if (count > 0) {
            const std::string list = quoted_list(missing, count);
            return type_error(PyUnicode_FromFormat("%s missing %zu required positional %s: %s",
                                                   display_name, count,
                                                   count == 1 ? "argument" : "arguments",
                                                   list.c_str()));
        }
    }
    return slots;
}

}  // namespace tovik_mask
