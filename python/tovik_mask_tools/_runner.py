"""Running the jobs of one command: in worker processes when there are several files and
more than one job may run, with a progress bar on a terminal, failures reported as they come
(or in input order, for ``info``), results handed on in input order, and a clean stop on
Ctrl-C, SIGTERM or SIGHUP: the workers are ended at once, no new file is started and no
temporary file is left behind.

A stop is the main process's alone. The signals that ask for one are held back while the
worker pool's helper processes start (the fork server and the resource tracker, whose
workers and selves keep that mask for life), so that a signal to the whole process group, as
a closed terminal sends, reaches only the main process; it ends the workers itself. After the
first such signal the others are ignored, so that nothing cuts into the cleaning up.
"""

from __future__ import annotations

import contextlib
import importlib.util
import multiprocessing
import queue
import signal
import sys
import threading
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import Future, ProcessPoolExecutor
from concurrent.futures.process import BrokenProcessPool
from typing import Any, TextIO

from tovik_mask_tools._files import remove_temps
from tovik_mask_tools._jobs import Outcome, failure_text

Job = tuple[Callable[..., Outcome], tuple[object, ...]]
ENDING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
_STOP_WAIT = 1.0  # seconds a killed worker is given to be gone
_WAKE_EVERY = 0.1  # seconds between looks for a signal another thread took in
_NOT_DONE = "not done: a worker process ended abruptly"
_stopping = False


class Stopped(KeyboardInterrupt):
    """The run was asked to stop (Ctrl-C, or a signal to end); ``status`` is the exit status
    that says so, ``done`` the files finished before. An interrupt, so that whatever lets
    Ctrl-C through lets this through too."""

    def __init__(self, status: int = 128 + signal.SIGINT, done: int = 0, total: int = 0) -> None:
        super().__init__(f"stopped after {done} of {total} files")
        self.status, self.done, self.total = status, done, total


def stop_on_signal(signum: int, frame: object) -> None:
    """A handler for the signals that ask a run to end: the first one ends it as Ctrl-C
    does, with its own exit status; later ones find it ending already."""
    global _stopping
    if _stopping:
        return
    _stopping = True
    raise Stopped(128 + signum)


def stop_on_ending_signals() -> None:
    """Each ending signal stops the run, except one that the run was started ignoring (as
    `nohup` starts it ignoring SIGHUP, or a shell script a background job ignoring SIGINT):
    that one stays ignored, as the one who started the run asked."""
    global _stopping
    _stopping = False
    for ending in ENDING_SIGNALS:
        if signal.getsignal(ending) != signal.SIG_IGN:
            signal.signal(ending, stop_on_signal)


@contextlib.contextmanager
def _signals_held() -> Iterator[None]:
    """The ending signals wait (in the kernel) until the block is left; processes started
    meanwhile hold them back for good."""
    before = signal.pthread_sigmask(signal.SIG_BLOCK, ENDING_SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)


class Progress:
    """A bar on standard error while files are done, and lines that never cut into it."""

    def __init__(self, total: int, what: str, shown: bool) -> None:
        self._bar: Any = None
        if shown:
            from tqdm import tqdm  # type: ignore[import-untyped,unused-ignore]

            # tqdm's own lock is also a lock between processes, whose semaphore needs the
            # resource tracker (started unprotected, here); the bar is the main process's.
            tqdm.set_lock(threading.RLock())
            tqdm.monitor_interval = 0  # no thread of its own, to take in a signal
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
    # The ending signals are held back already (inherited); Ctrl-C is ignored as well,
    # should a worker ever be started without that mask.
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
    """Ends a pool now: nothing queued is started, and the running workers are killed (they
    hold back the signals that would ask them to end)."""
    # The executor offers no way to end its workers before Python 3.14; its own table of
    # them, and this process's children, are where they are known. They are killed before
    # the shutdown: from 3.14 on, the executor ends what is left of a broken pool with
    # SIGTERM, which they hold back, waits for them, and its shutdown waits for that (its
    # table may be emptied by then).
    processes = list((getattr(pool, "_processes", None) or {}).values())
    processes += [child for child in multiprocessing.active_children() if child not in processes]
    for process in processes:
        process.kill()
    pool.shutdown(wait=False, cancel_futures=True)
    for process in processes:
        process.join(_STOP_WAIT)


class _Settler:
    """Takes outcomes as they come, reports failures at once (or in input order), and hands
    outcomes on in input order as soon as every earlier one is in."""

    def __init__(self, count: int, progress: Progress,
                 in_order: Callable[[Outcome], None] | None, errors_in_order: bool) -> None:
        self.outcomes: list[Outcome | None] = [None] * count
        self._told = [False] * count
        self._progress = progress
        self._in_order = in_order
        self._errors_in_order = errors_in_order
        self._next = 0

    def settle(self, index: int, outcome: Outcome, told: bool = False) -> None:
        """``told``: the failure was reported already, for many files at once."""
        self.outcomes[index] = outcome
        self._told[index] = told
        if outcome.error is not None and not told and not self._errors_in_order:
            self._progress.write(outcome.error_line(), sys.stderr)
        self._progress.step()
        while self._next < len(self.outcomes):
            ready = self.outcomes[self._next]
            if ready is None:
                break
            if self._errors_in_order and ready.error is not None and not self._told[self._next]:
                self._progress.write(ready.error_line(), sys.stderr)
            self._next += 1
            if self._in_order is not None:
                self._in_order(ready)

    def tell(self, line: str) -> None:
        self._progress.write(line, sys.stderr)

    def done(self) -> int:
        return sum(outcome is not None for outcome in self.outcomes)


def run(jobs: Sequence[Job], sources: Sequence[str], temps: Sequence[str], workers: int,
        what: str, show_bar: bool,
        in_order: Callable[[Outcome, Progress], None] | None = None,
        errors_in_order: bool = False) -> list[Outcome]:
    """Runs every job and returns the outcomes in input order. On an interrupt (raised as
    ``Stopped``) or any other exception the run stops at once and the exception goes on.
    ``errors_in_order``: failures are reported in input order too, each line in its turn
    among those ``in_order`` writes."""
    progress = Progress(len(jobs), what, show_bar and len(jobs) > 1)
    settler = _Settler(len(jobs), progress,
                       None if in_order is None else (lambda outcome: in_order(outcome, progress)),
                       errors_in_order)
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
        with _signals_held():
            progress.close()
            remove_temps(list(temps))
    return [outcome for outcome in settler.outcomes if outcome is not None]


def _next_finished(finished: queue.SimpleQueue[int]) -> int:
    """The next job that finished. Waits in short spells: a signal that another thread took
    in is acted on between them."""
    while True:
        try:
            return finished.get(timeout=_WAKE_EVERY)
        except queue.Empty:
            pass


def _outcome(future: Future[Outcome], source: str) -> tuple[Outcome, bool]:
    """A finished job's outcome, and whether the run reported it already."""
    try:
        return future.result(), False
    except BrokenProcessPool:
        # A worker that died (killed, or out of memory) takes every file not yet done
        # along: the run says so once, not once for each of them.
        return Outcome(source, error=_NOT_DONE), True
    except Exception as error:
        return Outcome(source, error=f"worker failed: {failure_text(error)}"), False


def _announce(finished: queue.SimpleQueue[int],
              index: int) -> Callable[[Future[Outcome]], None]:
    def announce(_: Future[Outcome]) -> None:
        finished.put(index)
    return announce


def _run_in_pool(jobs: Sequence[Job], sources: Sequence[str], workers: int,
                 settler: _Settler) -> None:
    finished: queue.SimpleQueue[int] = queue.SimpleQueue()
    futures: list[Future[Outcome]] = []
    with _signals_held():
        pool = ProcessPoolExecutor(max_workers=workers, mp_context=_pool_context(),
                                   initializer=_worker_start)
        try:
            for index, (work, arguments) in enumerate(jobs):
                future = pool.submit(work, *arguments)
                future.add_done_callback(_announce(finished, index))
                futures.append(future)
        except BaseException:
            _halt(pool)
            raise
    try:
        broken = False
        for _ in range(len(jobs)):
            index = _next_finished(finished)
            outcome, told = _outcome(futures[index], sources[index])
            if told and not broken:
                settler.tell("tovik-mask: a worker process ended abruptly (killed, or out "
                             "of memory?); the files not yet done were not done")
                broken = True
            settler.settle(index, outcome, told)
    except BaseException:
        with _signals_held():
            _halt(pool)
        raise
    if broken:
        _halt(pool)
    else:
        pool.shutdown(wait=True)
