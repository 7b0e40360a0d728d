# Sourced by the other scripts: defines find_python, which prints a working interpreter of a
# supported Python version, trying $PYTHON first, then pythonX.Y on PATH, then pyenv's, then
# the launchers of scripts/debian_python.sh (made when none is found), and
# wanted_python_version, the version asked for.

supported_pythons="3.12 3.13 3.14 3.15"
# The versions that scripts/debian_python.sh makes runnable from Debian's unstable suite, and
# where it keeps them: outside the clone, so that every clone on the machine shares them.
debian_pythons="3.14 3.15"
debian_pythons_dir=${DEBIAN_PYTHONS:-/var/cache/tovik-mask/debian-pythons}

# The "X.Y" version of an interpreter that runs, or nothing.
python_version_of() {  # interpreter
    [ -n "$1" ] && "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null
}

is_supported_python() {  # version
    case " $supported_pythons " in *" $1 "*) return 0 ;; *) return 1 ;; esac
}

# The version asked for: PYTHON_VERSION, else that of $PYTHON when it is a supported one,
# else 3.12. Fails, saying so, for a version that is not supported.
wanted_python_version() {
    local want=${PYTHON_VERSION:-}
    if [ -z "$want" ]; then
        want=$(python_version_of "${PYTHON:-}" || true)
        is_supported_python "$want" || want=3.12
    fi
    if ! is_supported_python "$want"; then
        echo "error: Python $want is not supported (supported: $supported_pythons)." >&2
        return 1
    fi
    echo "$want"
}

# Prints the first candidate of the given version that runs; on failure says on standard
# error what was tried. For a version of Debian's unstable suite, a machine that has none gets
# one made by scripts/debian_python.sh (as root; NO_DEBIAN_PYTHON=1 keeps it from doing so).
find_python() {  # version
    local want=$1 found
    if found=$(find_python_candidate "$want"); then
        echo "$found"
        return 0
    fi
    if [[ " $debian_pythons " == *" $want "* ]] && [ -z "${NO_DEBIAN_PYTHON:-}" ] \
            && [ "$(id -u)" -eq 0 ]; then
        echo "note: no Python $want here; making Debian's with scripts/debian_python.sh" >&2
        if bash "$(dirname "${BASH_SOURCE[0]}")/debian_python.sh" "$want" >&2 \
                && found=$(find_python_candidate "$want" 2>/dev/null); then
            echo "$found"
            return 0
        fi
    fi
    echo "error: no working Python $want found" \
        "(tried \$PYTHON${PYTHON:+ ($PYTHON)}, python$want, pyenv's" \
        "and $debian_pythons_dir/python$want)." >&2
    if [[ " $debian_pythons " == *" $want "* ]]; then
        echo "Run 'bash scripts/debian_python.sh $want' as root to get Debian's, or set" \
            "PYTHON=/path/to/python$want, and run this again." >&2
    else
        echo "Install Python $want, or set PYTHON=/path/to/python$want, and run this again." >&2
    fi
    return 1
}

# The first candidate of the version that runs, or failure.
find_python_candidate() {  # version
    local want=$1
    if [ -n "${PYTHON:-}" ]; then
        local given
        given=$(python_version_of "$PYTHON" || true)
        if [ "$given" != "$want" ]; then
            echo "note: PYTHON=$PYTHON is ${given:+Python $given, }not a working Python $want;" \
                "looking further" >&2
        fi
    fi
    local candidates=("${PYTHON:-}" "python$want")
    if command -v pyenv >/dev/null 2>&1; then
        candidates+=("$(pyenv root)"/versions/"$want".*/bin/python"$want")
    fi
    candidates+=("$HOME"/.pyenv/versions/"$want".*/bin/python"$want"
                 /usr/local/bin/python"$want" /usr/bin/python"$want"
                 "$debian_pythons_dir/python$want/bin/python$want")
    local c
    for c in "${candidates[@]}"; do
        if [ "$(python_version_of "$c" || true)" = "$want" ]; then
            echo "$c"
            return 0
        fi
    done
    return 1
}
