// describe_record(record, /) -> (rows, change points, least width): the record is read by
// the same decoder as reconstruct_mask, so it accepts and refuses exactly the same bytes.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>

#include "tovik_mask/core/model/decode.hpp"
#include "tovik_mask_tools/python/buffer.hpp"
#include "tovik_mask_tools/python/entries.hpp"
#include "tovik_mask_tools/python/entry_guard.hpp"
#include "tovik_mask_tools/python/released_gil.hpp"

namespace tovik_mask_tools {
namespace {

using tovik_mask::PyRef;

struct RecordSummary {
    std::size_t rows = 0;
    std::size_t points = 0;
    std::size_t least_width = 0;  // 1 + the largest column, 0 without change points
};

std::optional<RecordSummary> summarise(std::span<const std::byte> bytes) {
    const std::optional<tovik_mask::MaskModel> model = tovik_mask::decode_mask_model(bytes);
    if (!model) return std::nullopt;
    RecordSummary summary{.rows = model->row_count(), .points = model->point_count()};
    for (std::size_t i = 0; i < model->row_count(); ++i) {
        for (const tovik_mask::ChangePoint& point : model->row(i)) {
            summary.least_width = std::max<std::size_t>(summary.least_width, point.column + 1u);
        }
    }
    return summary;
}

PyRef describe(PyObject* record) {
    BufferGuard buffer;
    if (!buffer.acquire(record, PyBUF_SIMPLE)) return PyRef{};
    const std::span<const std::byte> bytes{static_cast<const std::byte*>(buffer.view().buf),
                                           static_cast<std::size_t>(buffer.view().len)};
    std::optional<RecordSummary> summary;
    {
        ReleasedGil released;
        summary = summarise(bytes);
    }
    if (!summary) {
        PyErr_SetString(PyExc_ValueError, "Failed to deserialize CompactMaskModel");
        return PyRef{};
    }
    return PyRef::steal(Py_BuildValue("(nnn)", static_cast<Py_ssize_t>(summary->rows),
                                      static_cast<Py_ssize_t>(summary->points),
                                      static_cast<Py_ssize_t>(summary->least_width)));
}

}  // namespace

const char* const describe_record_doc =
    "describe_record(record, /)\n"
    "--\n"
    "\n"
    "Reads a CompactMaskModel record and returns (rows, change points, least width):\n"
    "the number of rows it lists, the number of change points in them, and 1 + the largest\n"
    "column (0 when there are none). Refuses what reconstruct_mask refuses, with the same\n"
    "ValueError.";

PyObject* describe_record_entry(PyObject*, PyObject* record) noexcept {
    return run_guarded([&] { return describe(record); });
}

}  // namespace tovik_mask_tools
