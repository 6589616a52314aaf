#!/usr/bin/env bash
# Builds the container image twice and runs it under podman (and once under runc directly, with
# the process settings Docker and Kubernetes give a container), as root; then the images for
# the other architectures, under one name with it, each run under qemu-user (qemu-user-static
# with binfmt, and the cross toolchains):
#   packaging/container/test.sh
# Everything lives in a private podman store under a temporary directory, which is removed at
# the end; nothing is pulled from any registry. Probes go to loopback only: in the container's
# own network namespace (--network=none) or in one this script creates and removes.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cd "$root"

readonly kMaxImageBytes=3000000
readonly kCsvRow='^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z,[0-9]+,'
readonly kJsonRow='^\{"avg":-?[0-9]+,"bad_pct":[0-9.]+,.*"n":[0-9]+,.*"ts":"[^"]+"\}$'
readonly kNoSocket4='listen ip4:icmp : socket: operation not permitted'
readonly kNoSocket6='listen ip6:ipv6-icmp : socket: operation not permitted'

kTestName="container test"
# shellcheck source=SCRIPTDIR/../../tests/lib.sh
source "$here/../../tests/lib.sh"

[[ $EUID -eq 0 ]] || fail "needs root (raw sockets, network namespaces, the podman store)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# This machine's cgroups are hybrid and its resource limits cannot be raised: runc with the
# cgroupfs manager, and no default ulimits. A store of our own keeps other images out of
# reach, and it is all that the clean-up below touches.
cat >"$work/containers.conf" <<'EOF'
[containers]
default_ulimits = []

[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
EOF
cat >"$work/storage.conf" <<EOF
[storage]
driver = "vfs"
graphroot = "$work/store"
runroot = "$work/run"
EOF
export CONTAINERS_CONF=$work/containers.conf CONTAINERS_STORAGE_CONF=$work/storage.conf

netns=echoprobe-container-$$
dns_pid=""
# podman's cgroupfs manager leaves its parent cgroups behind; they go too when they are ours.
cgroups_before=$(compgen -G '/sys/fs/cgroup/*/libpod_parent' || true)
cleanup() {
  set +e
  [[ -n $dns_pid ]] && kill "$dns_pid" 2>/dev/null && wait "$dns_pid" 2>/dev/null
  runc delete --force "echoprobe-test-$$" >/dev/null 2>&1
  podman rm --all --force --time 0 >/dev/null 2>&1
  podman rmi --all --force >/dev/null 2>&1
  ip netns delete "$netns" 2>/dev/null
  if [[ -z $cgroups_before ]]; then
    for cgroup in /sys/fs/cgroup/*/libpod_parent; do
      [[ -d $cgroup ]] && find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null
    done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# --- The image: built twice to the same digest, within its size, with its labels. ---
readonly image=localhost/echoprobe-test:$$
id=$("$here/build.sh" --tag "$image" 2>"$work/build.log") || {
  cat "$work/build.log" >&2
  fail "the image does not build"
}
digest=$(podman image inspect --format '{{.Digest}}' "$id")
podman rmi --force "$id" >/dev/null
again=$("$here/build.sh" --tag "$image" --no-cache 2>>"$work/build.log")
[[ $again == "$id" ]] || fail "a second build gave image $again, the first $id"
[[ $(podman image inspect --format '{{.Digest}}' "$id") == "$digest" ]] ||
  fail "a second build gave another manifest digest than $digest"
pass "built twice: $id"

size=$(podman image inspect --format '{{.Size}}' "$id")
((size <= kMaxImageBytes)) || fail "the image is $size bytes, more than $kMaxImageBytes"
pass "image size $size bytes"

config=$(podman image inspect --format '{{.Config.User}} {{json .Config.Entrypoint}}' "$id")
[[ $config == '65534:65534 ["/usr/bin/echoprobe"]' ]] || fail "unexpected user or entry point: $config"
label() { podman image inspect --format "{{index .Labels \"org.opencontainers.image.$1\"}}" "$id"; }
[[ $(label licenses) == MIT ]] || fail "the licence label is: $(label licenses)"
[[ $(label version) =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "the version label is: $(label version)"
[[ $(label revision) == "$(git rev-parse HEAD)" ]] || fail "the revision label is: $(label revision)"
for key in title description source created; do
  [[ -n $(label "$key") ]] || fail "the image has no $key label"
done

# Runs the image with no network but the container's own loopback, every capability dropped
# and the runtime's default seccomp profile; further podman options come before "--", the
# probe's arguments after it. Leaves standard output in $work/out, standard error in
# $work/err and the status in $status.
probe() {
  local options=()
  while [[ $1 != -- ]]; do
    options+=("$1")
    shift
  done
  shift
  status=0
  podman run --rm --pull=never --network=none --cap-drop=all "${options[@]}" "$id" "$@" \
    >"$work/out" 2>"$work/err" || status=$?
}

# Checks a finished run: its status, its exact standard error, and that standard output is
# the CSV header and then `rows` rows, or `rows` JSON lines.
expect_run() {
  local name=$1 want_status=$2 want_err=$3 form=$4 rows=$5
  [[ $status -eq $want_status ]] ||
    fail "$name: status $status, not $want_status: $(cat "$work/err")"
  [[ $(cat "$work/err") == "$want_err" ]] || fail "$name: standard error is: $(cat "$work/err")"
  local lines=() pattern=$kJsonRow
  mapfile -t lines <"$work/out"
  if [[ $form == csv ]]; then
    [[ ${lines[0]-} == "$kCsvHeader" ]] || fail "$name: the first line is: ${lines[0]-}"
    lines=("${lines[@]:1}")
    pattern=$kCsvRow
  fi
  ((${#lines[@]} == rows)) || fail "$name: ${#lines[@]} rows, not $rows: $(cat "$work/out")"
  local line
  for line in "${lines[@]}"; do
    [[ $line =~ $pattern ]] || fail "$name: not a $form row: $line"
  done
  pass "$name"
}

# --- Privilege: NET_RAW alone is enough, as user 65534 or as user 0, and it is needed. ---
probe --cap-add=NET_RAW -- -d 127.0.0.1 -c 3
expect_run "user 65534 with NET_RAW only" 0 "" csv 3
probe --cap-add=NET_RAW --security-opt=no-new-privileges --read-only -- -d ::1 -c 2 -o json
expect_run "no new privileges, read-only root, ::1" 0 "" json 2
probe --user 0:0 --cap-add=NET_RAW --security-opt=no-new-privileges --read-only -- \
  -d 127.0.0.1 -c 1 -o json
expect_run "user 0 with NET_RAW only" 0 "" json 1
probe -- -d 127.0.0.1 -c 3
expect_run "no capability, IPv4" 2 "$kNoSocket4" csv 0
probe --user 0:0 -- -d ::1 -c 3 -o json
expect_run "user 0 without NET_RAW, IPv6" 2 "$kNoSocket6" json 0

# Older runtimes' default profiles know no Landlock calls and fail an unknown call with EPERM:
# podman's own default profile made like them must leave the probe running as well.
profile=$(podman info --format '{{.Host.Security.SECCOMPProfilePath}}')
python3 - "$profile" "$work/seccomp-older.json" <<'EOF'
import errno, json, sys
profile = json.load(open(sys.argv[1]))
profile["defaultErrnoRet"], profile["defaultErrno"] = errno.EPERM, "EPERM"
for rule in profile["syscalls"]:
    rule["names"] = [name for name in rule["names"] if not name.startswith("landlock_")]
profile["syscalls"] = [rule for rule in profile["syscalls"] if rule["names"]]
json.dump(profile, open(sys.argv[2], "w"))
EOF
probe --cap-add=NET_RAW --security-opt=no-new-privileges \
  --security-opt="seccomp=$work/seccomp-older.json" -- -d 127.0.0.1 -c 2 -o json
expect_run "a default seccomp profile without Landlock" 0 "" json 2

# --- Names: the hosts file the runtime writes, and DNS, both from libc.so.6 alone. ---
probe --cap-add=NET_RAW --add-host=probe-target.test:127.0.0.1 -- -d probe-target.test -c 1
expect_run "a name from /etc/hosts" 0 "" csv 1

ip netns add "$netns"
ip -n "$netns" link set lo up
# A name server on the namespace's loopback that knows one name, probe.test, as 127.0.0.1,
# and answers every other question with no address; it stops by itself after 60 s.
cat >"$work/name_server.py" <<'EOF'
import socket, struct, sys, time
server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
server.bind(("127.0.0.1", 53))
open(sys.argv[1], "w").close()
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    server.settimeout(max(0.1, deadline - time.monotonic()))
    try:
        query, peer = server.recvfrom(512)
    except socket.timeout:
        break
    end = 12
    while end < len(query) and query[end] != 0:
        end += query[end] + 1
    labels, qtype = query[12:end + 1], query[end + 1:end + 3]
    question = query[12:end + 5]
    known = labels == b"\x05probe\x04test\x00" and qtype == b"\x00\x01"
    flags = 0x8180 if known or labels == b"\x05probe\x04test\x00" else 0x8183
    reply = query[:2] + struct.pack(">HHHHH", flags, 1, 1 if known else 0, 0, 0) + question
    if known:
        reply += b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + bytes([127, 0, 0, 1])
    server.sendto(reply, peer)
EOF
ip netns exec "$netns" python3 "$work/name_server.py" "$work/dns-ready" &
dns_pid=$!
for _ in $(seq 50); do
  [[ -e $work/dns-ready ]] && break
  sleep 0.1
done
[[ -e $work/dns-ready ]] || fail "the name server did not start"
podman_dns=(--network="ns:/run/netns/$netns" --dns=127.0.0.1)
status=0
podman run --rm --pull=never "${podman_dns[@]}" --cap-drop=all --cap-add=NET_RAW "$id" \
  -d probe.test -c 1 -o json >"$work/out" 2>"$work/err" || status=$?
expect_run "a name from DNS" 0 "" json 1
status=0
podman run --rm --pull=never "${podman_dns[@]}" --cap-drop=all --cap-add=NET_RAW "$id" \
  -d absent.test -c 1 -o json >"$work/out" 2>"$work/err" || status=$?
expect_run "an unknown name" 2 "lookup absent.test on 127.0.0.1:53: no such host" json 0

# --- SIGTERM: under the runtime's init it ends the probe at once, between whole lines. ---
# PID 1 of a PID namespace gets no signal it has no handler for, and the probe installs none,
# so without --init the signal would be dropped until the runtime's SIGKILL.
readonly container_name=echoprobe-test-$$
podman run --rm --pull=never --init --name "$container_name" --network=none --cap-drop=all \
  --cap-add=NET_RAW --security-opt=no-new-privileges "$id" -d 127.0.0.1 -o json \
  >"$work/out" 2>"$work/err" &
run_pid=$!
for _ in $(seq 100); do
  (($(wc -l <"$work/out") >= 2)) && break
  sleep 0.1
done
init_pid=$(podman inspect --format '{{.State.Pid}}' "$container_name")
probe_pid=$(cat "/proc/$init_pid/task/$init_pid/children")
state=$(grep -E '^(CapEff|CapPrm|CapAmb|NoNewPrivs|Seccomp):' "/proc/${probe_pid%% *}/status" |
  tr -s '\t' ' ' | tr '\n' ' ')
readonly kNone=0000000000000000
[[ $state == "CapPrm: $kNone CapEff: $kNone CapAmb: $kNone NoNewPrivs: 1 Seccomp: 2 "* ]] ||
  fail "the running probe holds: $state"
pass "the running probe has no capability left, under a seccomp filter"
started=$(date +%s%N)
podman kill --signal TERM "$container_name" >/dev/null
status=0
wait "$run_pid" || status=$?
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
rows=$(wc -l <"$work/out")
((rows >= 2)) || fail "SIGTERM: only $rows rows before the signal"
[[ -z $(tail -c 1 "$work/out") ]] || fail "SIGTERM: the last line is cut: $(tail -n 1 "$work/out")"
expect_run "SIGTERM after $rows rows, ended in $elapsed_ms ms" 143 "" json "$rows"
((elapsed_ms < 2000)) || fail "SIGTERM took $elapsed_ms ms to end the probe"

# --- The process settings of Docker and Kubernetes: runc itself, with the capability sets
# their runtimes give a container that adds NET_RAW to nothing (bounding, effective and
# permitted, never ambient), a read-only root and no new privileges. As user 65534 the
# capability is gone at exec; as user 0 it holds. ---
bundle=$work/bundle
mkdir -p "$bundle/rootfs"
container=$(podman create --pull=never "$id")
podman export "$container" | tar -x -C "$bundle/rootfs"
podman rm "$container" >/dev/null
runc_probe() {
  local uid=$1
  shift
  python3 - "$bundle/config.json" "$uid" "/run/netns/$netns" "$@" <<'EOF'
import json, sys
path, uid, netns, args = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
caps = ["CAP_NET_RAW"]
json.dump({
    "ociVersion": "1.0.2",
    "process": {
        "user": {"uid": uid, "gid": uid},
        "args": ["/usr/bin/echoprobe"] + args,
        "env": ["PATH=/usr/bin"],
        "cwd": "/",
        "capabilities": {"bounding": caps, "effective": caps, "permitted": caps},
        "noNewPrivileges": True,
    },
    "root": {"path": "rootfs", "readonly": True},
    "mounts": [
        {"destination": "/proc", "type": "proc", "source": "proc"},
        {"destination": "/dev", "type": "tmpfs", "source": "tmpfs",
         "options": ["nosuid", "noexec", "mode=755", "size=64k"]},
    ],
    "linux": {
        "namespaces": [{"type": "pid"}, {"type": "mount"}, {"type": "ipc"},
                       {"type": "uts"}, {"type": "network", "path": netns}],
    },
}, open(path, "w"))
EOF
  status=0
  runc run --bundle "$bundle" "echoprobe-test-$$" </dev/null >"$work/out" 2>"$work/err" ||
    status=$?
}
runc_probe 65534 -d 127.0.0.1 -c 1
expect_run "Kubernetes settings, user 65534: no capability" 2 "$kNoSocket4" csv 0
runc_probe 0 -d 127.0.0.1 -c 1 -o json
expect_run "Kubernetes settings, user 0 with NET_RAW only" 0 "" json 1

# --- The other architectures: under one name with this machine's image, each built twice
# to the same image and run under qemu-user (which leaves the probe's own seccomp filter out:
# tests/arm/qemu_system.sh runs it under a real kernel). ---
readonly kForeign=(arm64 armhf)
# Each one's name in the image's platform (32-bit ARM is "arm", variant v7) and its emulator.
declare -A kImageArch=([arm64]=arm64 [armhf]=arm)
declare -A kEmulator=([arm64]=qemu-aarch64 [armhf]=qemu-arm)
for arch in "${kForeign[@]}"; do
  [[ $(head -n 1 "/proc/sys/fs/binfmt_misc/${kEmulator[$arch]}" 2>/dev/null) == enabled ]] ||
    fail "${kEmulator[$arch]} is not registered with binfmt_misc (qemu-user-static and" \
      "binfmt-support: update-binfmts --enable ${kEmulator[$arch]})"
done
readonly manifest=localhost/echoprobe-test:$$-all
# Builds the list, with every image made afresh; leaves its architectures' IDs in $ids.
build_manifest() {
  podman rmi --force "$manifest-amd64" "${kForeign[@]/#/$manifest-}" >/dev/null 2>&1 || true
  ids=$("$here/manifest.sh" --name "$manifest" amd64 "${kForeign[@]}" 2>>"$work/build.log") || {
    cat "$work/build.log" >&2
    fail "the manifest list does not build"
  }
}
build_manifest
first_ids=$ids
first_list=$(podman manifest inspect "$manifest")
build_manifest
[[ $ids == "$first_ids" ]] || fail "a second build of the list gave images $ids, the first $first_ids"
[[ $(podman manifest inspect "$manifest") == "$first_list" ]] ||
  fail "a second build gave another manifest list"
[[ $(awk '$1 == "amd64" { print $2 }' <<<"$ids") == "$id" ]] ||
  fail "the list's amd64 image is not the image built above"
platforms=$(python3 -c 'import json, sys
print(" ".join(m["platform"]["architecture"] for m in json.load(sys.stdin)["manifests"]))' \
  <<<"$first_list")
want_platforms=amd64
for arch in "${kForeign[@]}"; do want_platforms+=" ${kImageArch[$arch]}"; done
[[ $platforms == "$want_platforms" ]] || fail "the list holds: $platforms"
pass "one name for $platforms, built twice: $(tr '\n' ' ' <<<"$ids")"
for arch in "${kForeign[@]}"; do
  id=$(awk -v arch="$arch" '$1 == arch { print $2 }' <<<"$ids")
  [[ $(podman image inspect --format '{{.Architecture}}' "$id") == "${kImageArch[$arch]}" ]] ||
    fail "the $arch image is for $(podman image inspect --format '{{.Architecture}}' "$id")"
  size=$(podman image inspect --format '{{.Size}}' "$id")
  ((size <= kMaxImageBytes)) || fail "the $arch image is $size bytes, more than $kMaxImageBytes"
  probe --cap-add=NET_RAW -- -d 127.0.0.1 -c 3
  expect_run "$arch under qemu-user: user 65534 with NET_RAW only" 0 "" csv 3
  probe --cap-add=NET_RAW --security-opt=no-new-privileges --read-only -- -d ::1 -c 2 -o json
  expect_run "$arch under qemu-user: no new privileges, read-only root, ::1" 0 "" json 2
  probe -- -d 127.0.0.1 -c 1
  expect_run "$arch under qemu-user: no capability" 2 "$kNoSocket4" csv 0
done

echo "container test: all passed"
