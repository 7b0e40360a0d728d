"""Internal failures: the exception class, the report on standard error, and recovery."""

import re

import msgpack
import pytest

from conftest import is_internal_failure
from tovik_mask import reconstruct_mask

OUTSIDE = msgpack.packb([[[[5, 1]]]])  # a change point at column 5
REPORT_HEAD = re.compile(r"^thread '[^']+' .*[\w./]+:\d+:\d+:$")

FAIL_TWICE = """
import msgpack, tovik_mask
bad = msgpack.packb([[[[5, 1]]]])
for _ in range(2):
    try:
        tovik_mask.reconstruct_mask(bad, 2, 1)
    except BaseException as e:
        print(type(e).__name__, str(e), flush=True)
"""


def test_the_class_is_a_base_exception_outside_the_module():
    with pytest.raises(BaseException) as first:
        reconstruct_mask(OUTSIDE, 2, 1)
    with pytest.raises(BaseException) as second:
        reconstruct_mask(b"\x91\x90", 2**63, 1)
    cls = type(first.value)
    assert is_internal_failure(first.value)
    assert cls.__bases__ == (BaseException,)
    assert not issubclass(cls, Exception)
    assert type(second.value) is cls
    assert first.value.args == ("index out of bounds",)
    assert cls.__doc__.startswith("\n") and cls.__doc__.endswith("\n")
    import tovik_mask
    assert cls not in vars(tovik_mask).values()


def test_except_exception_does_not_catch_it_and_the_next_call_works():
    caught = None
    try:
        try:
            reconstruct_mask(OUTSIDE, 2, 1)
        except Exception:  # noqa: BLE001 - the point is that this does not catch it
            pytest.fail("an internal failure was caught as an Exception")
    except BaseException as e:
        caught = e
    assert caught is not None and is_internal_failure(caught)
    assert reconstruct_mask(OUTSIDE, 6, 1)[0, 5] == pytest.approx(1 / 255)


def test_report_lines_and_the_hint_only_once(run_python):
    done = run_python(FAIL_TWICE)
    assert done.stdout.splitlines() == ["InternalFailure index out of bounds"] * 2
    lines = done.stderr.splitlines()
    assert len(lines) == 5, done.stderr
    assert REPORT_HEAD.match(lines[0]) and "main" in lines[0]
    assert lines[1] == "index out of bounds"
    assert "TOVIK_MASK_BACKTRACE" in lines[2]
    assert REPORT_HEAD.match(lines[3]) and lines[4] == "index out of bounds"


def test_backtrace_replaces_the_hint(run_python):
    done = run_python(FAIL_TWICE, env={"TOVIK_MASK_BACKTRACE": "1"})
    assert "TOVIK_MASK_BACKTRACE" not in done.stderr
    assert done.stderr.count("index out of bounds") == 2
    assert len(done.stderr.splitlines()) > 6  # frames follow each report


def test_thread_without_name_is_unnamed(run_python):
    # A thread of _thread's own: from 3.14 on, threading.Thread names the system's thread
    # after itself (tests/test_interpreter_versions.py).
    done = run_python("""
        import _thread, threading, msgpack, tovik_mask
        finished = threading.Event()
        def work():
            try:
                tovik_mask.reconstruct_mask(msgpack.packb([[[[5, 1]]]]), 2, 1)
            except BaseException:
                pass
            finished.set()
        _thread.start_new_thread(work, ())
        finished.wait()
    """)
    assert done.stderr.startswith("thread '<unnamed>'")


@pytest.mark.parametrize(
    "snippet",
    [
        "tovik_mask.reconstruct_mask(b'', 1, 1)",
        "tovik_mask.reconstruct_mask(b'\\x91\\x90', -1, 1)",
        "tovik_mask.reconstruct_mask('x', 1, 1)",
        "tovik_mask.reconstruct_mask(b'\\x91\\x90', 1, 1, 2.0)",
    ],
)
def test_expected_failures_write_nothing(run_python, snippet):
    done = run_python(f"""
        import tovik_mask
        try:
            {snippet}
        except (TypeError, ValueError, OverflowError) as e:
            print(type(e).__name__)
    """)
    assert done.stdout.strip() in {"TypeError", "ValueError", "OverflowError"}
    assert done.stderr == ""


def test_a_failure_that_comes_back_through_python_resumes(run_python):
    done = run_python("""
        import msgpack, tovik_mask
        try:
            tovik_mask.reconstruct_mask(msgpack.packb([[[[5, 1]]]]), 2, 1)
        except BaseException as e:
            caught = e

        class Width:
            def __index__(self):
                raise caught

        try:
            tovik_mask.reconstruct_mask(b"\\x91\\x90", Width(), 1)
        except BaseException as e:
            print(type(e) is type(caught), e is caught, e.args)
    """)
    assert done.stdout.strip() == "True False ('index out of bounds',)"
    assert "Python stack trace below:" in done.stderr
    assert "__index__" in done.stderr  # the traceback of the round trip is shown
    # One report from the first failure only; the resumed one is not reported again.
    assert done.stderr.count("hit an internal failure") == 1


@pytest.mark.parametrize(
    "message, resumed",
    [
        # A lone surrogate's three bytes (ED A0 80 and so on) are each invalid on their own.
        ("a\ud800b", "a\ufffd\ufffd\ufffdb"),
        ("\udcff?", "\ufffd\ufffd\ufffd?"),
        ("\ud83d\ude00", "\ufffd" * 6),           # the two halves of a pair, apart
        ("\u00e9 \U0001f600 \uffff", "\u00e9 \U0001f600 \uffff"),  # valid text is kept
    ],
)
def test_a_resumed_failure_carries_its_text_made_valid(message, resumed):
    with pytest.raises(BaseException) as first:
        reconstruct_mask(OUTSIDE, 2, 1)
    failure_class = type(first.value)

    class Width:
        def __index__(self):
            raise failure_class(message)

    with pytest.raises(BaseException) as caught:
        reconstruct_mask(b"\x91\x90", Width(), 1)
    assert type(caught.value) is failure_class
    assert caught.value.args == (resumed,)


# A map whose data has a point outside any small grid, followed by a key whose value holds
# the never-used byte 0xc1: the rows are read before the record is refused.
OUTSIDE_THEN_UNDECODABLE = b"\x82\xa4data" + msgpack.packb([[[9, 1]]]) + b"\xa1x\xc1"


@pytest.mark.parametrize("scale", [None, (2.0,)])
@pytest.mark.parametrize(
    "record, width, height",
    [
        (OUTSIDE_THEN_UNDECODABLE, 2, 1),        # index failure pending, bytes refused
        (b"", 2**63, 1),                         # shape too large, bytes refused
        (b"\x91\x91\x91\x92\x01", 2**40, 2**20),  # memory unobtainable, bytes cut short
    ],
)
def test_the_bytes_are_judged_before_the_grid(record, width, height, scale):
    with pytest.raises(ValueError, match="^Failed to deserialize CompactMaskModel$"):
        reconstruct_mask(record, width, height, scale)


@pytest.mark.parametrize("scale", [None, (2.0,)])
def test_a_byte_after_a_valid_record_is_never_read(scale):
    assert reconstruct_mask(b"\x91\x90\xc1", 0, 2, scale).size == 0


@pytest.mark.parametrize("scale", [None, (2.0,)])
def test_valid_bytes_then_the_grid_failures(scale):
    with pytest.raises(BaseException) as caught:
        reconstruct_mask(msgpack.packb([[[[9, 1]]]]), 2, 1, scale)
    assert is_internal_failure(caught.value) and str(caught.value) == "index out of bounds"
    with pytest.raises(BaseException) as caught:
        reconstruct_mask(msgpack.packb([[]]), 2**63, 1, scale)
    assert is_internal_failure(caught.value) and "too large" in str(caught.value)
    with pytest.raises(MemoryError):
        reconstruct_mask(msgpack.packb([[[[0, 1]]]]), 2**40, 2**20, scale)
