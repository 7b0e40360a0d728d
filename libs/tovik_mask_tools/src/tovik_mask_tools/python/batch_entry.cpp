// mask_size(width, height, scale, /) -> (rows, columns), and
// decode_masks(records, width, height, scale, out, threads, /) -> None or the first fault:
// the native side of tovik_mask_tools.reconstruct_masks, which checks the arguments first.
// Every record's buffer stays exported while the records are decoded without the
// interpreter lock, so that none can change size meanwhile. A long batch goes a stretch at a
// time, and Ctrl-C is honoured between stretches.

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tovik_mask/core/mask/rescale.hpp"
#include "tovik_mask_tools/core/batch/decode_masks.hpp"
#include "tovik_mask_tools/core/batch/stretches.hpp"
#include "tovik_mask_tools/python/buffer.hpp"
#include "tovik_mask_tools/python/entries.hpp"
#include "tovik_mask_tools/python/released_gil.hpp"

namespace tovik_mask_tools {
namespace {

using tovik_mask::PyRef;

// None, or a Python float.
bool scale_of(PyObject* object, std::optional<float>& scale) noexcept {
    // `scale` is left as it came, which is empty in both callers, and that means no resize.
    if (object == Py_None) return true;
    const double value = PyFloat_AsDouble(object);
    // -1.0 is both the error return and a possible scale, so only the pending exception tells them
    // apart.
    if (value == -1.0 && PyErr_Occurred()) return false;
    scale = tovik_mask::narrow_to_float(value);
    return true;
}

// The masks' size, or false with ValueError set.
bool size_of(std::uint64_t width, std::uint64_t height, std::optional<float> scale,
             MaskSize& size) noexcept {
    // `mask_size` gives either the size or the reason for refusing it; `size` is written only in
    // the first case.
    const std::variant<MaskSize, SizeRefusal> checked = mask_size(width, height, scale);
    if (const MaskSize* fits = std::get_if<MaskSize>(&checked)) {
        size = *fits;
        return true;
    }
    if (std::get<SizeRefusal>(checked) == SizeRefusal::shape_too_large) {
        PyErr_Format(PyExc_ValueError,
                     "reconstruct_masks(): a mask of %llu x %llu cells is too large (at most "
                     "2^63 - 1 cells, a zero size counting as 1)",
                     static_cast<unsigned long long>(width), static_cast<unsigned long long>(height));
    } else {
        PyErr_SetString(PyExc_ValueError,
                        "reconstruct_masks(): a mask is resized only when its width and height "
                        "are below 2^32");
    }
    return false;
}

PyRef size_entry(PyObject* args) {
    unsigned long long width = 0;
    unsigned long long height = 0;
    PyObject* scale_object = nullptr;
    // The K format does no overflow check, so the range of `width` and `height` has to be checked
    // before this call. The name after the colon appears in argument errors.
    if (!PyArg_ParseTuple(args, "KKO:mask_size", &width, &height, &scale_object)) return PyRef{};
    std::optional<float> scale;
    MaskSize size;
    if (!scale_of(scale_object, scale) || !size_of(width, height, scale, size)) return PyRef{};
    return PyRef::steal(Py_BuildValue("(KK)", static_cast<unsigned long long>(size.rows),
                                      static_cast<unsigned long long>(size.columns)));
}

// Formats are compared as exact strings, so "<f" is refused although "f" is accepted. A null
// format means unsigned bytes in the buffer protocol. An empty result makes `decode_entry` raise
// ValueError.
std::optional<CellKind> kind_of(const Py_buffer& view) noexcept {
    const std::string_view format = view.format != nullptr ? view.format : "B";
    if (format == "f" && view.itemsize == 4) return CellKind::quotient;
    if (format == "B" && view.itemsize == 1) return CellKind::level;
    if (format == "?" && view.itemsize == 1) return CellKind::is_set;
    return std::nullopt;
}

// `decode_entry` turns `out_of_memory` into MemoryError before asking for a name, so Python
// receives only the first two names.
const char* fault_name(RecordFault::Kind kind) noexcept {
    switch (kind) {
        case RecordFault::Kind::undecodable: return "undecodable";
        case RecordFault::Kind::misfit: return "misfit";
        case RecordFault::Kind::out_of_memory: break;
    }
    return "out of memory";
}

// The steps build on each other: the masks' size is needed to check `out`, and `out` and all
// records must be exported before the lock is first released. An empty PyRef is returned only with
// a Python exception set. Nothing is decoded until every record has been accepted, so a bad record
// at the end of the list leaves `out` unwritten.
PyRef decode_entry(ModuleState& state, PyObject* args) {
    PyObject* records_object = nullptr;
    unsigned long long width = 0;
    unsigned long long height = 0;
    PyObject* scale_object = nullptr;
    PyObject* out_object = nullptr;
    unsigned int threads = 1;
    if (!PyArg_ParseTuple(args, "OKKOOI:decode_masks", &records_object, &width, &height,
                          &scale_object, &out_object, &threads)) {
        return PyRef{};
    }
    std::optional<float> scale;
    MaskSize size;
    if (!scale_of(scale_object, scale) || !size_of(width, height, scale, size)) return PyRef{};

    // A tuple of our own: exporting a record may run Python code that changes the caller's list.
    PyRef records = PyRef::steal(PySequence_Tuple(records_object));
    if (!records) return PyRef{};
    // A tuple cannot change length, so this count stays right for the arrays and loops below even
    // if exporting a record runs Python code.
    const Py_ssize_t count = PyTuple_GET_SIZE(records.get());

    BufferGuard out;
    // Contiguity lets mask k be found by a plain byte offset, and without PyBUF_FORMAT the
    // exporter need not tell the element type that `kind_of` reads.
    if (!out.acquire(out_object, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT)) {
        return PyRef{};
    }
    const std::optional<CellKind> kind = kind_of(out.view());
    std::uint64_t expected = 0;
    const auto masks = static_cast<std::uint64_t>(count);
    const auto item_size = static_cast<std::uint64_t>(out.view().itemsize);
    // The product is built up in `expected`: 3 float32 masks of 2 x 4 cells give 6, then 24, then
    // 96 bytes. With at least one record, passing these checks also shows that the bytes of one
    // mask, and each offset computed in the loop below, fit in 64 bits.
    const bool fits = kind && !__builtin_mul_overflow(masks, size.rows, &expected) &&
                      !__builtin_mul_overflow(expected, size.columns, &expected) &&
                      !__builtin_mul_overflow(expected, item_size, &expected);
    // The length must match exactly, so a larger buffer is refused too, and with no records `out`
    // must be empty.
    if (!fits || expected != static_cast<std::uint64_t>(out.view().len)) {
        PyErr_SetString(PyExc_ValueError,
                        "decode_masks(): out must hold exactly the masks, as float32, uint8 or bool");
        return PyRef{};
    }

    // The records, each exported until the decoding is over.
    const auto exports = std::make_unique<BufferGuard[]>(static_cast<std::size_t>(count));
    // These spans own nothing; they point into the buffers that `exports` holds, which must
    // therefore outlive them.
    std::vector<std::span<const std::byte>> inputs(static_cast<std::size_t>(count));
    for (Py_ssize_t k = 0; k < count; ++k) {
        PyObject* const item = PyTuple_GET_ITEM(records.get(), k);
        if (!PyObject_CheckBuffer(item)) {
            PyErr_Format(PyExc_TypeError,
                         "reconstruct_masks(): record %zd is not a bytes-like object but %.200s", k,
                         Py_TYPE(item)->tp_name);
            return PyRef{};
        }
        BufferGuard& buffer = exports[static_cast<std::size_t>(k)];
        // PyBUF_SIMPLE asks for one contiguous run of bytes, so a memoryview with a step, such as
        // `m[::2]`, passes the type check above but fails here.
        if (!buffer.acquire(item, PyBUF_SIMPLE)) {
            // This clears the pending exception and hands over a reference to it, so its text can
            // go into the TypeError and the reference must be dropped afterwards.
            PyObject* const cause = PyErr_GetRaisedException();
            PyErr_Format(PyExc_TypeError,
                         "reconstruct_masks(): record %zd is not a contiguous bytes-like object (%S)",
                         k, cause);
            Py_XDECREF(cause);
            return PyRef{};
        }
        inputs[static_cast<std::size_t>(k)] = {static_cast<const std::byte*>(buffer.view().buf),
                                               static_cast<std::size_t>(buffer.view().len)};
    }

    // A stretch at a time, with the signals' handlers run in between: Ctrl-C ends a long
    // batch soon, with the masks of the stretches done so far written.
    const std::uint64_t mask_bytes = size.rows * size.columns * item_size;
    auto* const masks_out = static_cast<std::byte*>(out.view().buf);
    std::optional<RecordFault> fault;
    // Each stretch starts where the last one ended. The loop relies on `stretch_end` returning
    // more than `begin`, or it would not advance, and no more than the number of inputs.
    for (std::size_t begin = 0, end = 0; begin < inputs.size() && !fault; begin = end) {
        end = stretch_end(inputs, begin, mask_bytes, threads);
        // `width` and `height` are those of the records, before any resize, while `mask_bytes`
        // follows the resized masks. With 32 bytes a mask, a stretch beginning at record 40 writes
        // from byte 1280.
        const MaskBatch stretch{.records = std::span{inputs}.subspan(begin, end - begin),
                                .width = width, .height = height, .scale = scale, .kind = *kind,
                                .out = masks_out + begin * mask_bytes};
        {
            // The braces end the release before anything below runs: PyErr_CheckSignals needs the
            // interpreter lock. Code called inside them must not touch Python objects.
            ReleasedGil released{state.released};
            fault = decode_masks(stretch, threads);
        }
        if (fault) {
            // The index counts from the start of the stretch: 2 in a stretch beginning at record
            // 40 is record 42 for the caller.
            fault->index += begin;
        } else if (end < inputs.size() && PyErr_CheckSignals() < 0) {
            // A signal handler raised, and its exception is already set. Signals are not checked
            // here after the last stretch, so a finished batch is not thrown away.
            return PyRef{};
        }
    }
    if (!fault) return PyRef::take(Py_None);
    if (fault->kind == RecordFault::Kind::out_of_memory) {
        PyErr_NoMemory();
        return PyRef{};
    }
    // A bad record is returned as a value, not raised, so the Python caller can word the error
    // itself. The n format reads a Py_ssize_t, hence the cast.
    return PyRef::steal(Py_BuildValue("(ns)", static_cast<Py_ssize_t>(fault->index),
                                      fault_name(fault->kind)));
}

}  // namespace

// The signature line followed by "--" and a blank line is the form from which CPython takes
// `__text_signature__`; changing that layout loses the signature shown by `inspect`.
const char* const mask_size_doc =
    "mask_size(width, height, scale, /)\n"
    "--\n"
    "\n"
    "The (rows, columns) of the masks reconstruct_masks returns for records of width x\n"
    "height, resized by the float `scale` unless it is None.";

const char* const decode_masks_doc =
    "decode_masks(records, width, height, scale, out, threads, /)\n"
    "--\n"
    "\n"
    "Decodes record k into out[k] on up to `threads` threads; out is a C-contiguous, writeable\n"
    "float32, uint8 or bool buffer of exactly the masks. Returns None, or the first record\n"
    "that failed as (index, 'undecodable' or 'misfit').";

PyObject* mask_size_entry(PyObject* module, PyObject* args) noexcept {
    return guarded(module, [&](ModuleState&) { return size_entry(args); });
}

const char* const scaled_size_doc =
    "scaled_size(size, factor, /)\n"
    "--\n"
    "\n"
    "One dimension of `size` cells after a resize by the float `factor`, as reconstruct_mask\n"
    "computes it: trunc(float32(size) * factor) in single precision, 0 for NaN and negative\n"
    "products, 2^32 - 1 for products of 2^32 or more.";

PyObject* scaled_size_entry(PyObject* module, PyObject* args) noexcept {
    return guarded(module, [&](ModuleState&) {
        unsigned long long size = 0;
        double factor = 0;
        if (!PyArg_ParseTuple(args, "Kd:scaled_size", &size, &factor)) return PyRef{};
        // The factor is narrowed to single precision before the multiplication, by the same
        // function `scale_of` uses, so both entries work from the same float. A size of 5 with
        // factor 0.5 gives 2.
        return PyRef::steal(PyLong_FromUnsignedLong(
            tovik_mask::scaled_size(size, tovik_mask::narrow_to_float(factor))));
    });
}

const char* const settle_released_calls_doc =
    "settle_released_calls()\n"
    "--\n"
    "\n"
    "Run at exit, before this interpreter finalizes: from now on its native calls keep the\n"
    "interpreter lock, and this returns once every call that let it go has taken it back.";

PyObject* settle_released_calls_entry(PyObject* module, PyObject*) noexcept {
    // `released` is the same object that `decode_entry` hands to ReleasedGil, which is how this
    // call knows of decodes running without the lock.
    state_of(module).released.settle();
    Py_RETURN_NONE;
}

PyObject* decode_masks_entry(PyObject* module, PyObject* args) noexcept {
    // The allocations in `decode_entry` can throw, and this function is noexcept, so an exception
    // that got past `guarded` would end the process.
    return guarded(module, [&](ModuleState& state) { return decode_entry(state, args); });
}

}  // namespace tovik_mask_tools
