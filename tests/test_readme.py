"""The README's Python snippets run as they stand, each on its own: what they assert holds."""

import re
from pathlib import Path

import pytest

README = Path(__file__).resolve().parent.parent / "README.md"
SNIPPETS = re.findall(r"^```python\n(.*?)^```", README.read_text(), flags=re.M | re.S)


def test_the_readme_has_snippets():
    assert len(SNIPPETS) >= 4


@pytest.mark.parametrize("snippet", SNIPPETS, ids=lambda s: s.splitlines()[0][:40])
def test_a_snippet_runs(snippet):
    if "pycocotools" in snippet:
        pytest.importorskip("pycocotools")
    exec(compile(snippet, str(README), "exec"), {"__name__": "readme"})
