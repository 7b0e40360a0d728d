#pragma once
// NumPy's function table for extension modules, found at run time through the capsule that
// NumPy publishes, so that one build serves NumPy 1.x and 2.x and no NumPy header is needed.
// Only the few entries used here are declared.

#include <cstdint>

#include "tovik_mask/python/py_ref.hpp"

namespace tovik_mask::numpy {

using Index = Py_intptr_t;  // NumPy's signed, pointer-sized index integer

inline constexpr int float32_type_number = 11;  // NPY_FLOAT
inline constexpr int writeable_flag = 0x0400;   // NPY_ARRAY_WRITEABLE

using DescrFromType = PyObject* (*)(int type_number);
using NewFromDescr = PyObject* (*)(PyTypeObject* subtype, PyObject* descr, int dimensions,
                                   const Index* shape, const Index* strides, void* data,
                                   int flags, PyObject* init);
using SetBaseObject = int (*)(PyObject* array, PyObject* base);  // steals base

// The table, imported and located on first use; a failure to acquire it is an internal
// failure ("Failed to access NumPy array API capsule: ...").
void* const* api();

inline PyTypeObject* array_type(void* const* table) {
    return static_cast<PyTypeObject*>(table[2]);
}
inline DescrFromType descr_from_type(void* const* table) {
    return reinterpret_cast<DescrFromType>(table[45]);
}
inline NewFromDescr new_from_descr(void* const* table) {
    return reinterpret_cast<NewFromDescr>(table[94]);
}
inline SetBaseObject set_base_object(void* const* table) {
    return reinterpret_cast<SetBaseObject>(table[282]);
}

}  // namespace tovik_mask::numpy
