"""scripts/find_python.sh, which every script uses to find its interpreter: candidates are tried
by running them, $PYTHON first, and a failure says what was tried and what to do."""

import subprocess
from pathlib import Path

import pytest

SCRIPTS = Path(__file__).resolve().parent.parent / "scripts"
pytestmark = pytest.mark.skipif(not (SCRIPTS / "find_python.sh").exists(),
                                reason="needs the clone's scripts/")


def fake_python(folder: Path, name: str, version: str) -> Path:
    """A program that answers the scripts' question as an interpreter of `version` would."""
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / name
    path.write_text(f"#!/bin/sh\necho {version}\n")
    path.chmod(0o755)
    return path


def find(tmp_path: Path, call: str, **env: str) -> subprocess.CompletedProcess[str]:
    # Nothing of this machine's to find: no pythonX.Y on PATH, no pyenv, an empty home and
    # no Debian launchers, nor the making of them.
    bare = tmp_path / "bin"
    bare.mkdir(exist_ok=True)
    variables = {"PATH": f"{bare}:/usr/bin:/bin", "HOME": str(tmp_path),
                 "DEBIAN_PYTHONS": str(tmp_path / "debian"), "NO_DEBIAN_PYTHON": "1", **env}
    return subprocess.run(["bash", "-c", f'source "$0"; {call}', SCRIPTS / "find_python.sh"],
                          capture_output=True, text=True, env=variables, timeout=60)


def test_python_is_tried_first_and_run_to_learn_its_version(tmp_path):
    given = fake_python(tmp_path, "given", "3.14")
    fake_python(tmp_path / "bin", "python3.14", "3.14")
    done = find(tmp_path, "find_python 3.14", PYTHON=str(given))
    assert (done.returncode, done.stdout.strip()) == (0, str(given)), done.stderr


def test_a_python_of_another_version_is_passed_over(tmp_path):
    fake_python(tmp_path / "bin", "python3.15", "3.15")
    done = find(tmp_path, "find_python 3.15", PYTHON=str(fake_python(tmp_path, "old", "3.12")))
    assert (done.returncode, done.stdout.strip()) == (0, "python3.15"), done.stderr
    assert f"PYTHON={tmp_path}/old is Python 3.12, not a working Python 3.15" in done.stderr


def test_debian_launchers_are_found_last(tmp_path):
    launcher = fake_python(tmp_path / "debian" / "python3.14" / "bin", "python3.14", "3.14")
    done = find(tmp_path, "find_python 3.14")
    assert (done.returncode, done.stdout.strip()) == (0, str(launcher)), done.stderr


@pytest.mark.parametrize("version, advice", [
    ("3.13", "Install Python 3.13, or set PYTHON=/path/to/python3.13, and run this again."),
    ("3.15", "Run 'bash scripts/debian_python.sh 3.15' as root to get Debian's, or set"
             " PYTHON=/path/to/python3.15, and run this again."),
])
def test_no_interpreter_says_what_was_tried_and_what_to_do(tmp_path, version, advice):
    broken = tmp_path / "broken"
    broken.write_text("#!/bin/sh\nexit 1\n")
    broken.chmod(0o755)
    done = find(tmp_path, f"find_python {version}", PYTHON=str(broken))
    assert done.returncode == 1 and done.stdout == ""
    assert f"error: no working Python {version} found (tried $PYTHON ({broken})," in done.stderr
    assert done.stderr.rstrip().endswith(advice), done.stderr


@pytest.mark.parametrize("asked, given, shown", [
    ("3.15", "3.13", "3.15"),
    (None, "3.13", "3.13"),  # the version of $PYTHON when it is a supported one
    (None, "3.11", "3.12"),
    (None, None, "3.12"),
])
def test_the_version_asked_for(tmp_path, asked, given, shown):
    env = {"PYTHON_VERSION": asked} if asked else {}
    if given:
        env["PYTHON"] = str(fake_python(tmp_path, "given", given))
    done = find(tmp_path, "wanted_python_version", **env)
    assert (done.returncode, done.stdout.strip()) == (0, shown), done.stderr


def test_an_unsupported_version_is_refused(tmp_path):
    done = find(tmp_path, "wanted_python_version", PYTHON_VERSION="3.11")
    assert done.returncode == 1
    assert "error: Python 3.11 is not supported (supported: 3.12 3.13 3.14 3.15)." in done.stderr
