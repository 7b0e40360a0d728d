/*
 * Hands a finished float grid to NumPy without copying it. The buffer moves into a small Python
 * object, the array is built over that buffer's address, and the object becomes the array's base,
 * so the memory is released when the last reference to the base goes. Until the base is set, the
 * owner's PyRef holds the buffer, and a failure on the way frees it.
 */
#include "tovik_mask/python/handoff.hpp"

#include <cstdlib>
#include <cstring>

#include "tovik_mask/core/common/allocation.hpp"
#include "tovik_mask/core/common/internal_failure.hpp"
#include "tovik_mask/core/common/once_cell.hpp"
#include "tovik_mask/python/pending_error.hpp"
#include "tovik_mask/python/numpy_api.hpp"

namespace tovik_mask {
namespace {

// Frees a float buffer given its address, length and capacity; nothing when it has no room.
using ReleaseFloats = void (*)(float* address, std::uint64_t length, std::uint64_t capacity);

void release_heap_floats(float* address, std::uint64_t, std::uint64_t capacity) {
    // Capacity 0 marks the static no_elements address, which must not reach free.
    if (capacity != 0) std::free(address);
}

// A buffer of its own pages, which were mapped for exactly `capacity` floats.
void release_mapped_floats(float* address, std::uint64_t, std::uint64_t capacity) {
    unmap_own_pages(address, capacity * sizeof(float));
}

// The instance layout of the buffer-owner class.
struct BufferOwner {
    // The object header has to come first, since instances are cast between PyObject and
    // BufferOwner.
    PyObject_HEAD
    ReleaseFloats release;
    float* address;
    std::uint64_t length;
    std::uint64_t capacity;
};

constexpr const char* owner_class_name = "tovik_mask.FloatBuffer";
constexpr const char* owner_class_short_name = "FloatBuffer";

// The address NumPy is given for an array without elements: valid and aligned, never read.
alignas(float) float no_elements[1];

// An instance of a heap type holds a reference to its type. It is dropped last, because the type
// is still needed for tp_free.
void owner_dealloc(PyObject* self) {
    auto* owner = reinterpret_cast<BufferOwner*>(self);
    owner->release(owner->address, owner->length, owner->capacity);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// Keeps Python code from making an instance whose release function was never set; make_owner goes
// through tp_alloc instead.
PyObject* owner_new(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "No constructor defined for %s", owner_class_short_name);
    return nullptr;
}

PyType_Slot owner_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&owner_dealloc)},
    {Py_tp_new, reinterpret_cast<void*>(&owner_new)},
    {Py_tp_doc, const_cast<char*>("Holds the memory of an array returned by reconstruct_mask.")},
    {0, nullptr},
};

PyType_Spec owner_spec = {
    owner_class_name,
    static_cast<int>(sizeof(BufferOwner)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    owner_slots,
};

OnceCell<PyTypeObject*> owner_class_cell;

PyTypeObject* owner_class() {
    if (PyTypeObject* const* stored = owner_class_cell.get()) return *stored;
    PyRef created = PyRef::steal(PyType_FromSpec(&owner_spec));
    if (!created) {
        // Prints and clears the Python error, as the failure raised next carries only its own
        // text.
        PyErr_PrintEx(0);
        fail(std::string{"failed to create type object for "} + owner_class_short_name);
    }
    auto* candidate = reinterpret_cast<PyTypeObject*>(created.get());
    PyTypeObject* stored = owner_class_cell.store(candidate);
    if (stored == candidate) created.release();  // kept for the life of the process
    return stored;
}

// A buffer-owner instance holding the grid's buffer; the buffer goes with it.
PyRef make_owner(FloatGrid& grid) {
    OwnedBuffer<float> values = std::move(grid.values);
    const std::uint64_t capacity = values ? grid.capacity : 0;
    const std::size_t mapped_bytes = values.get_deleter().mapped_bytes;
    // The pages are later unmapped by capacity, so the two sizes must agree: 1024 floats need a
    // mapping of exactly 4096 bytes. This also rules out a mapped buffer with capacity 0.
    if (mapped_bytes != 0 && mapped_bytes != capacity * sizeof(float)) {
        fail("float buffer mapped for another capacity than its grid's");
    }
    PyTypeObject* type = owner_class();
    PyRef owner = PyRef::steal(type->tp_alloc(type, 0));
    // If the allocation fails, values still owns the buffer and frees it.
    if (!owner) fail_expectation("Failed to create slice container", PendingError::fetch());
    auto* fields = reinterpret_cast<BufferOwner*>(owner.get());
    // From here to the return nothing may fail: deallocating the owner calls release with these
    // fields, which tp_alloc left zeroed.
    fields->release = mapped_bytes != 0 ? &release_mapped_floats : &release_heap_floats;
    fields->length = grid.size();
    fields->capacity = capacity;
    fields->address = values ? values.release() : no_elements;
    return owner;
}

}  // namespace

PyRef make_numpy_array(FloatGrid grid) {
    const bool empty = grid.size() == 0;
    // Strides are in bytes, row by row: with 5 columns a row is 20 bytes apart from the next and
    // an element 4. An array without elements gets zero strides.
    const numpy::Index strides[2] = {
        empty ? 0 : static_cast<numpy::Index>(grid.columns * sizeof(float)),
        empty ? 0 : static_cast<numpy::Index>(sizeof(float)),
    };
    // Takes only the buffer out of the grid; rows and columns are still read below.
    PyRef owner = make_owner(grid);
    const numpy::Index shape[2] = {static_cast<numpy::Index>(grid.rows),
                                   static_cast<numpy::Index>(grid.columns)};
    void* const* table = numpy::api();
    PyTypeObject* array_type = numpy::array_type(table);
    // NumPy's constructor takes over the reference to descr, even when it fails, so it is not
    // released here.
    PyObject* descr = numpy::descr_from_type(table)(numpy::float32_type_number);
    if (descr == nullptr) fail_python_api_call();
    PyRef array = PyRef::steal(numpy::new_from_descr(table)(
        array_type, descr, 2, shape, strides,
        reinterpret_cast<BufferOwner*>(owner.get())->address, numpy::writeable_flag, nullptr));
    if (!array) fail_python_api_call();
    // The array takes over the owner's reference, hence release(). Views that keep the array or
    // its base alive keep the buffer alive too.
    numpy::set_base_object(table)(array.get(), owner.release());
    return array;
}

}  // namespace tovik_mask
