#!/usr/bin/env bash
# Builds the Debian packages echoprobe and echoprobe-exporter (and their -dbgsym packages)
# with dpkg-buildpackage -b, in a copy of this checkout's tracked files, and puts them in OUT:
#   packaging/build-deb.sh [--version VERSION] OUT
# The build dependencies are those of debian/control (apt-get build-dep ./ installs them;
# tools/install-deps holds them too). --version builds the copy under another Debian version,
# as a new top entry of its changelog (the upgrade test's higher version). Nothing is written
# to the checkout. The file names of the packages are printed, one a line.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
version=""
usage() {
  echo "usage: $0 [--version VERSION] OUT" >&2
  exit 2
}
while (($# > 0)); do
  case $1 in
    --version) (($# >= 2)) || usage; version=$2; shift 2 ;;
    -*) usage ;;
    *) break ;;
  esac
done
(($# == 1)) || usage
out=$(realpath -m "$1")
mkdir -p "$out"

work=$(mktemp -d "${TMPDIR:-/tmp}/echoprobe-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
tree=$work/echoprobe
mkdir "$tree"
# The files git tracks or would track, as they are in the working tree.
(cd "$root" && git ls-files -z -c -o --exclude-standard --deduplicate |
  xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
  tar --null -T - -c) | tar -x -C "$tree"
if [[ -n $version ]]; then
  # A new top entry with the date of the one below it, so that SOURCE_DATE_EPOCH stays put.
  date=$(dpkg-parsechangelog -l "$tree/debian/changelog" -S Date)
  {
    printf 'echoprobe (%s) unstable; urgency=medium\n\n  * Rebuilt as %s.\n\n' "$version" "$version"
    printf ' -- %s  %s\n\n' "$(dpkg-parsechangelog -l "$tree/debian/changelog" -S Maintainer)" "$date"
    cat "$tree/debian/changelog"
  } >"$work/changelog"
  mv "$work/changelog" "$tree/debian/changelog"
fi
(cd "$tree" && dpkg-buildpackage -b -us -uc -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}") \
  >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log" >&2; echo "build-deb.sh: dpkg-buildpackage failed" >&2; exit 1; }
changes=$(echo "$work"/echoprobe_*.changes)
[[ -f $changes ]] || { echo "build-deb.sh: dpkg-buildpackage left no .changes file" >&2; exit 1; }
# The files the .changes file lists: the packages and the .buildinfo.
for file in $(sed -n '/^Files:/,/^[^ ]/s/^ [0-9a-f]\{32\} [0-9]* [^ ]* [^ ]* //p' "$changes"); do
  cp "$work/$file" "$out/"
  [[ $file == *.buildinfo ]] || echo "$out/$file"
done
