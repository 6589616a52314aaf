#!/usr/bin/env bash
# Builds the exporter's image and runs it as its own unprivileged user with NET_RAW alone, in a
# network namespace made here, on two loopback targets and thousands more (addresses of
# 198.18.0.0/15 given to the namespace's loopback) from a mounted targets file: every one must
# be served at /metrics with replies, and a stop must end it with status 0. Built twice, it
# is the same image. Needs root, podman, runc, curl and iproute2; uses a podman store of its
# own, removed afterwards.
#   sudo packaging/exporter/image_test.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
kTestName="exporter image test"
# shellcheck source=tests/lib.sh
source tests/lib.sh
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
# Reproducible: built again, later, it is the same image.
sleep 1
again=$(packaging/exporter/build-image.sh --tag "localhost/echoprobe-exporter:again-$$" 2>"$work/build.log" | tail -n 1) ||
  { tail -n 20 "$work/build.log" >&2; fail "the image did not build again"; }
[[ $again == "$id" ]] || fail "built twice, the image is $id and then $again"
ip netns add "$netns"
ip -n "$netns" link set lo up
# The many: 198.18.0.2 upward.
many=5000
awk -v count="$many" 'BEGIN { for (i = 2; i < count + 2; i++)
  printf "198.%d.%d.%d\n", 18 + int(i / 65536), int(i / 256) % 256, i % 256 }' >"$work/many"
sed 's|.*|address add &/32 dev lo|' "$work/many" | ip -n "$netns" -batch -
{ printf '127.0.0.1\n::1\n'; cat "$work/many"; } >"$work/targets"
chmod 0755 "$work"
chmod 0644 "$work/targets"
podman run -d --pull=never --name "$container" --network "ns:/run/netns/$netns" --cap-drop=all \
  --cap-add=NET_RAW --security-opt=no-new-privileges --read-only \
  -v "$work/targets:/etc/echoprobe/targets:ro" "$id" >/dev/null
for target in 127.0.0.1 ::1; do
  for _ in $(seq 40); do
    # grep reads the whole scrape: with -q it would stop at the first match and, under
    # pipefail, curl's failure to write the rest would count as no match.
    ip netns exec "$netns" curl -s --max-time 1 http://127.0.0.1:9525/metrics |
      grep -E "^echoprobe_replies_total\{([^}]*,)?target=\"$target\"[,}].* [1-9]" >/dev/null && continue 2
    sleep 0.25
  done
  fail "no replies of $target served: $(podman logs "$container" 2>&1 | tail -n 5)"
done
# Each of the many with replies, its series found by its target label.
answered() {
  ip netns exec "$netns" curl -s --max-time 10 http://127.0.0.1:9525/metrics |
    awk '/^echoprobe_replies_total\{/ && $2 >= 3 && match($1, /target="198\.1[89]\.[0-9.]*"/) {
        seen[substr($1, RSTART, RLENGTH)] = 1 }
      END { for (target in seen) n++; print n + 0 }'
}
for _ in $(seq 40); do
  (($(answered) == many)) && break
  sleep 0.25
done
(($(answered) == many)) || fail "only $(answered) of $many targets served with replies"
podman stop --time 5 "$container" >/dev/null
status=$(podman inspect "$container" --format '{{.State.ExitCode}}')
[[ $status == 0 ]] || fail "the exporter ended with status $status at the stop"
echo "exporter image test: passed"
