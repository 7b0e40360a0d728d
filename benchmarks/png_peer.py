"""What a user would otherwise store: the mask as a PNG, decoded with OpenCV and scaled to
float32 in the usual way."""

from __future__ import annotations

import numpy as np

try:
    import cv2
except ImportError:  # the benchmark says so and leaves this peer out
    cv2 = None  # type: ignore[assignment]


def available() -> bool:
    return cv2 is not None


def encode(grid: np.ndarray) -> bytes:
    ok, png = cv2.imencode(".png", grid)
    if not ok:
        raise RuntimeError("OpenCV could not encode the PNG")
    return png.tobytes()


def decode(png: bytes) -> np.ndarray:
    image = cv2.imdecode(np.frombuffer(png, dtype=np.uint8), cv2.IMREAD_UNCHANGED)
    if image is None:
        raise RuntimeError("OpenCV could not decode the PNG")
    return image.astype(np.float32) / np.float32(255)
