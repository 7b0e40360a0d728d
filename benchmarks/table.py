"""The printed table: median times side by side, their ratio, the target and the verdict."""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class Target:
    limit: float
    strict: bool = False  # "faster than": the ratio must stay below the limit

    def met(self, ratio: float) -> bool:
        return ratio < self.limit if self.strict else ratio <= self.limit

    def __str__(self) -> str:
        return f"{'<' if self.strict else '<='} {self.limit:g}"


@dataclass(frozen=True)
class Row:
    case: str
    time: float | None  # None: the module cannot do this case (yet)
    reference: str
    reference_time: float | None
    target: Target | None


def format_seconds(seconds: float | None) -> str:
    if seconds is None:
        return "n/a"
    if seconds < 1e-3:
        return f"{seconds * 1e6:.1f} us"
    if seconds < 1:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds:.2f} s"


def print_table(rows: list[Row]) -> None:
    print(f"{'case':<30} {'median':>10}  {'reference':<26} {'median':>10} {'ratio':>7} "
          f"{'target':>8}  result")
    for row in rows:
        if row.time is None or row.reference_time is None:
            ratio, verdict = "", "not available"
        else:
            value = row.time / row.reference_time
            ratio = f"{value:.3f}"
            verdict = "-" if row.target is None else ("PASS" if row.target.met(value) else "MISS")
        target = "" if row.target is None else str(row.target)
        print(f"{row.case:<30} {format_seconds(row.time):>10}  {row.reference:<26} "
              f"{format_seconds(row.reference_time):>10} {ratio:>7} {target:>8}  {verdict}")
