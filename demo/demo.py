"""Reconstructs the bundled sample records and writes them side by side as one PNG,
each at its own size and upscaled by 2, with a short text summary beside it."""

import argparse
import json
from pathlib import Path

import numpy as np
from PIL import Image

from tovik_mask import reconstruct_mask

SAMPLES = Path(__file__).parent / "samples"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--out", type=Path, default=Path("out"), help="output folder")
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)

    tiles, lines = [], []
    for entry in json.loads((SAMPLES / "index.json").read_text()):
        record = (SAMPLES / entry["file"]).read_bytes()
        width, height = entry["width"], entry["height"]
        for scale in (None, (2.0,)):
            mask = reconstruct_mask(record, width, height, scale)
            tiles.append(mask)
            factor = "" if scale is None else f" scale={scale[0]}"
            lines.append(
                f"{entry['file']}{factor}: {mask.shape[1]}x{mask.shape[0]} {mask.dtype}, "
                f"{len(record)} record bytes, {mask.nbytes} array bytes, "
                f"mean {mask.mean():.4f}, max {mask.max():.4f}, "
                f"{np.count_nonzero(mask)} non-zero values"
            )

    gap = 8
    canvas = np.full(
        (max(t.shape[0] for t in tiles) + 2 * gap, sum(t.shape[1] + gap for t in tiles) + gap),
        40, np.uint8)
    x = gap
    for tile in tiles:
        canvas[gap:gap + tile.shape[0], x:x + tile.shape[1]] = np.rint(tile * 255).astype(np.uint8)
        x += tile.shape[1] + gap
    picture = args.out / "demo.png"
    Image.fromarray(canvas, mode="L").save(picture)
    summary = args.out / "demo.txt"
    summary.write_text("\n".join(lines) + "\n")
    print("\n".join(lines))
    print(f"wrote {picture} and {summary}")


if __name__ == "__main__":
    main()
