"""The installed distribution says what its licence is and carries its text."""

from importlib import metadata


def test_the_installed_package_declares_its_licence_and_carries_it() -> None:
    declared = metadata.metadata("tovik-mask")
    assert declared["License-Expression"] == "BSD-3-Clause"
    assert declared.get_all("License-File") == ["LICENSE"]
    carried = [path for path in metadata.files("tovik-mask") or []
               if path.name == "LICENSE" and "licenses" in path.parts]
    assert len(carried) == 1
    text = carried[0].read_text()
    assert text.startswith("BSD 3-Clause License") and "the tovik_mask developers" in text
