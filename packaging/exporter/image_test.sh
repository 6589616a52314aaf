#!/usr/bin/env bash
# Builds the exporter's image and runs it as its own unprivileged user with NET_RAW alone, in a
# network namespace made here, on two loopback targets from a mounted targets file: both must
# be served at /metrics, and a stop must end it with status 0. Needs root, podman, runc, curl
# and iproute2; uses a podman store of its own, removed afterwards.
#   sudo packaging/exporter/image_test.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
fail() {
  echo "exporter image test: $*" >&2
  exit 1
}
[[ $EUID -eq 0 ]] || fail "needs root (a network namespace, the podman store)"

work=$(mktemp -d /tmp/echoprobe-exporter-image-XXXXXX)
netns=echoprobe-exporter-image-$$
container=echoprobe-exporter-test-$$
cleanup() {
  set +e
  podman rm --force "$container" >/dev/null 2>&1
  ip netns delete "$netns" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# As packaging/container/test.sh: runc with cgroupfs and no default ulimits, which this
# machine cannot raise, and a store of our own.
cat >"$work/containers.conf" <<'CONF'
[containers]
default_ulimits = []

[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
CONF
printf '[storage]\ndriver = "vfs"\ngraphroot = "%s/store"\nrunroot = "%s/run"\n' "$work" "$work" \
  >"$work/storage.conf"
export CONTAINERS_CONF=$work/containers.conf CONTAINERS_STORAGE_CONF=$work/storage.conf

id=$(packaging/exporter/build-image.sh --tag "localhost/echoprobe-exporter:test-$$" 2>"$work/build.log" | tail -n 1) ||
  { tail -n 20 "$work/build.log" >&2; fail "the image did not build"; }
ip netns add "$netns"
ip -n "$netns" link set lo up
printf '127.0.0.1\n::1\n' >"$work/targets"
chmod 0755 "$work"
chmod 0644 "$work/targets"
podman run -d --pull=never --name "$container" --network "ns:/run/netns/$netns" --cap-drop=all \
  --cap-add=NET_RAW --security-opt=no-new-privileges --read-only \
  -v "$work/targets:/etc/echoprobe/targets:ro" "$id" >/dev/null
for target in 127.0.0.1 ::1; do
  for _ in $(seq 40); do
    ip netns exec "$netns" curl -s --max-time 1 http://127.0.0.1:9525/metrics |
      grep -q -E "^echoprobe_replies_total\{([^}]*,)?target=\"$target\"[,}].* [1-9]" && continue 2
    sleep 0.25
  done
  fail "no replies of $target served: $(podman logs "$container" 2>&1 | tail -n 5)"
done
podman stop --time 5 "$container" >/dev/null
status=$(podman inspect "$container" --format '{{.State.ExitCode}}')
[[ $status == 0 ]] || fail "the exporter ended with status $status at the stop"
echo "exporter image test: passed"
