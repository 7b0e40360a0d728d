// encode_mask(mask, /) -> bytes: the buffer is read in place, and the encoding itself runs
// without the interpreter lock.

#include <optional>
#include <span>
#include <string>

#include "tovik_mask_tools/core/encode/encode_mask.hpp"
#include "tovik_mask_tools/python/buffer.hpp"
#include "tovik_mask_tools/python/entries.hpp"
#include "tovik_mask_tools/python/mask_buffer.hpp"
#include "tovik_mask_tools/python/released_gil.hpp"

namespace tovik_mask_tools {
namespace {

using tovik_mask::PyRef;

// The shortest text that reads back as the same value, in the input's own precision. The
// interpreter's formatting is used rather than std::to_chars, whose floating-point forms
// need a libstdc++ of GCC 11 or newer; like to_chars, it ignores the C locale.
std::string shortest_text(double value, ElementKind kind) {
    const bool single = kind == ElementKind::f32;
    std::string text;
    for (int digits = 1; digits <= (single ? 9 : 17); ++digits) {
        char* const written = PyOS_double_to_string(value, 'g', digits, 0, nullptr);
        if (written == nullptr) {
            PyErr_Clear();
            break;
        }
        text = written;
        PyMem_Free(written);
        const double back = PyOS_string_to_double(text.c_str(), nullptr, nullptr);
        if (PyErr_Occurred() != nullptr) PyErr_Clear();
        if (single ? static_cast<float>(back) == static_cast<float>(value) : back == value) break;
    }
    return text;
}

Refusal refusal_of(const EncodeFault& fault, ElementKind kind) {
    const std::string where =
        "row " + std::to_string(fault.row) + ", column " + std::to_string(fault.column);
    switch (fault.kind) {
    case EncodeFault::Kind::not_a_number:
        return {PyExc_ValueError,
                "encode_mask(): the value at " + where + " is NaN; values must lie in [0, 1]"};
    case EncodeFault::Kind::out_of_range:
        return {PyExc_ValueError, "encode_mask(): the value at " + where + " is " +
                                      shortest_text(fault.value, kind) + ", outside [0, 1]"};
    case EncodeFault::Kind::too_many_rows:
        break;
    }
    return {PyExc_ValueError, "encode_mask(): row " + std::to_string(fault.row) +
                                  " is not all zero, but a record holds at most 4294967295 rows"};
}

PyRef refuse(const Refusal& refusal) {
    refusal.raise();
    return PyRef{};
}

PyRef encode(ModuleState& state, PyObject* mask) {
    if (!PyObject_CheckBuffer(mask)) {
        PyErr_Format(PyExc_TypeError,
                     "encode_mask() takes a 2-D NumPy array of uint8 or float values, not %.200s",
                     Py_TYPE(mask)->tp_name);
        return PyRef{};
    }
    BufferGuard buffer;
    if (!buffer.acquire(mask, PyBUF_RECORDS_RO)) return PyRef{};
    Checked<MaskView> checked = mask_view_of(buffer.view(), mask);
    if (const Refusal* refusal = std::get_if<Refusal>(&checked)) return refuse(*refusal);
    const MaskView& view = std::get<MaskView>(checked);

    MaskEncoder encoder;
    std::optional<EncodeFault> fault;
    {
        ReleasedGil released{state.released};
        fault = encode_mask_view(view, encoder);
    }
    if (fault) return refuse(refusal_of(*fault, view.kind));

    const std::size_t size = encoder.record_size();
    PyRef record = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    if (!record) return record;
    encoder.write_record({reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(record.get())), size});
    return record;
}

}  // namespace

const char* const encode_mask_doc =
    "encode_mask(mask, /)\n"
    "--\n"
    "\n"
    "Encodes a 2-D mask as the smallest CompactMaskModel record in array form.\n"
    "\n"
    "`mask` is uint8, or float32/float64 in [0, 1]; a float becomes the level v whose\n"
    "v / 255 (in the float's own precision) is nearest, the even level on a tie.\n"
    "At most 65536 columns. Returns the record as bytes.";

PyObject* encode_mask_entry(PyObject* module, PyObject* mask) noexcept {
    return guarded(module, [&](ModuleState& state) { return encode(state, mask); });
}

}  // namespace tovik_mask_tools
