"""The wheels are made for manylinux_2_28 (glibc 2.28, GCC 8's libstdc++): a native module
that binds a newer symbol version builds and runs here but cannot be repaired into a wheel.
Checked on the modules as built, so that the ordinary suite finds it before the wheels do.
A sanitizer build is never made into a wheel, and its instrumented code binds what it likes."""

import re
import shutil
import subprocess

import pytest

import tovik_mask
import tovik_mask_tools._native

# The newest version of each library that manylinux_2_28 allows.
NEWEST = {"GLIBC": (2, 28), "GLIBCXX": (3, 4, 24), "CXXABI": (1, 3, 11), "GCC": (7, 0, 0)}


@pytest.mark.skipif(shutil.which("objdump") is None, reason="needs binutils' objdump")
@pytest.mark.parametrize("module", [tovik_mask, tovik_mask_tools._native],
                         ids=["tovik_mask", "tovik_mask_tools._native"])
def test_no_symbol_is_newer_than_manylinux_2_28_allows(module):
    needed = subprocess.run(["objdump", "-p", module.__file__], capture_output=True, text=True,
                            check=True).stdout
    table = subprocess.run(["objdump", "-T", module.__file__], capture_output=True, text=True,
                           check=True).stdout
    # g++ links a sanitizer's runtime; clang leaves its hooks to the runtime preloaded.
    sanitizers = set(re.findall(r"NEEDED\s+(lib[atm]san|libubsan)\.so", needed))
    sanitizers |= {f"{name} hooks" for name in re.findall(r"\b__([atm]san|ubsan)_\w+", table)}
    if sanitizers:
        pytest.skip(f"a sanitizer build ({', '.join(sorted(sanitizers))}), never made into a wheel")
    too_new = set()
    for line in table.splitlines():
        found = re.search(r"\b(GLIBC|GLIBCXX|CXXABI|GCC)_([0-9.]+)\)?\s+(\S+)$", line)
        if found is None:
            continue
        library, version, symbol = found.groups()
        if tuple(int(part) for part in version.split(".")) > NEWEST[library]:
            too_new.add(f"{symbol}@{library}_{version}")
    assert not too_new, sorted(too_new)
