"""Reconstructs the bundled sample records and writes them side by side as one PNG,
each at its own size and upscaled by 2, with a short text summary beside it. Then encodes
a synthetic mask with tovik_mask_tools.encode_mask and checks its round trip, and runs the
tovik-mask command line on the samples (info, and decode into a folder of PNGs)."""

import argparse
import json
import subprocess
import sys
from collections import defaultdict
from pathlib import Path

import numpy as np
from PIL import Image

from tovik_mask import reconstruct_mask
from tovik_mask_tools import encode_mask

SAMPLES = Path(__file__).parent / "samples"


def synthetic_mask(width: int = 160, height: int = 120) -> np.ndarray:
    """A hard-edged ring with a softer rim over a stepped band: long runs, a few levels."""
    y, x = np.mgrid[0:height, 0:width]
    off_ring = np.abs(np.hypot(x - width / 2, y - height / 2) - height / 3)
    ring = np.where(off_ring < 6, 255, np.where(off_ring < 9, 128, 0))
    band = np.where(y > height * 0.85, (x // 20) * 16, 0)
    return np.maximum(ring, band).astype(np.uint8)


def encoder_lines() -> list[str]:
    mask = synthetic_mask()
    record = encode_mask(mask)
    height, width = mask.shape
    back = reconstruct_mask(record, width, height)
    exact = np.array_equal(back, mask.astype(np.float32) / np.float32(255))
    again = encode_mask(back)  # the float32 values map back to the same levels
    return [
        f"encode_mask: synthetic {width}x{height} mask, {len(record)} record bytes for "
        f"{mask.size} raw bytes ({len(record) / mask.size:.3f}); round trip exact: {exact}; "
        f"re-encoding the reconstructed floats gives the same record: {again == record}",
    ]


def command_line(*args: str) -> list[str]:
    """Runs tovik-mask with `args`; its output lines, standard output then standard error."""
    done = subprocess.run([sys.executable, "-m", "tovik_mask_tools.cli", *args],
                          capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise SystemExit(f"tovik-mask {args[0]} failed:\n{done.stderr}")
    return done.stdout.splitlines()


def command_line_lines(entries: list[dict], out: Path) -> list[str]:
    files = [str(SAMPLES / entry["file"]) for entry in entries]
    lines = [f"$ tovik-mask info {' '.join(entry['file'] for entry in entries)}"]
    lines += [line.replace(str(SAMPLES) + "/", "") for line in command_line("info", *files)]
    decoded = out / "decoded"
    decoded.mkdir(parents=True, exist_ok=True)
    by_size = defaultdict(list)
    for entry, path in zip(entries, files):
        by_size[entry["width"], entry["height"]].append(path)
    for (width, height), paths in by_size.items():
        command_line("decode", *paths, "--width", str(width), "--height", str(height),
                     "-o", str(decoded), "--force")  # a run again replaces its own outputs
    written = sorted(p.name for p in decoded.glob("*.png"))
    lines.append(f"$ tovik-mask decode ... -o {decoded}: wrote {', '.join(written)}")
    return lines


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
    lines += encoder_lines()
    lines += command_line_lines(json.loads((SAMPLES / "index.json").read_text()), args.out)

    picture = args.out / "demo.png"
    Image.fromarray(canvas, mode="L").save(picture)
    summary = args.out / "demo.txt"
    summary.write_text("\n".join(lines) + "\n")
    print("\n".join(lines))
    print(f"wrote {picture} and {summary}")


if __name__ == "__main__":
    main()
