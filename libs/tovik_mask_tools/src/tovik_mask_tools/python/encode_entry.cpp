// encode_mask(mask, /, *, with_size=False) -> bytes: the buffer is read in place, and the
// encoding itself runs without the interpreter lock.

#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <variant>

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
    // 9 significant digits identify any float32 and 17 any float64, so the loop ends with an exact
    // text at the latest there. For 1.5, one digit gives "2", which reads back as 2; two digits
    // give "1.5", which matches and stops the loop.
    const bool single = kind == ElementKind::f32;
    std::string text;
    for (int digits = 1; digits <= (single ? 9 : 17); ++digits) {
        char* const written = PyOS_double_to_string(value, 'g', digits, 0, nullptr);
        if (written == nullptr) {
            // The text is only for a message, so a failed allocation is dropped and the last
            // shorter attempt, or an empty string, is used.
            PyErr_Clear();
            break;
        }
        text = written;
        PyMem_Free(written);
        const double back = PyOS_string_to_double(text.c_str(), nullptr, nullptr);
        if (PyErr_Occurred() != nullptr) PyErr_Clear();
        // A float32 is compared after narrowing: the double nearest "1.1" differs from a widened
        // 1.1f, yet both narrow to the same float.
        if (single ? static_cast<float>(back) == static_cast<float>(value) : back == value) break;
    }
    return text;
}

std::string shown_value(const ElementValue& value, ElementKind kind) {
    if (const double* real = std::get_if<double>(&value)) return shortest_text(*real, kind);
    if (const std::int64_t* whole = std::get_if<std::int64_t>(&value)) {
        return std::to_string(*whole);
    }
    return std::to_string(std::get<std::uint64_t>(value));
}

// Builds only the text and the exception type; encode() raises it once the lock is back. Which
// range is named follows from the alternative held by `fault.value`: a double was judged against
// [0, 1], an integer against 0 to 255.
Refusal refusal_of(const EncodeFault& fault, ElementKind kind) {
    const std::string where =
        "row " + std::to_string(fault.row) + ", column " + std::to_string(fault.column);
    if (fault.kind == EncodeFault::Kind::too_many_rows) {
        return {PyExc_ValueError,
                "encode_mask(): row " + std::to_string(fault.row) +
                    " is not all zero, but a record holds at most 4294967295 rows"};
    }
    const std::string prefix = "encode_mask(): the value at " + where + " is ";
    if (const double* real = std::get_if<double>(&fault.value)) {
        // NaN is taken out first: it never equals itself, so shortest_text() would run through
        // every precision without a match.
        if (std::isnan(*real)) return {PyExc_ValueError, prefix + "NaN; values must lie in [0, 1]"};
        return {PyExc_ValueError, prefix + shown_value(fault.value, kind) + ", outside [0, 1]"};
    }
    return {PyExc_ValueError, prefix + shown_value(fault.value, kind) + ", outside 0 to 255"};
}

// Sets the error and returns the empty PyRef that guarded() reads as a failure.
PyRef refuse(const Refusal& refusal) {
    refusal.raise();
    return PyRef{};
}

// Each step needs the one before: an exporter, its buffer, a checked view, the encoding, then the
// bytes object. `exporter` is declared before `buffer`, so the buffer is released first.
PyRef encode(ModuleState& state, PyObject* mask, bool with_size) {
    const PyRef exporter = mask_exporter(mask);
    if (!exporter) return PyRef{};
    BufferGuard buffer;
    if (!acquire_mask_buffer(buffer, exporter.get())) return PyRef{};
    Checked<MaskView> checked = mask_view_of(buffer.view(), exporter.get());
    if (const Refusal* refusal = std::get_if<Refusal>(&checked)) return refuse(*refusal);
    // Refers into `checked`, and its origin points into the memory held by `buffer`; both must
    // stay in place until the encoder is done.
    const MaskView& view = std::get<MaskView>(checked);

    MaskEncoder encoder;
    std::optional<EncodeFault> fault;
    {
        // Nothing in this scope may touch a Python object. A fault comes out as plain data and
        // becomes an exception only after the lock has been taken back.
        ReleasedGil released{state.released};
        fault = encode_mask_view(view, encoder);
    }
    if (fault) return refuse(refusal_of(*fault, view.kind));

    std::optional<MaskSize> size;
    if (with_size) size = MaskSize{.width = view.width, .height = view.height};
    // The same `size` must go to record_size() and write_record(), because the bytes object is
    // allocated at exactly this length.
    const std::size_t length = encoder.record_size(size);
    // A null source gives a bytes object with uninitialised contents. Filling it in place is
    // allowed because no other code holds a reference yet, and it spares a copy.
    PyRef record =
        PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length)));
    if (!record) return record;
    encoder.write_record({reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(record.get())), length},
                         size);
    return record;
}

}  // namespace

const char* const encode_mask_doc =
    "encode_mask(mask, /, *, with_size=False)\n"
    "--\n"
    "\n"
    "Encodes a 2-D mask as the smallest CompactMaskModel record.\n"
    "\n"
    "`mask` is a NumPy array, a buffer, or anything NumPy views as a 2-D array (a\n"
    "grayscale PIL image, say), of at most 65536 columns, holding bool (False 0,\n"
    "True 255), integers of 0 to 255 (any integer dtype and byte order), or float32/\n"
    "float64 values in [0, 1]; a float becomes the level v whose v / 255 (in the\n"
    "float's own precision) is nearest, the even level on a tie.\n"
    "\n"
    "Without `with_size` the record is the array form [data]; with it, the map\n"
    "{\"width\": W, \"height\": H, \"data\": data}, whose size keys readers skip.\n"
    "Returns the record as bytes.";

PyObject* encode_mask_entry(PyObject* module, PyObject* args, PyObject* kwargs) noexcept {
    return guarded(module, [&](ModuleState& state) {
        // The empty name makes `mask` positional-only, and "$" makes `with_size` keyword-only. "p"
        // stores the truth value of any object into an int, so the target can't be a bool. `mask`
        // is a borrowed reference, kept alive by `args` during the call.
        static const char* keywords[] = {"", "with_size", nullptr};
        PyObject* mask = nullptr;
        int with_size = 0;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$p:encode_mask",
                                         const_cast<char**>(keywords), &mask, &with_size)) {
            return PyRef{};
        }
        return encode(state, mask, with_size != 0);
    });
}

}  // namespace tovik_mask_tools
