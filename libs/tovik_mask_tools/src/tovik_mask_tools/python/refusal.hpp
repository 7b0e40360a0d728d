#pragma once
// An expected failure not raised yet: the exception type and its message. Entries raise it;
// nothing below them touches the interpreter's error state.

#include <string>
#include <variant>

#include "tovik_mask/python/py_ref.hpp"

namespace tovik_mask_tools {

struct Refusal {
    PyObject* type;  // a built-in exception type, borrowed for the process
    std::string message;

    void raise() const { PyErr_SetString(type, message.c_str()); }
};

template <class T>
using Checked = std::variant<T, Refusal>;

}  // namespace tovik_mask_tools
