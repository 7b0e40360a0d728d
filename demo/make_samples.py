"""Writes the demo's sample records (run once; the results are committed beside it).

The records are encoded with the msgpack package, independently of tovik_mask.
"""

import json
import math
from pathlib import Path

import msgpack

HERE = Path(__file__).parent / "samples"


def runs_of(row):
    """Change points of one row of 8-bit values: one where the value changes."""
    points, previous = [], 0
    for column, value in enumerate(row):
        if value != previous:
            points.append([column, value])
            previous = value
    return points


def disc(width, height):
    cx, cy, r = width / 2, height / 2, min(width, height) * 0.4
    return [[255 if (x - cx) ** 2 + (y - cy) ** 2 <= r * r else 0 for x in range(width)]
            for y in range(height)]


def rings(width, height):
    cx, cy = width / 2, height / 2
    return [[int(127.5 + 127.5 * math.cos(math.hypot(x - cx, y - cy) / 4)) // 32 * 36
             for x in range(width)] for y in range(height)]


def steps(width, height):
    return [[(x * 8 // width) * 36 if y < height * 3 // 4 else 0 for x in range(width)]
            for y in range(height)]


def main():
    HERE.mkdir(exist_ok=True)
    index = []
    for name, make, width, height, form in [
        ("disc", disc, 96, 96, "array"),
        ("rings", rings, 96, 96, "map"),
        ("steps", steps, 96, 64, "array"),
    ]:
        rows = [runs_of(row) for row in make(width, height)]
        record = [rows] if form == "array" else {"data": rows}
        path = HERE / f"{name}.msgpack"
        path.write_bytes(msgpack.packb(record))
        index.append({"file": path.name, "width": width, "height": height})
    (HERE / "index.json").write_text(json.dumps(index, indent=2) + "\n")


if __name__ == "__main__":
    main()
