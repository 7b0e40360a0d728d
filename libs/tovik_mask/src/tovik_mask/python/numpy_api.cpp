/*
 * Finds NumPy's C function table by importing NumPy at run time, and caches what it learns in
 * three process-wide cells. The steps build on each other: the version selects the core package,
 * that gives the name of the multiarray module, and its _ARRAY_API capsule yields the table
 * pointer. Errors travel between the steps as Result values until api() turns a remaining one into
 * an internal failure. Because a cell is filled only on success, an unsuccessful step leaves
 * nothing cached.
 */
#include "tovik_mask/python/numpy_api.hpp"

#include <string>

#include "tovik_mask/core/common/once_cell.hpp"
#include "tovik_mask/python/pending_error.hpp"

namespace tovik_mask::numpy {
namespace {

OnceCell<const char*> core_package_cell;
OnceCell<std::string> array_module_cell;
OnceCell<void* const*> table_cell;

// For a dotted name such as numpy.lib, PyImport_Import gives the submodule itself, not the
// top-level package.
Result<PyRef> import_module(const char* name) {
    PyRef module_name = make_str(name);
    PyRef module = PyRef::steal(PyImport_Import(module_name.get()));
    if (!module) return PendingError::fetch();
    return module;
}

Result<PyRef> attribute(PyObject* object, const char* name) {
    PyRef value = PyRef::steal(PyObject_GetAttrString(object, name));
    if (!value) return PendingError::fetch();
    return value;
}

// NumPy 2 moved its core package from numpy.core to numpy._core.
Result<const char*> core_package() {
    if (const char* const* stored = core_package_cell.get()) return *stored;
    Result<PyRef> numpy = import_module("numpy");
    if (!numpy) return std::move(numpy).error();
    Result<PyRef> version = attribute(numpy.value().get(), "__version__");
    if (!version) return std::move(version).error();
    Result<PyRef> lib = import_module("numpy.lib");
    if (!lib) return std::move(lib).error();
    Result<PyRef> numpy_version = attribute(lib.value().get(), "NumpyVersion");
    if (!numpy_version) return std::move(numpy_version).error();
    PyRef parsed =
        PyRef::steal(PyObject_CallOneArg(numpy_version.value().get(), version.value().get()));
    if (!parsed) return PendingError::fetch();
    Result<PyRef> major_object = attribute(parsed.get(), "major");
    if (!major_object) return std::move(major_object).error();
    const long major = PyLong_AsLong(major_object.value().get());
    // -1 is also a valid conversion result, so only a pending exception marks failure; a genuine
    // -1 falls through to the range check.
    if (major == -1 && PyErr_Occurred()) return PendingError::fetch();
    if (major < 0 || major > 255) {
        return PendingError::deferred(PyExc_OverflowError,
                                      "out of range integral type conversion attempted");
    }
    // Version 1.26.4 has major 1 and selects numpy.core; 2.1.0 has major 2 and selects
    // numpy._core.
    return core_package_cell.store(major >= 2 ? "numpy._core" : "numpy.core");
}

// Returns a pointer to the cached string, not a copy, so callers must not expect to own it.
Result<const std::string*> array_module() {
    if (const std::string* stored = array_module_cell.get()) return stored;
    Result<const char*> core = core_package();
    if (!core) return std::move(core).error();
    return &array_module_cell.store(std::string{core.value()} + ".multiarray");
}

Result<void* const*> acquire() {
    Result<const std::string*> module_name = array_module();
    if (!module_name) return std::move(module_name).error();
    Result<PyRef> module = import_module(module_name.value()->c_str());
    if (!module) return std::move(module).error();
    Result<PyRef> capsule = attribute(module.value().get(), "_ARRAY_API");
    if (!capsule) return std::move(capsule).error();
    PyObject* object = capsule.value().get();
    if (!PyType_IsSubtype(Py_TYPE(object), &PyCapsule_Type)) {
        const std::string type = qualified_type_name(Py_TYPE(object));
        return PendingError::deferred(
            PyExc_TypeError, "'" + type + "' object cannot be converted to 'PyCapsule'");
    }
    // PyCapsule_GetPointer requires the name to match the capsule's, so the capsule's own name is
    // passed back. A null name is legal and may come without an error; if the capsule is invalid,
    // the pointer call below fails and is reported as ValueError.
    const char* name = PyCapsule_GetName(object);
    if (name == nullptr) PyErr_Clear();
    void* table = PyCapsule_GetPointer(object, name);
    if (table == nullptr) {
        PyErr_Clear();
        return PendingError::deferred(PyExc_ValueError,
                                      "the NumPy array API capsule holds no table");
    }
    capsule.value().release();  // kept for the life of the process: the table lives in it
    return static_cast<void* const*>(table);
}

}  // namespace

// The cell's get() yields a pointer to the stored table pointer, hence the extra dereference.
// Later calls skip the imports.
void* const* api() {
    if (void* const* const* stored = table_cell.get()) return *stored;
    Result<void* const*> table = acquire();
    if (!table) fail_expectation("Failed to access NumPy array API capsule", std::move(table).error());
    return table_cell.store(table.value());
}

}  // namespace tovik_mask::numpy
