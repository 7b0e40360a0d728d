#include "tovik_mask_tools/python/mask_buffer.hpp"

#include <bit>
#include <optional>
#include <string>
#include <string_view>

namespace tovik_mask_tools {
namespace {

using tovik_mask::PyRef;

constexpr char native_order = std::endian::native == std::endian::little ? '<' : '>';

std::optional<ElementKind> kind_of(std::string_view format, Py_ssize_t itemsize) noexcept {
    if (!format.empty() && (format[0] == '@' || format[0] == '=' || format[0] == native_order)) {
        format.remove_prefix(1);
    }
    if (format == "B" && itemsize == 1) return ElementKind::u8;
    if (format == "f" && itemsize == 4) return ElementKind::f32;
    if (format == "d" && itemsize == 8) return ElementKind::f64;
    return std::nullopt;
}

// "dtype int64" for a NumPy array, "buffer format 'q'" for other exporters.
std::string element_type_name(PyObject* exporter, std::string_view format) {
    PyRef dtype = PyRef::steal(PyObject_GetAttrString(exporter, "dtype"));
    if (dtype) {
        PyRef text = PyRef::steal(PyObject_Str(dtype.get()));
        if (text) {
            Py_ssize_t size = 0;
            if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size)) {
                return "dtype " + std::string{utf8, static_cast<std::size_t>(size)};
            }
        }
    }
    PyErr_Clear();
    return "buffer format '" + std::string{format} + "'";
}

}  // namespace

Checked<MaskView> mask_view_of(const Py_buffer& view, PyObject* exporter) {
    if (view.ndim != 2) {
        return Refusal{PyExc_ValueError, "encode_mask() takes a 2-D array, not one of " +
                                             std::to_string(view.ndim) + " dimensions"};
    }
    const std::string_view format = view.format != nullptr ? view.format : "B";
    const std::optional<ElementKind> kind = kind_of(format, view.itemsize);
    if (!kind) {
        return Refusal{PyExc_TypeError,
                       "encode_mask() takes uint8, float32 or float64 values in native byte "
                       "order, not " + element_type_name(exporter, format)};
    }
    const auto height = static_cast<std::size_t>(view.shape[0]);
    const auto width = static_cast<std::size_t>(view.shape[1]);
    if (width > max_width) {
        return Refusal{PyExc_ValueError,
                       "encode_mask() cannot encode a mask " + std::to_string(width) +
                           " columns wide: change-point columns go up to 65535, so a mask "
                           "is at most 65536 columns wide"};
    }
    return MaskView{
        .origin = static_cast<const std::byte*>(view.buf),
        .kind = *kind,
        .height = height,
        .width = width,
        .row_stride = view.strides[0],
        .column_stride = view.strides[1],
    };
}

}  // namespace tovik_mask_tools
