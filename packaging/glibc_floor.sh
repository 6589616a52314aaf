#!/usr/bin/env bash
# Prints the highest GLIBC_ symbol version that each shipped binary asks of the C library,
# with the symbols that ask for it, and fails when one asks for more than the floor:
#   packaging/glibc_floor.sh [--floor VERSION] FILE...
# A FILE is a binary, a Debian package or an RPM, of any architecture; every ELF file in a
# package is checked. The floor is 2.34, the C library of Enterprise Linux 9. The versions
# are those the loader checks at start: the binary's version needs (what objdump -T shows by
# symbol), read with readelf, which knows every architecture's ELF files.
set -euo pipefail

floor=2.34
if [[ ${1-} == --floor ]]; then
  floor=${2:?"--floor needs a version"}
  shift 2
fi
(($# > 0)) || {
  echo "usage: $0 [--floor VERSION] FILE..." >&2
  exit 2
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

# Checks one ELF file, named `name` in what is printed.
check_binary() {
  local file=$1 name=$2 versions highest symbols
  versions=$(readelf -W -V "$file" | sed -n -E 's/^ +0x[0-9a-f]+: +Name: GLIBC_([0-9.]+) .*/\1/p')
  if [[ -z $versions ]]; then
    echo "$name: no GLIBC_ version needed"
    return
  fi
  highest=$(sort -V <<<"$versions" | tail -n 1)
  symbols=$(readelf -W --dyn-syms "$file" |
    sed -n -E "s/.* ([^ @]+)@GLIBC_${highest//./\\.} .*/\\1/p" | sort -u | paste -s -d ' ')
  if [[ $(printf '%s\n' "$highest" "$floor" | sort -V | tail -n 1) != "$floor" ]]; then
    echo "$name: GLIBC_$highest, above the floor $floor, for: $symbols" >&2
    status=1
  else
    echo "$name: GLIBC_$highest (floor $floor), for: $symbols"
  fi
}

# Checks every ELF file under a directory, naming each after `package`.
check_tree() {
  local tree=$1 package=$2 file found=0
  while IFS= read -r -d '' file; do
    if head -c 4 "$file" | cmp -s - <(printf '\177ELF'); then
      check_binary "$file" "$package:${file#"$tree"}"
      found=1
    fi
  done < <(find "$tree" -type f -print0 | sort -z)
  ((found)) || {
    echo "$package: holds no binary" >&2
    status=1
  }
}

for file in "$@"; do
  tree=$work/$(basename "$file")
  case $file in
    *.deb)
      dpkg-deb -x "$file" "$tree"
      check_tree "$tree" "$file"
      ;;
    *.rpm)
      mkdir -p "$tree"
      rpm2cpio "$file" | (cd "$tree" && cpio --quiet -idm)
      check_tree "$tree" "$file"
      ;;
    *) check_binary "$file" "$file" ;;
  esac
done
exit "$status"
