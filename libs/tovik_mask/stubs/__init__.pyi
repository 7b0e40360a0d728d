from typing import SupportsFloat, SupportsIndex

import numpy as np
import numpy.typing as npt

__all__ = ["reconstruct_mask"]

def reconstruct_mask(
    bytes: bytes,
    width: SupportsIndex,
    height: SupportsIndex,
    scale: tuple[SupportsFloat | SupportsIndex] | None = None,
) -> npt.NDArray[np.float32]:
    """Reconstructs a grayscale mask from a serialized CompactMaskModel."""
