"""Where the time of a call goes: parts of it timed beside the whole call, as shares of it.

The record refused at its end is the record in map form with a second key holding 0xc1: the
module decodes all of it, expanding the rows into the output as it goes, then refuses it, so it
costs the call without the hand-off to NumPy. The fixed cost of a call is a call on an empty
1x1 record. Writing the output is numpy.full of the output's shape, with and without NumPy's
huge-page advice, which tells how much of a write the page faults take.
"""

from __future__ import annotations

import tovik_mask

from calls import Call, decoding_call, full_call, module_call, without_huge_pages, zeros_call
from table import format_seconds
from timing import side_by_side

EMPTY_RECORD = bytes.fromhex("91 90")  # [[]]: no rows


def print_breakdown(cases: dict, unavailable: dict[str, str], repetitions: int,
                    small_loops: int) -> None:
    print("where the time goes (parts timed beside the whole call):")
    dense, small, up = (cases[name][0] for name in ("dense", "small", "upscale"))
    full = full_call(dense.height, dense.width)
    full_up = full_call(2 * up.height, 2 * up.width)
    parts_of: dict[str, list[Call | None]] = {
        "dense": [full, without_huge_pages(full)],
        "small": [Call("a call on an empty 1x1 record",
                       lambda: tovik_mask.reconstruct_mask(EMPTY_RECORD, 1, 1)),
                  zeros_call(small.height, small.width)],
        "upscale": [Call(f"the {up.width}x{up.height} source, unscaled", module_call(up).run),
                    full_up, without_huge_pages(full_up)],
    }
    for name, extra in parts_of.items():
        if name in unavailable:
            print(f"  {name}: not available")
            continue
        record, scale = cases[name]
        parts = [decoding_call(record)] + [part for part in extra if part is not None]
        loops = small_loops if name == "small" else 1
        whole, *times = side_by_side([module_call(record, scale).run] + [p.run for p in parts],
                                     repetitions, loops)
        print(f"  {name}: the call {format_seconds(whole)}")
        for part, seconds in zip(parts, times):
            print(f"    {part.label:<44} {format_seconds(seconds):>10}  {seconds / whole:>5.0%}")
