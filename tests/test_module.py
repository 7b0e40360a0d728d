"""Module initialisation and the function's surface."""

import importlib
import inspect
import re
import sys

import tovik_mask


def test_module_attributes():
    assert tovik_mask.__all__ == ["reconstruct_mask"]
    assert tovik_mask.__doc__ == ""
    own = set(vars(tovik_mask)) - {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}
    assert own == {"reconstruct_mask", "__all__"}
    fn = tovik_mask.reconstruct_mask
    assert fn.__module__ == "tovik_mask"
    assert fn.__self__ is tovik_mask
    assert fn.__name__ == "reconstruct_mask"


def test_signature_and_doc():
    fn = tovik_mask.reconstruct_mask
    sig = inspect.signature(fn)
    assert str(sig) == "(bytes, width, height, scale=None)"
    assert [p.kind for p in sig.parameters.values()] == [inspect.Parameter.POSITIONAL_OR_KEYWORD] * 4
    assert fn.__doc__.startswith("Reconstructs a grayscale mask from a serialized CompactMaskModel.")
    assert "# Arguments" in fn.__doc__ and fn.__doc__.endswith(
        "A `numpy.ndarray` representing the reconstructed mask.")


ARGUMENT_LINE = re.compile(r"- `(\w+)` \(`([^`\s]+)`\): (\S.*)")


def test_doc_layout_and_argument_lines():
    lines = tovik_mask.reconstruct_mask.__doc__.split("\n")
    assert lines[:3] == ["Reconstructs a grayscale mask from a serialized CompactMaskModel.", "",
                         "# Arguments"]
    assert lines[7:] == ["", "# Returns", "A `numpy.ndarray` representing the reconstructed mask."]
    # One type label in one pair of backticks, nothing else between the parentheses.
    parsed = [ARGUMENT_LINE.fullmatch(line) for line in lines[3:7]]
    assert all(parsed), lines[3:7]
    names, labels, descriptions = zip(*(m.groups() for m in parsed))
    assert names == ("bytes", "width", "height", "scale")
    assert labels[0] == "bytes"
    assert labels[1] == labels[2] and re.fullmatch(r"u(int)?64", labels[1])
    assert re.fullmatch(r"f(loat)?32", labels[3])
    assert descriptions[:3] == ("The serialized CompactMaskModel.", "The width of the output image.",
                                "The height of the output image.")
    assert "factor" in descriptions[3] and "dimensions are multiplied" in descriptions[3]


def test_reimport_gives_the_same_module():
    before = sys.modules.pop("tovik_mask")
    try:
        again = importlib.import_module("tovik_mask")
        assert again is before
        assert again.reconstruct_mask is before.reconstruct_mask
        assert again.__all__ is before.__all__ and again.__all__ == ["reconstruct_mask"]
    finally:
        sys.modules["tovik_mask"] = before


def test_subinterpreters_are_refused_every_time(run_python):
    done = run_python("""
        import _testcapi, tovik_mask
        code = "try:\\n    import tovik_mask\\nexcept ImportError as e:\\n    print('ImportError', e, flush=True)\\n"
        for _ in range(2):
            _testcapi.run_in_subinterp(code)
        print(tovik_mask.reconstruct_mask(b"\\x91\\x90", 1, 1).shape)
    """)
    lines = done.stdout.splitlines()
    assert len(lines) == 3
    for line in lines[:2]:
        assert line.startswith("ImportError") and "subinterpreters" in line
    assert lines[2] == "(1, 1)"


def test_a_subinterpreter_that_imports_first(run_python):
    done = run_python("""
        import _testcapi
        _testcapi.run_in_subinterp(
            "try:\\n"
            "    import tovik_mask\\n"
            "    print('sub', tovik_mask.reconstruct_mask(b'\\\\x91\\\\x90', 1, 1).shape, flush=True)\\n"
            "except ImportError as e:\\n"
            "    print('sub ImportError', 'subinterpreters' in str(e), flush=True)\\n")
        try:
            import tovik_mask
            print("main", tovik_mask.reconstruct_mask(b"\\x91\\x90", 1, 1).shape)
        except ImportError as e:
            print("main ImportError", "subinterpreters" in str(e))
    """)
    if sys.version_info < (3, 13):
        # The first interpreter to import the module owns it, a subinterpreter too.
        assert done.stdout.splitlines() == ["sub (1, 1)", "main ImportError True"]
    else:
        # 3.13 runs a single-phase module's initialisation in the main interpreter first,
        # which thereby becomes the owner, and then again in the subinterpreter.
        assert done.stdout.splitlines() == ["sub ImportError True", "main (1, 1)"]


# An interpreter with its own GIL: the interpreter itself refuses tovik_mask there, while the
# companion's native module, which declares support for it, works. The private module that
# makes such interpreters is _xxsubinterpreters in 3.12 and _interpreters in 3.13.
ISOLATED_INTERPRETER = '''
    import sys
    if sys.version_info < (3, 13):
        import _xxsubinterpreters as interpreters
        interpreter = interpreters.create(isolated=True)
    else:
        import _interpreters as interpreters
        interpreter = interpreters.create("isolated")
    failure = interpreters.run_string(interpreter, """if True:
        try:
            import tovik_mask
            print("tovik_mask imported", flush=True)
        except ImportError as e:
            print("tovik_mask ImportError", e, flush=True)
        from tovik_mask_tools._native import describe_record, encode_mask
        row = memoryview(b"\\\\x00\\\\x00\\\\x07").cast("B", (1, 3))
        record = encode_mask(row)
        print("native", record.hex(), describe_record(bytearray(record)), flush=True)
    """)
    assert failure is None, failure
    interpreters.destroy(interpreter)
    try:
        import tovik_mask
        print("main", tovik_mask.reconstruct_mask(b"\\x91\\x90", 1, 1).shape)
    except ImportError as e:
        print("main ImportError", "subinterpreters" in str(e))
'''


def test_an_interpreter_with_its_own_gil(run_python):
    lines = run_python(ISOLATED_INTERPRETER).stdout.splitlines()
    assert lines[:2] == [
        "tovik_mask ImportError module tovik_mask does not support loading in subinterpreters",
        "native 919191920207 (1, 1, 3, None, None)",
    ]
    if sys.version_info < (3, 13):
        # 3.12 runs the initialisation in the subinterpreter before it refuses the module,
        # so that subinterpreter became the owner.
        assert lines[2:] == ["main ImportError True"]
    else:
        assert lines[2:] == ["main (1, 1)"]
