"""Binding and conversion of reconstruct_mask's four arguments."""

import msgpack
import pytest

from python_objects import Index, Raising
from tovik_mask import reconstruct_mask

EMPTY = msgpack.packb([[]])
ONE_POINT = msgpack.packb([[[[0, 255]]]])
NAME = "reconstruct_mask()"


class MyTypeError(TypeError):
    pass


class BytesSubclass(bytes):
    pass


def message_of(call):
    with pytest.raises(BaseException) as caught:
        call()
    return type(caught.value), str(caught.value)


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((EMPTY, 1, 1, None, 5), {}, f"{NAME} takes from 3 to 4 positional arguments but 5 were given"),
        ((EMPTY, 1, 1, None, 5), {"bogus": 1}, f"{NAME} takes from 3 to 4 positional arguments but 5 were given"),
        ((EMPTY,), {}, f"{NAME} missing 2 required positional arguments: 'width' and 'height'"),
        ((), {}, f"{NAME} missing 3 required positional arguments: 'bytes', 'width', and 'height'"),
        ((EMPTY, 1), {}, f"{NAME} missing 1 required positional argument: 'height'"),
        ((), {"height": 1}, f"{NAME} missing 2 required positional arguments: 'bytes' and 'width'"),
        ((EMPTY, 1, 1), {"width": 2}, f"{NAME} got multiple values for argument 'width'"),
        ((EMPTY, 1, 1), {"bogus": 1, "width": 2}, f"{NAME} got an unexpected keyword argument 'bogus'"),
        ((EMPTY, 1, 1), {"Width": 2}, f"{NAME} got an unexpected keyword argument 'Width'"),
        ((EMPTY, 1, 1), {"scal": 2}, f"{NAME} got an unexpected keyword argument 'scal'"),
        ((EMPTY, 1, 1), {"\udcff": 2}, f"{NAME} got an unexpected keyword argument '\udcff'"),
        ((EMPTY, 1), {"bogus": 1}, f"{NAME} got an unexpected keyword argument 'bogus'"),
    ],
)
def test_binding_errors(args, kwargs, expected):
    assert message_of(lambda: reconstruct_mask(*args, **kwargs)) == (TypeError, expected)


@pytest.mark.parametrize(
    "kwargs",
    [
        {"bytes": ONE_POINT, "width": 2, "height": 1},
        {"height": 1, "scale": None, "width": 2, "bytes": ONE_POINT},
        {"scale": (1.0,), "bytes": ONE_POINT, "height": 1, "width": 2},
    ],
)
def test_every_parameter_may_come_by_keyword(kwargs):
    assert reconstruct_mask(**kwargs).tolist() == [[1.0, 1.0]]


@pytest.mark.parametrize(
    "args, expected",
    [
        (("text", 1, 1), (TypeError, "argument 'bytes': 'str' object cannot be converted to 'PyBytes'")),
        ((bytearray(EMPTY), 1, 1), (TypeError, "argument 'bytes': 'bytearray' object cannot be converted to 'PyBytes'")),
        ((memoryview(EMPTY), 1, 1), (TypeError, "argument 'bytes': 'memoryview' object cannot be converted to 'PyBytes'")),
        ((EMPTY, 3.0, 1), (TypeError, "argument 'width': 'float' object cannot be interpreted as an integer")),
        ((EMPTY, 1, "2"), (TypeError, "argument 'height': 'str' object cannot be interpreted as an integer")),
        ((EMPTY, 1, -1), (OverflowError, "can't convert negative int to unsigned")),
        ((EMPTY, 2**64, 1), (OverflowError, "int too big to convert")),
        ((EMPTY, 1, 1, 2.0), (TypeError, "argument 'scale': 'float' object cannot be converted to 'PyTuple'")),
        ((EMPTY, 1, 1, [2.0]), (TypeError, "argument 'scale': 'list' object cannot be converted to 'PyTuple'")),
        ((EMPTY, 1, 1, (1.0, 2.0)), (ValueError, "expected tuple of length 1, but got tuple of length 2")),
        ((EMPTY, 1, 1, ()), (ValueError, "expected tuple of length 1, but got tuple of length 0")),
        ((EMPTY, 1, 1, ("2",)), (TypeError, "argument 'scale': must be real number, not str")),
        ((EMPTY, 1, 1, (10**400,)), (OverflowError, "int too large to convert to float")),
        # Only the first wrong argument is reported, in parameter order.
        (("text", 3.0, 1, 2.0), (TypeError, "argument 'bytes': 'str' object cannot be converted to 'PyBytes'")),
        ((EMPTY, 3.0, 1, 2.0), (TypeError, "argument 'width': 'float' object cannot be interpreted as an integer")),
        ((b"\xc1", -1, 1), (OverflowError, "can't convert negative int to unsigned")),
        ((b"", 1, 1, "x"), (TypeError, "argument 'scale': 'str' object cannot be converted to 'PyTuple'")),
    ],
)
def test_conversion_errors(args, expected):
    assert message_of(lambda: reconstruct_mask(*args)) == expected


@pytest.mark.parametrize(
    "width, height",
    [(True, 1), (Index(1), True), (1, Index(1))],
)
def test_integers_from_bool_and_index(width, height):
    assert reconstruct_mask(ONE_POINT, width, height).shape == (1, 1)


def test_all_bits_set_is_a_valid_size():
    # 2**64 - 1 is the conversion's error marker too; with nothing pending it is a value,
    # here large enough to be refused later as a shape.
    kind, _ = message_of(lambda: reconstruct_mask(EMPTY, 2**64 - 1, 2))
    assert kind.__name__ == "InternalFailure"


def test_bytes_subclass_is_accepted():
    assert reconstruct_mask(BytesSubclass(ONE_POINT), 1, 1).tolist() == [[1.0]]


@pytest.mark.parametrize("scale", [None, (1,), (1.0,), (True,), (Index(1),)])
def test_unit_scale_forms(scale):
    assert reconstruct_mask(ONE_POINT, 3, 2, scale).tolist() == [[1.0] * 3, [0.0] * 3]


def test_omitted_and_none_scale_agree():
    assert reconstruct_mask(ONE_POINT, 3, 2).tobytes() == reconstruct_mask(ONE_POINT, 3, 2, None).tobytes()


@pytest.mark.parametrize(
    "make, parameter",
    [
        (lambda bad: (EMPTY, bad, 1), "width"),
        (lambda bad: (EMPTY, 1, bad), "height"),
        (lambda bad: (EMPTY, 1, 1, (bad,)), "scale"),
    ],
)
def test_exceptions_from_dunder_methods(make, parameter):
    # Anything but exactly TypeError passes unchanged.
    for error in (ValueError("no"), KeyError("k"), MyTypeError("mine")):
        with pytest.raises(type(error)) as caught:
            reconstruct_mask(*make(Raising(error)))
        assert caught.value is error

    # A TypeError gets the parameter's name in front and keeps its cause.
    cause = RuntimeError("root")
    error = TypeError("inner")
    error.__cause__ = cause
    with pytest.raises(TypeError) as caught:
        reconstruct_mask(*make(Raising(error)))
    assert str(caught.value) == f"argument '{parameter}': inner"
    assert caught.value is not error
    assert caught.value.__cause__ is cause

    with pytest.raises(TypeError) as caught:
        reconstruct_mask(*make(Raising(TypeError("plain"))))
    assert caught.value.__cause__ is None


def test_undecodable_bytes_are_reported_after_the_arguments():
    assert message_of(lambda: reconstruct_mask(b"", 1, 1)) == (ValueError, "Failed to deserialize CompactMaskModel")
    with pytest.raises(ValueError) as caught:
        reconstruct_mask(b"\x90", 1, 1)
    assert caught.value.__cause__ is None and caught.value.__context__ is None
