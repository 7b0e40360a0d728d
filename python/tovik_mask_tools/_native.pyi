from collections.abc import Buffer, Sequence

def encode_mask(mask: Buffer, /) -> bytes:
    """Encodes a 2-D mask as the smallest CompactMaskModel record in array form."""

def describe_record(
    record: Buffer, /
) -> tuple[int, int, int, int | None, int | None] | tuple[int, str]:
    """(rows, change points, least width, width, height), or (offset, why) when refused."""

def mask_size(width: int, height: int, scale: object, /) -> tuple[int, int]:
    """The (rows, columns) of the masks for records of width x height, resized by `scale`."""

def decode_masks(records: Sequence[Buffer], width: int, height: int, scale: object, out: Buffer,
                 threads: int, /) -> tuple[int, str] | None:
    """Decodes record k into out[k]; None, or the first record that failed."""

def settle_released_calls() -> None:
    """At exit: native calls keep the interpreter lock from now on; waits for those that let it go."""
def row_kernels() -> tuple[str, tuple[str, ...]]:
    """The row kernels of the shared core: (the one in use, those this processor runs)."""
