#!/usr/bin/env bash
# Boots a minimal Debian with systemd as PID 1 in a container, installs the probe's package and
# the exporter's there, and checks echoprobe-exporter.service under the real service manager:
#   - its probes of 127.0.0.1 and ::1 are served at /metrics, labelled by target;
#   - the exporter holds no capability in effect and runs with no_new_privs, and each probe
#     gives up the CAP_NET_RAW it was handed;
#   - a reload after an edit of /etc/echoprobe/targets stops the removed target's probe, starts
#     the new one and leaves the other running;
#   - a stop is a success and leaves no probe behind;
#   - echoprobe@.service names its target in every journal record (ECHOPROBE_TARGET).
#
#   tests/system/exporter_service_test.sh [--root DIR]
#
# The release packages are built first. --root DIR reuses a root bootstrapped there by an
# earlier run. Needs root, mmdebstrap, nsenter, systemd-nspawn and the host's apt sources.
# The container has no network but its own loopback. About two minutes with a fresh root.
# The awk and jq programs are quoted so that the shell leaves their $ alone.
# shellcheck disable=SC2016
set -Eeuo pipefail
trap 'echo "exporter service test: line $LINENO failed: $BASH_COMMAND" >&2' ERR

readonly kTestName="exporter service test"
# shellcheck source=SCRIPTDIR/nspawn.sh
. "$(dirname "$0")/nspawn.sh"

kRepository=$(cd "$(dirname "$0")/../.." && pwd)
readonly kRepository
readonly kPackages=systemd,systemd-sysv,dbus,libcap2-bin,procps,curl,python3,libprometheus-cpp-core1.0,libprometheus-cpp-pull1.0
readonly kMetrics=http://127.0.0.1:9525/metrics

# The exporter's journal: what a failure leaves to read.
show_journal() {
  in_container journalctl --no-pager -o short-monotonic -u echoprobe-exporter | tail -n 40 >&2 || true
}

build_packages() {
  note "building the release packages"
  (cd "$kRepository" && cmake --workflow --preset release >"$work/build.log" 2>&1 &&
    cd build/release && rm -f echoprobe_*.deb echoprobe-exporter_*.deb &&
    cpack -G DEB >>"$work/build.log" 2>&1 &&
    "$kRepository/packaging/exporter/build-deb.sh" >>"$work/build.log" 2>&1) ||
    { tail -n 30 "$work/build.log" >&2; fail "the packages did not build"; }
  mkdir "$work/package"
  cp "$kRepository"/build/release/echoprobe_*.deb "$kRepository"/build/release/echoprobe-exporter_*.deb \
    "$work/package/"
}

metrics() { in_container curl -s --max-time 2 "$kMetrics" || true; }
replies() { metrics | awk -v series="echoprobe_replies_total{target=\"$1\"}" '$1 == series { print int($2) }'; }
answers() { [[ $(replies "$1") -ge $2 ]]; }
field() { in_container awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }
probes() { in_container pgrep -x echoprobe || true; }
probe_of() { in_container pgrep -f -x "/usr/bin/echoprobe -d $1 -o json" || true; }

main() {
  while (($# > 0)); do
    case $1 in
      --root) root=$(realpath -m "${2:?--root needs a directory}"); shift 2 ;;
      *) echo "usage: $0 [--root DIR]" >&2; exit 2 ;;
    esac
  done
  check_host
  make_work echoprobe-exporter-service
  build_packages
  bootstrap "$kPackages"
  boot "echoprobe-exporter-$$"
  in_container sh -c 'dpkg -i /mnt/package/echoprobe_*.deb /mnt/package/echoprobe-exporter_*.deb' \
    >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }
  in_container sh -c 'printf "127.0.0.1\n::1   # the other one\n" >/etc/echoprobe/targets'
  in_container systemctl start echoprobe-exporter.service

  wait_until 20 answers 127.0.0.1 3 || fail "no replies of 127.0.0.1 at $kMetrics: $(metrics | grep echoprobe_ | head -n 20)"
  wait_until 10 answers ::1 3 || fail "no replies of ::1 at $kMetrics"
  note "both targets are served"

  local exporter probe kept
  exporter=$(property echoprobe-exporter.service MainPID)
  [[ $(field "$exporter" CapEff) == 0000000000000000 ]] ||
    fail "the exporter holds capabilities in effect: $(field "$exporter" CapEff)"
  [[ $(field "$exporter" NoNewPrivs) == 1 ]] || fail "the exporter runs without no_new_privs"
  for probe in $(probes); do
    [[ $(field "$probe" CapPrm) == 0000000000000000 && $(field "$probe" CapEff) == 0000000000000000 ]] ||
      fail "probe $probe kept a capability: $(field "$probe" CapPrm)"
  done

  kept=$(probe_of 127.0.0.1)
  in_container sh -c 'printf "127.0.0.1\n127.0.0.2\n" >/etc/echoprobe/targets'
  in_container systemctl reload echoprobe-exporter.service
  wait_until 10 answers 127.0.0.2 2 || fail "the reload started no probe of 127.0.0.2"
  [[ -z $(probe_of ::1) ]] || fail "the reload left the probe of ::1 running"
  [[ $(probe_of 127.0.0.1) == "$kept" ]] || fail "the reload restarted the probe of 127.0.0.1"
  metrics | grep -q 'target="::1"' && fail "::1 is still served after the reload"
  note "the reload stopped ::1, started 127.0.0.2 and kept 127.0.0.1"

  in_container systemctl stop echoprobe-exporter.service
  [[ $(property echoprobe-exporter.service Result) == success ]] ||
    fail "the exporter stopped with $(property echoprobe-exporter.service Result)"
  [[ -z $(probes) ]] || fail "probes outlived the stop: $(probes)"
  note "the stop was a success and left no probe"

  in_container systemctl start echoprobe@127.0.0.1.service
  has_target() { [[ -n $(in_container journalctl --no-pager -o cat ECHOPROBE_TARGET=127.0.0.1 -t echoprobe) ]]; }
  wait_until 10 has_target || fail "no journal record of echoprobe@127.0.0.1.service carries ECHOPROBE_TARGET"
  note "passed"
}

main "$@"
