#!/usr/bin/env bash
# Debian's Prometheus scrapes the exporter over TLS with a client certificate and basic auth,
# from a web configuration written as the exporters' documentation writes one: the scrape
# must succeed with the certificate and password, fail with a 401 without the password, and
# fail in the handshake without the certificate. curl checks the same by hand, and promtool
# checks the exposition. Certificates are made here with openssl (no key is kept). Needs
# root (the exporter's raw sockets), prometheus, promtool, curl, jq, openssl and python3;
# installs nothing. Bounded: well under a minute.
#
#   sudo tests/monitoring/tls_test.sh [EXPORTER]
set -euo pipefail
kTestName="tls test"
# shellcheck source=SCRIPTDIR/../lib.sh
source "$(dirname "$0")/../lib.sh"
exporter=$(realpath "${1:-build/debug/src/exporter/echoprobe-exporter}")
require_root "the exporter opens raw sockets"
require_tools "prometheus curl jq openssl python3" prometheus promtool curl jq openssl python3

work=$(mktemp -d /tmp/echoprobe-tls-test-XXXXXX)
at_exit rm -rf "$work"
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
exporter_port=$(free_port)
prometheus_port=$(free_port)

note "making a CA, a server certificate for localhost and a client certificate"
(
  cd "$work"
  key="-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
  # Word splitting of $key is meant.
  # shellcheck disable=SC2086
  {
    openssl req -x509 $key -keyout ca.key -out ca.crt -days 1 -subj /CN=test-ca
    openssl req $key -keyout server.key -out server.csr -subj /CN=localhost
    openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt \
      -days 1 -extfile <(echo "subjectAltName=DNS:localhost,IP:127.0.0.1")
    openssl req $key -keyout client.key -out client.csr -subj /CN=prometheus
    openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out client.crt \
      -days 1 -extfile <(echo "extendedKeyUsage=clientAuth")
  } 2>/dev/null
) || fail "openssl could not make the certificates"

# The hash is bcrypt's of "secret" (cost 4, so that the test spends no time in it).
cat >"$work/web.yml" <<'YAML'
tls_server_config:
  cert_file: server.crt
  key_file: server.key
  client_auth_type: RequireAndVerifyClientCert
  client_ca_file: ca.crt
  min_version: TLS12
basic_auth_users:
  prometheus: $2y$04$35ghv0ZokKuIiHiQGyzJkekAFHEZtD/uVhm2F3PySl2Z/fPM1gRLi
YAML

start "$exporter" --web.listen-address "127.0.0.1:$exporter_port" \
  --web.config.file "$work/web.yml" 127.0.0.1 2>"$work/exporter.log"
exporter_pid=$!
url="https://localhost:$exporter_port/metrics"
code() { curl -s -o /dev/null -w '%{http_code}' --max-time 5 --cacert "$work/ca.crt" "$@" "$url" || true; }
client=(--cert "$work/client.crt" --key "$work/client.key")
answers() { [[ $(code "${client[@]}" -u prometheus:secret) == 200 ]]; }
wait_until 10 answers || { cat "$work/exporter.log" >&2; fail "the exporter never answered over TLS"; }
kill -0 "$exporter_pid" || fail "the exporter ended"

[[ $(code "${client[@]}") == 401 ]] || fail "no password: not a 401"
[[ $(code "${client[@]}" -u prometheus:wrong) == 401 ]] || fail "a wrong password: not a 401"
[[ $(code -u prometheus:secret) == 000 ]] || fail "no client certificate: the handshake went through"
curl -s -D - -o /dev/null --cacert "$work/ca.crt" "${client[@]}" "$url" | grep -i '^WWW-Authenticate: Basic' >/dev/null ||
  fail "a 401 without WWW-Authenticate: Basic"
pass "curl: 200 with the certificate and password, 401 without the password, no handshake without the certificate"

curl -s --cacert "$work/ca.crt" "${client[@]}" -u prometheus:secret "$url" >"$work/metrics.txt"
promtool check metrics <"$work/metrics.txt" >"$work/promtool.log" 2>&1 ||
  { cat "$work/promtool.log" >&2; fail "promtool check metrics found problems"; }
pass "promtool check metrics is clean"

# Two jobs on the one exporter: one with everything, one without the password.
cat >"$work/prometheus.yml" <<YAML
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: secure
    scheme: https
    tls_config:
      ca_file: $work/ca.crt
      cert_file: $work/client.crt
      key_file: $work/client.key
      server_name: localhost
    basic_auth:
      username: prometheus
      password: secret
    static_configs:
      - targets: ["localhost:$exporter_port"]
  - job_name: no-password
    scheme: https
    tls_config:
      ca_file: $work/ca.crt
      cert_file: $work/client.crt
      key_file: $work/client.key
      server_name: localhost
    static_configs:
      - targets: ["localhost:$exporter_port"]
YAML
start prometheus --config.file "$work/prometheus.yml" --storage.tsdb.path "$work/data" \
  --web.listen-address "127.0.0.1:$prometheus_port" >"$work/prometheus.log" 2>&1
api="http://127.0.0.1:$prometheus_port/api/v1"
# The health and last error of job $1's target.
target() {
  curl -s --max-time 2 "$api/targets" |
    jq -r --arg job "$1" '.data.activeTargets[] | select(.labels.job == $job) | .health + " " + .lastError'
}
query() { curl -s --max-time 2 --data-urlencode "query=$1" "$api/query" | jq -r '.data.result[0].value[1] // empty'; }
secure_up() { [[ $(target secure) == "up " ]]; }
refused() { [[ $(target no-password) == *401* ]]; }
wait_until 30 secure_up || { tail -n 20 "$work/prometheus.log" >&2; fail "job secure: $(target secure)"; }
wait_until 10 refused || fail "job no-password is not refused with a 401: $(target no-password)"
build=$(query 'echoprobe_exporter_build_info{job="secure"}')
[[ $build == 1 ]] || fail "Prometheus has no echoprobe_exporter_build_info from the TLS scrape"
replying() { [[ $(query 'echoprobe_replies_total{job="secure",target="127.0.0.1"}') -ge 1 ]]; }
wait_until 15 replying || fail "Prometheus has no replies of 127.0.0.1 from the TLS scrape"
pass "Prometheus scrapes over TLS with a client certificate and basic auth; without the password, 401"
