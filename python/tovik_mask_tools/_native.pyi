from collections.abc import Buffer, Mapping, Sequence
from typing import Any, Protocol, TypeAlias, type_check_only

@type_check_only
class _ArrayInterface(Protocol):
    @property
    def __array_interface__(self) -> Mapping[str, Any]: ...

@type_check_only
class _ArrayStruct(Protocol):
    @property
    def __array_struct__(self) -> object: ...

@type_check_only
class _ArrayMethod(Protocol):
    def __array__(self) -> object: ...

# A buffer, or what NumPy views as an array through its protocols (a PIL image, say).
MaskLike: TypeAlias = Buffer | _ArrayInterface | _ArrayStruct | _ArrayMethod

def encode_mask(mask: MaskLike, /, *, with_size: bool = False) -> bytes:
    """Encodes a 2-D mask as the smallest CompactMaskModel record."""

def describe_record(
    record: Buffer, /
) -> tuple[int, int, int, int | None, int | None] | tuple[int, str]:
    """(rows, change points, least width, width, height), or (offset, why) when refused."""

def mask_size(width: int, height: int, scale: object, /) -> tuple[int, int]:
    """The (rows, columns) of the masks for records of width x height, resized by `scale`."""

def scaled_size(size: int, factor: float, /) -> int:
    """One dimension after a resize by `factor`, as reconstruct_mask computes it."""

def decode_masks(records: Sequence[Buffer], width: int, height: int, scale: object, out: Buffer,
                 threads: int, /) -> tuple[int, str] | None:
    """Decodes record k into out[k]; None, or the first record that failed."""

def settle_released_calls() -> None:
    """At exit: native calls keep the interpreter lock from now on; waits for those that let it go."""
def row_kernels() -> tuple[str, tuple[str, ...]]:
    """The row kernels of the shared core: (the one in use, those this processor runs)."""
