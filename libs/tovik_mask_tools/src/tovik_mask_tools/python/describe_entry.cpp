// describe_record(record, /) -> (rows, change points, least width, width, height), or
// (offset, why) for bytes it refuses: the record is read by the same reader as
// reconstruct_mask, so it accepts and refuses exactly the same bytes.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "tovik_mask/core/model/outline.hpp"
#include "tovik_mask_tools/python/buffer.hpp"
#include "tovik_mask_tools/python/entries.hpp"
#include "tovik_mask_tools/python/released_gil.hpp"

namespace tovik_mask_tools {
namespace {

using tovik_mask::PyRef;

// Hands back a new reference in both cases, since the "N" codes in describe() take ownership. A
// null from a failed allocation makes Py_BuildValue fail too, with the error left set.
PyObject* size_or_none(const std::optional<std::uint64_t>& size) {
    if (!size) return Py_NewRef(Py_None);
    return PyLong_FromUnsignedLongLong(*size);
}

// Refused bytes are a normal result here, not an exception: the caller gets two items instead of
// five. An empty PyRef is left for real failures, such as an object without a buffer.
PyRef describe(ModuleState& state, PyObject* record) {
    BufferGuard buffer;
    if (!buffer.acquire(record, PyBUF_SIMPLE)) return PyRef{};
    // Borrows the exporter's memory, so it may be used only while `buffer` lives. PyBUF_SIMPLE
    // asks for one contiguous block, which makes `len` the byte count.
    const std::span<const std::byte> bytes{static_cast<const std::byte*>(buffer.view().buf),
                                           static_cast<std::size_t>(buffer.view().len)};
    std::variant<tovik_mask::RecordOutline, tovik_mask::ReadFailure> read;
    {
        // The inner scope takes the lock back before any Python object is built below; the reader
        // yields only C++ values, kept in `read`.
        ReleasedGil released{state.released};
        read = tovik_mask::outline_record(bytes);
    }
    if (const auto* failure = std::get_if<tovik_mask::ReadFailure>(&read)) {
        const std::string why = tovik_mask::explain_why(*failure);
        return PyRef::steal(Py_BuildValue("(ns#)", static_cast<Py_ssize_t>(failure->offset),
                                          why.data(), static_cast<Py_ssize_t>(why.size())));
    }
    const auto& outline = std::get<tovik_mask::RecordOutline>(read);
    // "K" reads an unsigned long long from the variable arguments, hence the casts.
    return PyRef::steal(Py_BuildValue("(KKKNN)", static_cast<unsigned long long>(outline.rows),
                                      static_cast<unsigned long long>(outline.change_points),
                                      static_cast<unsigned long long>(outline.least_width),
                                      size_or_none(outline.width), size_or_none(outline.height)));
}

}  // namespace

const char* const describe_record_doc =
    "describe_record(record, /)\n"
    "--\n"
    "\n"
    "Reads a CompactMaskModel record and returns (rows, change points, least width, width,\n"
    "height): the number of rows it lists, the number of change points in them, 1 + the\n"
    "largest column (0 when there are none), and its size keys (None where it has none).\n"
    "For bytes that reconstruct_mask refuses it returns (offset, why): where and why.";

PyObject* describe_record_entry(PyObject* module, PyObject* record) noexcept {
    return guarded(module, [&](ModuleState& state) { return describe(state, record); });
}

}  // namespace tovik_mask_tools
