#!/usr/bin/env bash
# Boots a minimal Debian with systemd as PID 1 in a container and takes both Debian packages
# through their life there, under the real service manager:
#   - installed over a targets file an administrator put in place first, the exporter is
#     enabled and started by the package, and its probes of 127.0.0.1 and ::1 are served at
#     /metrics, labelled by target;
#   - the exporter runs as a user other than root, holds no capability in effect and runs with
#     no_new_privs;
#   - a reload after an edit of /etc/echoprobe/targets drops the removed target, adds the new
#     one and keeps counting the other; a new --listen in ARGS of
#     /etc/default/echoprobe-exporter takes effect on a restart;
#   - echoprobe@.service names its target in every journal record (ECHOPROBE_TARGET);
#   - a higher version installed over it restarts the exporter (every process of it) and the running
#     echoprobe@ instance on the new binaries, and keeps the edited targets and defaults;
#   - a removal stops every process of both; a purge leaves no file, link or state of either;
#   - installed again, with the targets file the package ships, the exporter is enabled and
#     started once more, serving no target until some are listed.
#
#   tests/system/exporter_service_test.sh [--packages DIR] [--root DIR]
#
# The packages are built first (packaging/build-deb.sh), twice: as the tree stands and at a
# higher Debian revision. --packages DIR takes them from DIR instead, the tree's in DIR and the
# higher ones in DIR/next. --root DIR reuses a root bootstrapped there by an earlier run. Needs
# root, mmdebstrap, nsenter, systemd-nspawn and the host's apt sources. The container has no
# network but its own loopback. About a minute and a half with a fresh root.
# The awk programs are quoted so that the shell leaves their $ alone.
# shellcheck disable=SC2016
set -Eeuo pipefail
trap 'echo "exporter service test: line $LINENO failed: $BASH_COMMAND" >&2' ERR

readonly kTestName="exporter service test"
# shellcheck source=SCRIPTDIR/nspawn.sh
. "$(dirname "$0")/nspawn.sh"

kRepository=$(cd "$(dirname "$0")/../.." && pwd)
readonly kRepository
# The container's packages beyond the minimal base; the libraries the exporter's package
# depends on are added from the package itself.
readonly kPackages=systemd,systemd-sysv,dbus,libcap2-bin,procps,curl,python3
readonly kUnit=echoprobe-exporter.service
readonly kInstance=echoprobe@127.0.0.1.service
readonly kDefaults=/etc/default/echoprobe-exporter
readonly kTargets=/etc/echoprobe/targets
port=9525
packages=""

# What a failure leaves to read.
show_journal() {
  in_container journalctl --no-pager -o short-monotonic -u "$kUnit" -u "$kInstance" | tail -n 40 >&2 || true
}

# The packages of this tree in $work/package, and those of a higher revision of it in
# $work/package/next.
build_packages() {
  mkdir -p "$work/package/next"
  if [[ -n $packages ]]; then
    cp "$packages"/echoprobe_*.deb "$packages"/echoprobe-exporter_*.deb "$work/package/"
    cp "$packages"/next/echoprobe_*.deb "$packages"/next/echoprobe-exporter_*.deb "$work/package/next/"
  else
    note "building the packages, and again at a higher revision"
    local version
    version=$(dpkg-parsechangelog -l "$kRepository/debian/changelog" -S Version)
    "$kRepository/packaging/build-deb.sh" "$work/package" >"$work/build.log" 2>&1 &&
      "$kRepository/packaging/build-deb.sh" --version "${version%-*}-$((${version##*-} + 1))" \
        "$work/package/next" >>"$work/build.log" 2>&1 ||
      { tail -n 30 "$work/build.log" >&2; fail "the packages did not build"; }
  fi
  rm -f "$work"/package/*-dbgsym_*.deb "$work"/package/next/*-dbgsym_*.deb
}

# dpkg -i of the two packages in /mnt/package/$1, keeping configuration files as they are.
install_packages() {
  in_container sh -c "dpkg -i --force-confold /mnt/package/$1/echoprobe_*.deb /mnt/package/$1/echoprobe-exporter_*.deb" \
    >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i of $1 failed"; }
}

metrics() { in_container curl -s --max-time 2 "http://127.0.0.1:$port/metrics" || true; }
# The replies counted for target $1, whatever other labels its series has.
replies() {
  metrics | awk -v label="target=\"$1\"" '
    index($1, "echoprobe_replies_total{") == 1 && index($1, label) { sum += $2; found = 1 }
    END { if (found) print int(sum) }'
}
answers() { [[ $(replies "$1") -ge $2 ]]; }
field() { in_container awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }
# Every process of either package: the exporter, its probes and the echoprobe@ instances.
ours() { in_container pgrep -f '^/usr/bin/echoprobe' || true; }
is_active() { [[ $(property "$1" ActiveState) == active ]]; }
# The binary process $1 runs, " (deleted)" when a newer one has replaced it.
binary_of() { in_container readlink "/proc/$1/exe"; }
version_of() { in_container dpkg-query -W -f='${Version}' "$1"; }

# Both targets are served, each within its time.
check_served() {
  wait_until 20 answers 127.0.0.1 3 ||
    fail "no replies of 127.0.0.1 at port $port: $(metrics | grep echoprobe_ | sed -n 1,20p)"
  wait_until 10 answers ::1 3 || fail "no replies of ::1 at port $port"
}

check_confinement() {
  local exporter
  exporter=$(property "$kUnit" MainPID)
  [[ $(field "$exporter" CapEff) == 0000000000000000 ]] ||
    fail "the exporter holds capabilities in effect: $(field "$exporter" CapEff)"
  [[ $(field "$exporter" NoNewPrivs) == 1 ]] || fail "the exporter runs without no_new_privs"
  [[ $(field "$exporter" Uid) != 0 ]] || fail "the exporter runs as root"
}

check_reload() {
  local before
  before=$(replies 127.0.0.1)
  in_container sh -c "printf '127.0.0.1\n127.0.0.2\n' >$kTargets"
  in_container systemctl reload "$kUnit"
  wait_until 10 answers 127.0.0.2 2 || fail "the reload started no probing of 127.0.0.2"
  # A target the reload kept goes on counting where it was.
  answers 127.0.0.1 "$before" || fail "the reload started 127.0.0.1 again from $(replies 127.0.0.1)"
  gone() { ! metrics | grep -q 'target="::1"'; }
  wait_until 10 gone || fail "::1 is still served after the reload"
  note "the reload dropped ::1, added 127.0.0.2 and kept 127.0.0.1"
  # Back to both addresses, and another port through the defaults file.
  in_container sh -c "printf '127.0.0.1\n::1\n' >$kTargets"
  port=9526
  in_container sed -i "s/^ARGS=.*/ARGS=\"--listen 127.0.0.1:$port\"/" "$kDefaults"
  in_container systemctl restart "$kUnit"
  check_served
  note "ARGS in $kDefaults moved the exporter to port $port"
}

check_instance() {
  in_container systemctl enable --now "$kInstance" 2>/dev/null
  has_target() { [[ -n $(in_container journalctl --no-pager -o cat ECHOPROBE_TARGET=127.0.0.1 -t echoprobe) ]]; }
  wait_until 10 has_target || fail "no journal record of $kInstance carries ECHOPROBE_TARGET"
}

# Each process of either package with the binary it runs.
binaries() {
  local pid
  for pid in $(ours); do echo "$pid $(binary_of "$pid")"; done
}

# No process of either package runs a binary that a newer one has replaced.
runs_current() {
  local pid
  for pid in $(ours); do
    [[ $(binary_of "$pid") != *"(deleted)" ]] || return 1
  done
}

check_upgrade() {
  local exporter instance targets defaults old new
  exporter=$(property "$kUnit" MainPID)
  instance=$(property "$kInstance" MainPID)
  targets=$(in_container cat "$kTargets")
  defaults=$(in_container cat "$kDefaults")
  old=$(version_of echoprobe)
  install_packages next
  new=$(version_of echoprobe-exporter)
  [[ $(version_of echoprobe) == "$new" ]] || fail "echoprobe is at $(version_of echoprobe), not $new"
  dpkg --compare-versions "$new" gt "$old" || fail "the upgrade installed $new over $old"
  is_active "$kUnit" || fail "the exporter is $(property "$kUnit" ActiveState) after the upgrade"
  [[ $(property "$kUnit" MainPID) != "$exporter" ]] || fail "the upgrade did not restart the exporter"
  is_active "$kInstance" || fail "$kInstance is $(property "$kInstance" ActiveState) after the upgrade"
  [[ $(property "$kInstance" MainPID) != "$instance" ]] || fail "the upgrade did not restart $kInstance"
  [[ $(in_container cat "$kTargets") == "$targets" ]] || fail "the upgrade changed $kTargets"
  [[ $(in_container cat "$kDefaults") == "$defaults" ]] || fail "the upgrade changed $kDefaults"
  check_served
  runs_current || fail "a process runs a replaced binary after the upgrade: $(binaries)"
  note "the upgrade from $old to $new restarted the exporter and $kInstance, and kept the configuration"
}

check_remove_and_purge() {
  local files
  # Everything either package put on the system, its directories left out.
  files=$(in_container sh -c 'dpkg-query -L echoprobe echoprobe-exporter | while read -r f; do
    [ -d "$f" ] || echo "$f"; done; echo /etc/echoprobe')
  in_container apt-get remove -y -qq echoprobe echoprobe-exporter >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; fail "apt-get remove failed"; }
  [[ -z $(ours) ]] || fail "processes outlived the removal: $(in_container ps -o pid,args -p "$(ours | paste -s -d,)")"
  in_container test -f "$kTargets" || fail "the removal took $kTargets"
  note "the removal stopped every process and kept the configuration"
  # Both stay known to dpkg by their configuration (the probe's by its purge script), so
  # that a purge after the removal finds them.
  [[ $(in_container dpkg-query -W -f='${db:Status-Abbrev}|' echoprobe echoprobe-exporter) == "rc |rc |" ]] ||
    fail "after the removal dpkg has: $(in_container dpkg-query -W -f='${db:Status-Abbrev} ${Package}, ' 'echoprobe*')"
  in_container apt-get purge -y -qq echoprobe-exporter echoprobe >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; fail "apt-get purge failed"; }
  local left
  # One path a word: dpkg's paths hold no spaces.
  # shellcheck disable=SC2086
  left=$(in_container sh -c 'for f; do if [ -e "$f" ] || [ -L "$f" ]; then echo "$f"; fi; done' sh $files)
  left+=$(in_container find /etc/systemd /var/lib/systemd -name '*echoprobe*')
  [[ -z $left ]] || fail "the purge left: $left"
  [[ -z $(in_container dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' 'echoprobe*' 2>/dev/null | grep -v '^un ') ]] ||
    fail "dpkg still knows: $(in_container dpkg-query -W 'echoprobe*')"
  [[ -z $(ours) ]] || fail "processes outlived the purge"
  note "the purge left no file, link or process"
}

# Installed again, with the targets file the package ships (comments alone), the exporter comes
# up enabled and serving no target; targets listed then are served after a reload.
check_reinstall() {
  install_packages .
  [[ $(in_container systemctl is-enabled "$kUnit") == enabled ]] || fail "the reinstalled exporter is not enabled"
  port=9525
  serving() { is_active "$kUnit" && metrics | grep -q '^echoprobe_'; }
  wait_until 10 serving ||
    fail "the reinstalled exporter, with no targets, is $(property "$kUnit" ActiveState) and serves nothing"
  if metrics | grep -q 'target='; then fail "the exporter serves targets its file does not list"; fi
  in_container sh -c "printf '127.0.0.1\n::1\n' >$kTargets"
  in_container systemctl reload "$kUnit"
  check_served
  note "installed again, the exporter is enabled, starts with no targets and serves those listed later"
}

main() {
  while (($# > 0)); do
    case $1 in
      --packages) packages=$(realpath "${2:?--packages needs a directory}"); shift 2 ;;
      --root) root=$(realpath -m "${2:?--root needs a directory}"); shift 2 ;;
      *) echo "usage: $0 [--packages DIR] [--root DIR]" >&2; exit 2 ;;
    esac
  done
  check_host
  make_work echoprobe-exporter-service
  build_packages
  local libraries
  libraries=$(dpkg-deb -f "$(echo "$work"/package/echoprobe-exporter_*.deb)" Depends |
    tr ',' '\n' | sed -n -E 's/^ *(lib[^ ]+).*/\1/p' | paste -s -d ,)
  bootstrap "$kPackages,$libraries"
  boot "echoprobe-exporter-$$"

  # The administrator's targets are there before the package; dpkg keeps them.
  in_container sh -c "mkdir -p ${kTargets%/*} && printf '127.0.0.1\n::1   # the other one\n' >$kTargets"
  install_packages .
  [[ $(in_container systemctl is-enabled "$kUnit") == enabled ]] || fail "the package did not enable $kUnit"
  check_served
  note "installed, the exporter is enabled, started and serves both targets"

  check_confinement
  check_reload
  check_instance
  check_upgrade
  check_remove_and_purge
  check_reinstall
  note "passed"
}

main "$@"
