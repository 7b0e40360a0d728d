"""Masks in files: .npy arrays (NumPy alone) and images (Pillow, imported only when an image
is read or written, so that .npy work needs nothing else)."""

from __future__ import annotations

import importlib.util
import io
from pathlib import Path
from typing import TYPE_CHECKING, Any, BinaryIO

import numpy as np
import numpy.typing as npt

from tovik_mask_tools._files import Source
from tovik_mask_tools._sizes import memory_problem

if TYPE_CHECKING:
    from PIL.Image import Image

INSTALL_HINT = "pip install 'tovik-mask[cli]'"
GRAY_SOURCES = ("luma", "red", "green", "blue", "alpha")
_BAND_OF = {"red": "R", "green": "G", "blue": "B", "alpha": "A"}
_DEEP_MODES = ("I", "F")
_MODE_NAMES = {"P": "P (a colour palette)", "PA": "PA (a palette with alpha)",
               "LA": "LA (gray with alpha)"}


def pillow_missing() -> bool:
    return importlib.util.find_spec("PIL") is None


# The images a folder given to ``encode`` is taken to hold, beside its .npy files.
IMAGE_SUFFIXES = (".png", ".bmp", ".gif", ".tif", ".tiff", ".webp", ".pbm", ".pgm", ".ppm",
                  ".pnm", ".jpg", ".jpeg")
_ARRAY_MAGIC = b"\x93NUMPY"


def is_array_file(path: Path) -> bool:
    return path.suffix.lower() == ".npy"


def is_mask_file(name: str) -> bool:
    """A file that ``encode`` takes from a folder: an image or a .npy array, by its suffix."""
    suffix = Path(name).suffix.lower()
    return suffix == ".npy" or suffix in IMAGE_SUFFIXES


def is_array_source(source: Source) -> bool:
    """A .npy array rather than an image: by the suffix of a file, by the first bytes of
    standard input."""
    if source.data is not None:
        return source.data.startswith(_ARRAY_MAGIC)
    return is_array_file(Path(source.name))


def levels_of(mask: npt.NDArray[np.float32]) -> npt.NDArray[np.uint8]:
    """The 8-bit values behind a reconstructed mask, computed in place in its own buffer:
    each element is some v / 255 in single precision, which times 255 rounds back to v."""
    np.multiply(mask, np.float32(255), out=mask)
    np.rint(mask, out=mask)
    return mask.astype(np.uint8)


def write_mask(mask: npt.NDArray[Any], file: BinaryIO, as_array: bool) -> None:
    """.npy keeps the module's float32 values as they are; otherwise an 8-bit PNG, of the
    levels of a uint8 mask as they are."""
    if as_array:
        # The header, then the buffer as it is, in one write that reports a failure as the
        # system does (``np.save`` turns a short write into a count of bytes).
        format_ = np.lib.format
        format_.write_array_header_1_0(file, format_.header_data_from_array_1_0(mask))
        if mask.size:
            file.write(memoryview(np.ascontiguousarray(mask)).cast("B"))
        return
    from PIL import Image

    levels = mask if mask.dtype == np.uint8 else levels_of(mask)
    Image.fromarray(levels).save(file, format="PNG")


# ---------------------------------------------------------------------------------------------
# reading


def _first_bad(bad: npt.NDArray[np.bool_]) -> str:
    row, column = np.unravel_index(int(np.argmax(bad)), bad.shape)
    return f"row {row}, column {column}"


def _array_mask(array: npt.NDArray[Any]) -> npt.NDArray[Any]:
    """An array as ``encode_mask`` takes it: integers of 0 … 255 and booleans (as 0 and 255)
    become uint8, floats keep their precision in native byte order; others are refused."""
    if array.ndim != 2:
        raise ValueError(f"a mask is a 2-D array, and this one has shape {array.shape}")
    kind = array.dtype.kind
    if kind == "b":
        return array.astype(np.uint8) * np.uint8(255)
    if kind in "iu":
        if array.dtype == np.uint8:
            return array
        bad = (array < 0) | (array > 255)
        if bad.any():
            value = array[np.unravel_index(int(np.argmax(bad)), bad.shape)]
            raise ValueError(f"the value at {_first_bad(bad)} is {value}; "
                             "an integer mask holds values of 0 to 255")
        return array.astype(np.uint8)
    if kind == "f" and array.dtype.itemsize in (4, 8):
        return array.astype(array.dtype.newbyteorder("="), copy=False)
    raise TypeError(f"a mask holds integers of 0 to 255, booleans, or float32 or float64 "
                    f"values in [0, 1], not dtype {array.dtype}")


def _gray_palette(image: Image) -> bool:
    palette = image.getpalette() or []
    return "transparency" not in image.info and all(
        palette[i] == palette[i + 1] == palette[i + 2] for i in range(0, len(palette) - 2, 3))


def _colour_refusal(image: Image) -> ValueError:
    has_alpha = "A" in image.getbands() or "transparency" in image.info
    channels = "red, green, blue or alpha" if has_alpha else "red, green or blue"
    return ValueError(
        f"a mask is 8-bit gray, and this image is {_MODE_NAMES.get(image.mode, image.mode)}; "
        "save it as 8-bit grayscale, "
        f"or pass --gray-from luma (0.299 R + 0.587 G + 0.114 B) or --gray-from one of "
        f"{channels} to take that channel")


def _gray_image(image: Image, gray_from: str | None) -> Image:
    """The image as 8-bit gray: gray, bilevel and gray-palette images as they are; colour
    ones only by the conversion ``gray_from`` names, never silently."""
    mode = image.mode
    if mode in _DEEP_MODES or mode.startswith("I;"):
        # Converting these to 8 bits clips rather than scales: refuse, don't guess.
        raise ValueError(f"a mask holds 8-bit values, and this image has mode {mode}; "
                         "save it as 8-bit grayscale PNG or as .npy")
    if mode == "L":
        return image
    if mode == "1" or (mode == "P" and gray_from is None and _gray_palette(image)):
        return image.convert("L")  # bilevel as 0 and 255, a gray palette as its levels
    if gray_from is None:
        raise _colour_refusal(image)
    if gray_from == "luma":
        return image.convert("L")
    band = _BAND_OF[gray_from]
    if band == "A" and "A" not in image.getbands():
        if "transparency" not in image.info:  # converting would make up an opaque one
            raise ValueError(f"--gray-from alpha: this image ({mode}) has no alpha channel")
        image = image.convert("RGBA")
    elif band not in image.getbands():
        image = image.convert("RGB")
    return image.getchannel(band)


def _read_image(source: Source, gray_from: str | None) -> npt.NDArray[np.uint8]:
    from PIL import Image, UnidentifiedImageError

    # The images this command writes itself may be far larger than Pillow's guard against
    # decompression bombs allows; the bound that matters is the memory reading them needs.
    Image.MAX_IMAGE_PIXELS = None
    if source.data is None:
        opened = Image.open(source.name)
    else:
        try:
            opened = Image.open(io.BytesIO(source.data))
        except UnidentifiedImageError:  # whose message would name a buffer object
            raise ValueError("cannot identify image file: neither a .npy array nor an image "
                             "of a known format") from None
    with opened as image:
        width, height = image.size
        pixel_bytes = max(len(image.getbands()), 1) * (4 if image.mode in _DEEP_MODES else 1)
        problem = memory_problem(width * height * (pixel_bytes + 1),
                                 f"reading this {width} x {height} image")
        if problem:
            raise MemoryError(problem)
        return np.asarray(_gray_image(image, gray_from))


def read_mask(source: Source, gray_from: str | None) -> npt.NDArray[Any]:
    """The mask in ``source``: a .npy array (a file mapped, not read whole) or an image."""
    if is_array_source(source):
        if source.data is not None:
            return _array_mask(np.load(io.BytesIO(source.data), allow_pickle=False))
        return _array_mask(np.load(source.name, mmap_mode="r", allow_pickle=False))
    return _read_image(source, gray_from)
