#!/usr/bin/env bash
# Builds the Debian package echoprobe-exporter from a release build tree: the exporter, its
# manual, its service unit, echoprobe-plot and the Prometheus examples. A package of its own,
# so that the probe's (cpack -G DEB) keeps needing only the C library; this one depends on
# it, on prometheus-cpp's pull library (found by dpkg-shlibdeps), on procps for the unit's
# /bin/kill, and on python3 for the plot, and recommends matplotlib for it.
#   packaging/exporter/build-deb.sh [BUILD_DIR]   (default build/release; writes the .deb there)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "${1:-$root/build/release}")
# The probe's package version, revision and release tag included (0.1.0-1~deb13), from the
# changelog the configure step wrote: the two packages go together at one version.
version=$(sed -n '1s/^echoprobe (\([^)]*\)).*/\1/p' "$build/packaging/changelog.Debian")
test -n "$version" || { echo "build-deb.sh: no version in $build/packaging/changelog.Debian" >&2; exit 1; }
architecture=$(dpkg --print-architecture)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

cmake --install "$build" --component exporter --prefix "$stage/usr" --strip >/dev/null
gzip -9 -n "$stage/usr/share/man/man1/echoprobe-exporter.1" "$stage/usr/share/man/man1/echoprobe-plot.1"
install -d "$stage/usr/share/doc/echoprobe-exporter" "$stage/DEBIAN"
# The probe's changelog and copyright, which the configure step writes (packaging/changelog.cmake),
# under this package's name.
install -m 0644 "$build/packaging/copyright" "$stage/usr/share/doc/echoprobe-exporter/copyright"
sed 's/^echoprobe (/echoprobe-exporter (/' "$build/packaging/changelog.Debian" |
  gzip -9 -n >"$stage/usr/share/doc/echoprobe-exporter/changelog.Debian.gz"
install -d -m 0755 "$stage/etc/echoprobe"
cat >"$stage/etc/echoprobe/targets" <<'TARGETS'
# The targets of echoprobe-exporter.service, one a line (an address or a host name);
# `systemctl reload echoprobe-exporter.service` reads this file again.
TARGETS
echo /etc/echoprobe/targets >"$stage/DEBIAN/conffiles"

# dpkg-shlibdeps wants a debian/control beside the files it looks at.
mkdir -p "$stage/debian"
printf 'Source: echoprobe\n\nPackage: echoprobe-exporter\nArchitecture: any\n' >"$stage/debian/control"
depends=$(cd "$stage" && dpkg-shlibdeps -O "usr/bin/echoprobe-exporter" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
rm -rf "$stage/debian"

cat >"$stage/DEBIAN/control" <<CONTROL
Package: echoprobe-exporter
Version: $version
Architecture: $architecture
Maintainer: echoprobe maintainers <maintainers@echoprobe.invalid>
Section: net
Priority: optional
Depends: echoprobe (= $version), python3, procps, $depends
Recommends: python3-matplotlib
Installed-Size: $(du -sk "$stage/usr" | cut -f1)
Description: Prometheus exporter of echoprobe's figures
 Runs one echoprobe per target and serves its replies, requests, round-trip
 histogram and errors at /metrics, with alerting rules and echoprobe-plot, which
 draws a probe's lines per minute.
CONTROL
deb="$build/echoprobe-exporter_${version}_${architecture}.deb"
dpkg-deb --root-owner-group --build "$stage" "$deb" >/dev/null
echo "$deb"
