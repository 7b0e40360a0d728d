# Sourced by the other scripts: defines find_python, which prints a working interpreter of a
# supported Python version, trying $PYTHON first, then pythonX.Y on PATH, then pyenv's, and
# wanted_python_version, the version asked for.

supported_pythons="3.12 3.13"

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
# error what was tried.
find_python() {  # version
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
                 /usr/local/bin/python"$want" /usr/bin/python"$want")
    local c
    for c in "${candidates[@]}"; do
        if [ "$(python_version_of "$c" || true)" = "$want" ]; then
            echo "$c"
            return 0
        fi
    done
    echo "error: no working Python $want found" \
        "(tried \$PYTHON${PYTHON:+ ($PYTHON)}, python$want and pyenv's)." >&2
    echo "Install Python $want, or set PYTHON=/path/to/python$want, and run this again." >&2
    return 1
}
