"""Running the jobs of one command: in worker processes when there are several files, with a
progress bar on a terminal, failures reported as they come, results handed on in input
order, and a clean stop on an interrupt: the workers are ended at once, no new file is
started and no temporary file is left behind."""

from __future__ import annotations

import importlib.util
import multiprocessing
import signal
import sys
from collections.abc import Callable, Sequence
from concurrent.futures import Future, ProcessPoolExecutor, as_completed
from concurrent.futures.process import BrokenProcessPool
from typing import Any, TextIO

from tovik_mask_tools._files import remove_temps
from tovik_mask_tools._jobs import Outcome, failure_text

Job = tuple[Callable[..., Outcome], tuple[object, ...]]
_STOP_WAIT = 1.0  # seconds a stopped worker is given to go before it is killed
_NOT_DONE = "not done: a worker process ended abruptly"


class Stopped(KeyboardInterrupt):
    """The run was asked to stop (Ctrl-C, or a signal to end); ``status`` is the exit status
    that says so, ``done`` the files finished before. An interrupt, so that whatever lets
    Ctrl-C through lets this through too."""

    def __init__(self, status: int = 128 + signal.SIGINT, done: int = 0, total: int = 0) -> None:
        super().__init__(f"stopped after {done} of {total} files")
        self.status, self.done, self.total = status, done, total


def stop_on_signal(signum: int, frame: object) -> None:
    """A handler for the signals that ask a run to end: it ends as on Ctrl-C."""
    raise Stopped(128 + signum)


class Progress:
    """A bar on standard error while files are done, and lines that never cut into it."""

    def __init__(self, total: int, what: str, shown: bool) -> None:
        self._bar: Any = None
        if shown:
            from tqdm import tqdm  # type: ignore[import-untyped,unused-ignore]

            self._bar = tqdm(total=total, desc=what, unit="file", file=sys.stderr)

    def write(self, line: str, file: TextIO) -> None:
        if self._bar is not None:
            self._bar.write(line, file=file)
        else:
            print(line, file=file)
        file.flush()

    def step(self) -> None:
        if self._bar is not None:
            self._bar.update()

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()


def bar_available() -> bool:
    return importlib.util.find_spec("tqdm") is not None


def _worker_start() -> None:
    # A Ctrl-C on the terminal reaches the whole process group; the main process alone
    # decides what it means, and ends the workers itself.
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def _pool_context() -> multiprocessing.context.BaseContext:
    # Forking a process that already runs threads (the progress bar's) is unsafe; a fork
    # server that has imported the work once starts workers quickly without that risk.
    if "forkserver" in multiprocessing.get_all_start_methods():
        context = multiprocessing.get_context("forkserver")
        context.set_forkserver_preload(["tovik_mask_tools._runner"])
        return context
    return multiprocessing.get_context("spawn")


def _halt(pool: ProcessPoolExecutor) -> None:
    """Ends a pool now: nothing queued is started, and the running workers are stopped."""
    # The executor offers no way to end its workers before Python 3.14; its own table of
    # them is the one place they are known.
    processes = list((getattr(pool, "_processes", None) or {}).values())
    pool.shutdown(wait=False, cancel_futures=True)
    for process in processes:
        process.terminate()
    for process in processes:
        process.join(_STOP_WAIT)
        if process.is_alive():
            process.kill()
            process.join()


class _Settler:
    """Takes outcomes as they come, reports failures at once, and hands outcomes on in
    input order as soon as every earlier one is in."""

    def __init__(self, count: int, progress: Progress,
                 in_order: Callable[[Outcome], None] | None) -> None:
        self.outcomes: list[Outcome | None] = [None] * count
        self._progress = progress
        self._in_order = in_order
        self._next = 0

    def settle(self, index: int, outcome: Outcome, told: bool = False) -> None:
        """``told``: the failure was reported already, for many files at once."""
        self.outcomes[index] = outcome
        if outcome.error is not None and not told:
            self._progress.write(outcome.error_line(), sys.stderr)
        self._progress.step()
        while self._next < len(self.outcomes):
            ready = self.outcomes[self._next]
            if ready is None:
                break
            self._next += 1
            if self._in_order is not None:
                self._in_order(ready)

    def tell(self, line: str) -> None:
        self._progress.write(line, sys.stderr)

    def done(self) -> int:
        return sum(outcome is not None for outcome in self.outcomes)


def run(jobs: Sequence[Job], sources: Sequence[str], temps: Sequence[str], workers: int,
        what: str, show_bar: bool,
        in_order: Callable[[Outcome, Progress], None] | None = None) -> list[Outcome]:
    """Runs every job and returns the outcomes in input order. On an interrupt (raised as
    ``Stopped``) or any other exception the run stops at once and the exception goes on."""
    progress = Progress(len(jobs), what, show_bar and len(jobs) > 1)
    settler = _Settler(len(jobs), progress,
                       None if in_order is None else (lambda outcome: in_order(outcome, progress)))
    try:
        if len(jobs) <= 1 or workers <= 1:
            for index, (work, arguments) in enumerate(jobs):
                settler.settle(index, work(*arguments))
        else:
            _run_in_pool(jobs, sources, min(workers, len(jobs)), settler)
    except KeyboardInterrupt as interrupt:
        status = interrupt.status if isinstance(interrupt, Stopped) else 128 + signal.SIGINT
        raise Stopped(status, settler.done(), len(jobs)) from None
    finally:
        progress.close()
        remove_temps(list(temps))
    return [outcome for outcome in settler.outcomes if outcome is not None]


def _run_in_pool(jobs: Sequence[Job], sources: Sequence[str], workers: int,
                 settler: _Settler) -> None:
    pool = ProcessPoolExecutor(max_workers=workers, mp_context=_pool_context(),
                               initializer=_worker_start)
    try:
        pending: dict[Future[Outcome], int] = {
            pool.submit(work, *arguments): index for index, (work, arguments) in enumerate(jobs)}
        broken = False
        for future in as_completed(pending):
            index = pending[future]
            told = False
            try:
                outcome = future.result()
            except BrokenProcessPool:
                # A worker that died (killed, or out of memory) takes every file not yet
                # done along: say so once, not once for each of them.
                if not broken:
                    settler.tell("tovik-mask: a worker process ended abruptly (killed, or out "
                                 "of memory?); the files not yet done were not done")
                    broken = True
                outcome, told = Outcome(sources[index], error=_NOT_DONE), True
            except Exception as error:
                outcome = Outcome(sources[index], error=f"worker failed: {failure_text(error)}")
            settler.settle(index, outcome, told)
    except BaseException:
        _halt(pool)
        raise
    pool.shutdown(wait=True)
