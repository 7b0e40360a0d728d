#include "tovik_mask_tools/python/mask_buffer.hpp"

#include <bit>
#include <optional>
#include <string>
#include <string_view>

namespace tovik_mask_tools {
namespace {

using tovik_mask::PyRef;

struct ElementType {
    ElementKind kind;
    bool swapped;
};

constexpr bool little_endian = std::endian::native == std::endian::little;

// The struct-module letters of one element, with the byte order's prefix if any. Sizes come
// from the itemsize, which exporters state exactly, rather than from the letter (whose size
// depends on the prefix: 'l' is 8 bytes natively here, 4 in standard sizes).
std::optional<ElementType> element_type_of(std::string_view format, Py_ssize_t itemsize) noexcept {
    bool swapped = false;
    if (!format.empty()) {
        switch (format[0]) {
        case '@':
        case '=': format.remove_prefix(1); break;
        case '<': swapped = !little_endian; format.remove_prefix(1); break;
        case '>':
        case '!': swapped = little_endian; format.remove_prefix(1); break;
        default: break;
        }
    }
    if (format.size() != 1) return std::nullopt;
    const char letter = format[0];
    constexpr std::string_view signed_letters = "bhilqn";
    constexpr std::string_view unsigned_letters = "BHILQN";
    const bool is_signed = signed_letters.find(letter) != std::string_view::npos;
    const bool is_unsigned = unsigned_letters.find(letter) != std::string_view::npos;
    if (is_signed || is_unsigned) {
        switch (itemsize) {
        case 1: return ElementType{is_signed ? ElementKind::i8 : ElementKind::u8, false};
        case 2: return ElementType{is_signed ? ElementKind::i16 : ElementKind::u16, swapped};
        case 4: return ElementType{is_signed ? ElementKind::i32 : ElementKind::u32, swapped};
        case 8: return ElementType{is_signed ? ElementKind::i64 : ElementKind::u64, swapped};
        default: return std::nullopt;
        }
    }
    if (letter == '?' && itemsize == 1) return ElementType{ElementKind::b8, false};
    // Floats are taken in the machine's byte order only.
    if (swapped) return std::nullopt;
    if (letter == 'f' && itemsize == 4) return ElementType{ElementKind::f32, false};
    if (letter == 'd' && itemsize == 8) return ElementType{ElementKind::f64, false};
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

const char* const accepted_types =
    "bool or integer values, or float32 or float64 values in native byte order";

// Looked up on the type first, so that a property (PIL's __array_interface__ copies the
// image) is not run here as well as in numpy.asarray; then on the instance, which may hold
// an interface of its own (NumPy reads the two interfaces from instances too).
bool offers_array_protocol(PyObject* mask) {
    PyObject* const type = reinterpret_cast<PyObject*>(Py_TYPE(mask));
    for (const char* name : {"__array_interface__", "__array_struct__", "__array__"}) {
        if (PyObject_HasAttrString(type, name)) return true;
    }
    for (const char* name : {"__array_interface__", "__array_struct__"}) {
        if (PyObject_HasAttrString(mask, name)) return true;
    }
    return false;
}

}  // namespace

PyRef mask_exporter(PyObject* mask) {
    if (PyObject_CheckBuffer(mask)) return PyRef::take(mask);
    if (!offers_array_protocol(mask)) {
        PyErr_Format(PyExc_TypeError,
                     "encode_mask() takes a 2-D array (a NumPy array, a buffer, or an object "
                     "NumPy views as an array, such as a grayscale PIL image), not %.200s",
                     Py_TYPE(mask)->tp_name);
        return PyRef{};
    }
    const PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
    if (!numpy) return PyRef{};
    PyRef array = PyRef::steal(PyObject_CallMethod(numpy.get(), "asarray", "(O)", mask));
    if (array && !PyObject_CheckBuffer(array.get())) {
        PyErr_Format(PyExc_TypeError, "encode_mask(): numpy.asarray() made a %.200s of it, "
                     "not an array", Py_TYPE(array.get())->tp_name);
        return PyRef{};
    }
    return array;
}

bool acquire_mask_buffer(BufferGuard& buffer, PyObject* exporter) {
    if (buffer.acquire(exporter, PyBUF_RECORDS_RO)) return true;
    // NumPy exports no buffer for some dtypes (datetime64, for one): name the dtype instead.
    PyRef error = PyRef::steal(PyErr_GetRaisedException());
    const bool refused = PyErr_GivenExceptionMatches(error.get(), PyExc_ValueError) ||
                         PyErr_GivenExceptionMatches(error.get(), PyExc_BufferError);
    if (refused && PyObject_HasAttrString(exporter, "dtype")) {
        const std::string name = element_type_name(exporter, "");
        PyErr_SetString(PyExc_TypeError,
                        ("encode_mask() takes " + std::string{accepted_types} + ", not " + name)
                            .c_str());
        return false;
    }
    PyErr_SetRaisedException(error.release());
    return false;
}

Checked<MaskView> mask_view_of(const Py_buffer& view, PyObject* exporter) {
    if (view.ndim != 2) {
        return Refusal{PyExc_ValueError, "encode_mask() takes a 2-D array, not one of " +
                                             std::to_string(view.ndim) + " dimensions"};
    }
    const std::string_view format = view.format != nullptr ? view.format : "B";
    const std::optional<ElementType> type = element_type_of(format, view.itemsize);
    if (!type) {
        return Refusal{PyExc_TypeError, "encode_mask() takes " + std::string{accepted_types} +
                                            ", not " + element_type_name(exporter, format)};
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
        .kind = type->kind,
        .swapped = type->swapped,
        .height = height,
        .width = width,
        .row_stride = view.strides[0],
        .column_stride = view.strides[1],
    };
}

}  // namespace tovik_mask_tools
