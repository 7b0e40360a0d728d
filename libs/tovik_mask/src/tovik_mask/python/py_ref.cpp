/*
 * Converts between C++ text and Python str, with fallbacks for objects that cannot be rendered.
 * make_str treats failure as internal, while the functions that describe foreign objects or types
 * substitute placeholder text, since __str__ may raise.
 */
#include "tovik_mask/python/py_ref.hpp"

#include "tovik_mask/core/common/internal_failure.hpp"

namespace tovik_mask {

void fail_python_api_call(std::source_location where) {
    PyErr_Print();
    fail("Python API call failed", where);
}

PyRef make_str(std::string_view text) {
    PyRef s = PyRef::steal(
        PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!s) fail_python_api_call();
    return s;
}

PyRef text_of(PyObject* object) {
    PyRef s = PyRef::steal(PyObject_Str(object));
    if (s) return s;
    // Reporting the failure also clears the pending exception, which the calls below need.
    PyErr_WriteUnraisable(object);
    PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(object)));
    if (!name) {
        PyErr_Clear();
        return make_str("<unprintable object>");
    }
    PyRef text = PyRef::steal(PyUnicode_FromFormat("<unprintable %U object>", name.get()));
    if (!text) fail_python_api_call();
    return text;
}

std::string utf8_of(PyObject* str) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(str, &size);
    // Declared outside the branch because text may point into this object's cached UTF-8 buffer,
    // which must live until the copy at the end.
    PyRef valid;
    if (text == nullptr) {
        // Lone surrogates: written out as the three bytes each would take, then read back
        // lossily, every invalid byte of them becoming U+FFFD.
        PyErr_Clear();
        // A lone U+D800 becomes the bytes ED A0 80, which decode to three U+FFFD characters.
        PyRef raw = PyRef::steal(PyUnicode_AsEncodedString(str, "utf-8", "surrogatepass"));
        if (raw) {
            valid = PyRef::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(raw.get()),
                                                      PyBytes_GET_SIZE(raw.get()), "replace"));
        }
        if (valid) text = PyUnicode_AsUTF8AndSize(valid.get(), &size);
        if (text == nullptr) {
            PyErr_Clear();
            return "<text that cannot be shown>";
        }
    }
    return std::string{text, static_cast<std::size_t>(size)};
}

std::string qualified_type_name(PyTypeObject* type) {
    PyRef name = PyRef::steal(PyType_GetQualName(type));
    if (name) {
        Py_ssize_t size = 0;
        if (const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size)) {
            return std::string{text, static_cast<std::size_t>(size)};
        }
    }
    // Covers both failures: no name obtained, or a name that has no UTF-8 form.
    PyErr_Clear();
    return "<failed to extract type name>";
}

}  // namespace tovik_mask
