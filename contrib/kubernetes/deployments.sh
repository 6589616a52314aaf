#!/usr/bin/env bash
# Prints one Kubernetes Deployment per target, each running the probe's image on that one
# address with JSON lines on standard output:
#   contrib/kubernetes/deployments.sh [--image IMAGE] ADDRESS... | kubectl apply -f -
# IMAGE is the image built by packaging/container/build.sh, pushed where the cluster pulls
# from. contrib/kubernetes/echoprobe.yaml is this script's output for two example addresses.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
version=$(sed -n 's/^project(echoprobe VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
image=registry.example/echoprobe:$version
if [[ ${1-} == --image ]]; then
  image=${2:?"--image needs a name"}
  shift 2
fi
(($# > 0)) || {
  echo "usage: $0 [--image IMAGE] ADDRESS..." >&2
  exit 2
}

cat <<'EOF'
# One Deployment per probed address, in a namespace of their own: contrib/kubernetes/
# deployments.sh writes this file.
#
# Privilege: the probe needs CAP_NET_RAW for one call, the socket() that opens its raw ICMP
# socket, and gives every capability up right after it. Kubernetes' container runtimes put
# an added capability into a non-root process's bounding, effective and permitted sets but
# never into its ambient set, so the exec of the probe as a non-root user clears it; and
# allowPrivilegeEscalation: false sets no_new_privs, under which a file capability on the
# binary would not be granted either. The least privilege that works with both is therefore
# user 0 holding NET_RAW alone: no other capability, no way to gain one, a read-only root
# and the runtime's seccomp profile. Once its socket is open the probe runs on as a user 0
# without any capability.
#
# SIGTERM: the probe installs no signal handlers, and the kernel never delivers a signal
# without a handler to the first process of a PID namespace. Sharing the pod's PID namespace
# makes the pause container that first process, so the kubelet's SIGTERM ends the probe at
# once instead of after the grace period.
#
# Each JSON line reaches the cluster's log pipeline through the container's standard output;
# the lines do not name the address, so the pipeline takes it from the pod's labels or its
# echoprobe/target annotation.
#
# Pod Security admission: the baseline level allows no added NET_RAW and the restricted level
# no user 0, so the namespace enforces the privileged level; nothing else need run in it.
---
apiVersion: v1
kind: Namespace
metadata:
  name: echoprobe
  labels:
    pod-security.kubernetes.io/enforce: privileged
EOF

for address in "$@"; do
  # Names and label values are lower-case DNS labels: other characters become dashes.
  name=echoprobe-$(tr '[:upper:]' '[:lower:]' <<<"$address" | tr -c 'a-z0-9\n' '-')
  if ((${#name} > 63)) || [[ $name == *- ]]; then
    echo "$0: no Deployment name can be made of $address" >&2
    exit 2
  fi
  cat <<EOF
---
apiVersion: apps/v1
kind: Deployment
metadata:
  name: $name
  namespace: echoprobe
  labels:
    app.kubernetes.io/name: echoprobe
    app.kubernetes.io/instance: $name
spec:
  replicas: 1
  selector:
    matchLabels:
      app.kubernetes.io/instance: $name
  template:
    metadata:
      labels:
        app.kubernetes.io/name: echoprobe
        app.kubernetes.io/instance: $name
      annotations:
        echoprobe/target: "$address"
    spec:
      shareProcessNamespace: true
      terminationGracePeriodSeconds: 5
      automountServiceAccountToken: false
      enableServiceLinks: false
      securityContext:
        # User 0 with NET_RAW alone; see the comment at the top of the file.
        runAsUser: 0
        runAsGroup: 0
        runAsNonRoot: false
        seccompProfile:
          type: RuntimeDefault
      containers:
        - name: probe
          image: $image
          args: ["-d", "$address", "-o", "json"]
          securityContext:
            privileged: false
            allowPrivilegeEscalation: false
            readOnlyRootFilesystem: true
            capabilities:
              drop: [ALL]
              add: [NET_RAW]
          resources:
            # The probe's peak resident memory is about 1.9 MiB (bench/RESULTS.md); the
            # container's cgroup holds about 1.8 MiB while it runs and peaks near 6 MiB
            # while the runtime starts it, before the image's own page cache. No CPU limit:
            # one request a second costs next to nothing, and throttling would only delay
            # a request and show up as jitter.
            requests:
              cpu: 5m
              memory: 4Mi
            limits:
              memory: 16Mi
EOF
done
