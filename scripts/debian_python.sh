#!/usr/bin/env bash
# Makes Debian's Python 3.14 and 3.15 (from its unstable suite) runnable on this machine,
# which has neither and cannot reach python.org. Usage: bash scripts/debian_python.sh
# [VERSION...] (default: 3.14 3.15). Needs root the first time; prints nothing on success but
# its progress, on standard error.
#
# Once (about 3 minutes, 400 MB): debootstrap makes a minimal Debian unstable tree in
# $DEBIAN_PYTHONS/sid, and apt installs each Python there with its headers and its venv
# module. Then, for each version, $DEBIAN_PYTHONS/pythonX.Y/bin/pythonX.Y runs that tree's
# interpreter here, outside any chroot: with the tree's own dynamic loader and libraries, so
# that its glibc is the one it was built for, while every program it starts (compilers,
# objdump, git) is this machine's own. Beside it, lib/ links to the tree's standard library
# and include/ holds its headers, in a form that compiles here.
# Nothing stays mounted: /proc and /dev are mounted into the tree only while apt runs there.
# See docs/python-versions.md.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/find_python.sh"
versions=("$@")
[ ${#versions[@]} -gt 0 ] || versions=($debian_pythons)
for version in "${versions[@]}"; do
    case " $debian_pythons " in
        *" $version "*) ;;
        *) echo "debian_python: Python $version is not one this script makes" \
                "(it makes: $debian_pythons)" >&2; exit 2 ;;
    esac
done

say() { echo "debian_python: $*" >&2; }

cache=$debian_pythons_dir
tree="$cache/sid"
mkdir -p "$cache"
# One maker at a time: CI asks for 3.14 and 3.15 at once.
exec 9>"$cache/lock"
flock 9

# The tree is ready when its marker lists every version asked for.
tree_has() {  # version
    [ -f "$tree/.ready" ] && grep -qx "$1" "$tree/.ready"
}

make_tree() {
    if [ "$(id -u)" -ne 0 ]; then
        say "making the Debian tree in $tree needs root (debootstrap, chroot); run this as root once"
        exit 1
    fi
    if ! command -v debootstrap >/dev/null || ! command -v chroot >/dev/null; then
        say "installing debootstrap"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq
        apt-get install -y -qq debootstrap debian-archive-keyring >/dev/null
    fi
    # The Debian mirror this machine's own apt sources name, in either format.
    local mirror
    mirror=$(grep -hs -E '^(URIs:|deb )' /etc/apt/sources.list.d/*.sources \
                /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
             | grep -v security \
             | sed -E 's/^URIs:[[:space:]]*//; s/^deb[[:space:]]+(\[[^]]*\][[:space:]]*)?//
                      s/[[:space:]].*//' \
             | grep -E '/debian/?$' | head -n 1 || true)
    if [ -z "$mirror" ]; then
        say "no Debian mirror found in this machine's apt sources (/etc/apt/sources.list*)"
        exit 1
    fi

    local new="$tree.new" log="$cache/make.log" mounted=()
    unmount_all() {
        local point
        for point in "${mounted[@]}"; do umount -l "$point" 2>/dev/null || true; done
        mounted=()
    }
    # Unmounted on every way out, Ctrl-C included; a half-made tree is left for the next run
    # to remove, never removed with anything mounted in it.
    trap 'unmount_all' EXIT
    trap 'unmount_all; exit 130' INT
    trap 'unmount_all; exit 143' TERM
    remove_tree "$new"
    remove_tree "$tree"
    say "making a Debian unstable tree in $tree from $mirror (a few minutes; log: $log)"
    # Debian 12's debootstrap has no script of its own for the newest suites: its sid script
    # serves them all.
    debootstrap --variant=minbase sid "$new" "$mirror" /usr/share/debootstrap/scripts/sid \
        >"$log" 2>&1 || { tail -n 30 "$log" >&2; say "debootstrap failed (log: $log)"; exit 1; }
    # This machine's apt settings (the suite's Release file has expired; they allow that) and
    # its locally added certificate authorities, which pip needs.
    cp -a /etc/apt/apt.conf.d/. "$new/etc/apt/apt.conf.d/"
    mkdir -p "$new/usr/local/share/ca-certificates"
    cp -a /usr/local/share/ca-certificates/. "$new/usr/local/share/ca-certificates/"
    mount -t proc proc "$new/proc" && mounted+=("$new/proc")
    mount --bind /dev "$new/dev" && mounted+=("$new/dev")
    local packages=(ca-certificates) version
    for version in $debian_pythons; do
        packages+=("python$version-dev" "python$version-venv")
    done
    say "installing ${packages[*]} there"
    {
        chroot "$new" apt-get update &&
        DEBIAN_FRONTEND=noninteractive chroot "$new" apt-get install -y \
            --no-install-recommends "${packages[@]}" &&
        chroot "$new" update-ca-certificates &&
        chroot "$new" apt-get clean
    } >>"$log" 2>&1 || { unmount_all; tail -n 30 "$log" >&2; say "apt failed (log: $log)"; exit 1; }
    unmount_all
    trap - EXIT INT TERM
    printf '%s\n' $debian_pythons >"$new/.ready"
    mv "$new" "$tree"
}

# Removes a tree, first unmounting whatever an interrupted run left mounted in it.
remove_tree() {  # dir
    [ -e "$1" ] || return 0
    local point
    for point in $(awk -v dir="$1/" 'index($2, dir) == 1 {print $2}' /proc/mounts | sort -r); do
        umount -l "$point"
    done
    rm -rf --one-file-system "$1"
}

# A prefix of this machine's own for one version: the launcher in bin/, the standard library
# and the headers in lib/ and include/.
make_view() {  # version
    local version=$1 view="$cache/python$1"
    local loader="$tree/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2"
    local interpreter="$tree/usr/bin/python$version"
    [ -f "$loader" ] && [ -x "$interpreter" ] || {
        say "the tree in $tree has no loader or no python$version"; exit 1; }
    rm -rf "$view"
    mkdir -p "$view/bin" "$view/lib/python$version/__pycache__" "$view/include/python$version"
    # The standard library, entry by entry (a link into the tree that is absolute in the tree
    # is made to point into it); its bytecode cached apart from the tree's, since the sysconfig
    # data below differ from the tree's.
    local entry target
    for entry in "$tree/usr/lib/python$version"/*; do
        target=$entry
        if [ -L "$entry" ] && [[ "$(readlink "$entry")" == /* ]]; then
            target="$tree$(readlink "$entry")"
        fi
        [ "${entry##*/}" = __pycache__ ] || ln -s "$target" "$view/lib/python$version/"
    done
    # Copies, since a compiler looks for a header's own includes beside the file it really is.
    # Debian's pyconfig.h only picks the one of the architecture from a folder the compiler
    # would look for among this machine's system headers: the copy holds that one instead, and
    # none of the tree's C library headers come near the compiler.
    cp -rL "$tree/usr/include/python$version/." "$view/include/python$version/"
    cp "$tree/usr/include/x86_64-linux-gnu/python$version/pyconfig.h" \
        "$view/include/python$version/pyconfig.h"
    # Debian's build-time names that are paths of the tree: the headers (those above) and the
    # wheels that ensurepip installs into a new virtual environment.
    local data
    for data in "$tree/usr/lib/python$version"/_sysconfigdata_*.py; do
        rm "$view/lib/python$version/${data##*/}"
        "$loader" --library-path "$tree/usr/lib/x86_64-linux-gnu" "$interpreter" -I -S - \
            "$data" "$view/lib/python$version/${data##*/}" "$view/include/python$version" \
            "$tree/usr/share/python-wheels/" <<'PY'
import pprint, sys
given, written, include, wheels = sys.argv[1:]
names = {}
with open(given) as file:
    exec(file.read(), names)
data = names["build_time_vars"]
data.update(INCLUDEPY=include, CONFINCLUDEPY=include, WHEEL_PKG_DIR=wheels)
with open(written, "w") as file:
    file.write("# Debian's sysconfig data, its headers and wheels those of the launcher's prefix"
               " (scripts/debian_python.sh).\n")
    file.write("build_time_vars = " + pprint.pformat(data, width=100) + "\n")
PY
    done
    # The launcher's path, as called and made absolute without resolving links, becomes the
    # interpreter's argv[0]: sys.executable is this launcher (or a venv's link to it), so that
    # the interpreter finds its prefix (or its venv) beside it and every child it starts
    # through sys.executable runs the same way.
    cat >"$view/bin/python$version" <<EOF
#!/bin/sh
# Debian's Python $version from $tree, with that tree's loader and libraries.
case "\$0" in
    /*/./* | /*/../*) self="\$(cd -- "\${0%/*}" && pwd)/\${0##*/}" ;;
    /*) self=\$0 ;;
    */*) self="\$(cd -- "\${0%/*}" && pwd)/\${0##*/}" ;;
    *) self=\$0 ;;
esac
exec "$loader" --library-path "$tree/usr/lib/x86_64-linux-gnu:$tree/usr/lib" \\
    --argv0 "\$self" "$interpreter" "\$@"
EOF
    chmod +x "$view/bin/python$version"
    ln -s "python$version" "$view/bin/python3"
    # The bytecode of the library's top level, which the tree has too but for the tree's own
    # sysconfig data; its packages keep theirs in the tree. Without it every interpreter
    # started compiles typing, inspect and the like anew.
    "$view/bin/python$version" -m compileall -q -l -j 0 "$view/lib/python$version" >/dev/null
    local works
    works=$("$view/bin/python$version" -c 'import sys, sysconfig, ssl, venv, ensurepip, _testcapi
print("%d.%d" % sys.version_info[:2], sys.prefix == sys.argv[1], sysconfig.get_path("include"))' \
        "$view") || { say "python$version from $view does not run"; exit 1; }
    if [ "$works" != "$version True $view/include/python$version" ]; then
        say "python$version from $view runs, but as: $works"
        exit 1
    fi
}

missing=()
for version in "${versions[@]}"; do tree_has "$version" || missing+=("$version"); done
[ ${#missing[@]} -eq 0 ] || make_tree
for version in "${versions[@]}"; do
    launcher="$cache/python$version/bin/python$version"
    if [ "$(python_version_of "$launcher" || true)" != "$version" ] \
            || [ "$launcher" -ot "$tree/.ready" ]; then
        make_view "$version"
        say "Python $version: $launcher"
    fi
done
