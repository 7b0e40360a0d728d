from collections.abc import Buffer

def encode_mask(mask: Buffer, /) -> bytes:
    """Encodes a 2-D mask as the smallest CompactMaskModel record in array form."""

def describe_record(record: Buffer, /) -> tuple[int, int, int]:
    """Reads a CompactMaskModel record and returns (rows, change points, least width)."""

def row_kernels() -> tuple[str, tuple[str, ...]]:
    """The row kernels of the shared core: (the one in use, those this processor runs)."""
