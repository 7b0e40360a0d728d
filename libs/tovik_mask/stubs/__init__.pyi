import numpy as np
import numpy.typing as npt

__all__ = ["reconstruct_mask"]

def reconstruct_mask(
    bytes: bytes,
    width: int,
    height: int,
    scale: tuple[float] | None = None,
) -> npt.NDArray[np.float32]:
    """Reconstructs a grayscale mask from a serialized CompactMaskModel."""
