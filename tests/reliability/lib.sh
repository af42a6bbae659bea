# shellcheck shell=bash
# Shared by the reliability scenarios: starts a Mosquitto broker (logging every subscription), an
# InfluxDB 1.x server, the site registry simulator and the built service on free loopback ports
# (scripts/lib/servers.sh), reads the service's counters through skelmorctl, counts what InfluxDB
# stored, and keeps the verdict. Source it after `set -euo pipefail`; the caller's `finish` trap
# stops everything started here.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${SKELMOR_BUILD_DIR:-$root/build}
skelmor="$build/src/service/skelmor"
hub_load="$build/tools/hub_load/hub_load"
skelmorctl="$build/tools/skelmorctl/skelmorctl"
simulator="$build/tools/site_registry_simulator/site_registry_simulator"
site="$root/tools/site_registry_simulator/sample_site.json"
database=reliability

# shellcheck source=../../scripts/lib/servers.sh
source "$root/scripts/lib/servers.sh"

# rel_begin name: checks the programs, makes the temporary directory ($tmp) and the exit trap.
# RELIABILITY_KEEP=1 keeps the directory (logs, work directory, databases).
rel_begin() {
  scenario=$1
  local program
  for program in "$skelmor" "$hub_load" "$skelmorctl" "$simulator"; do
    [ -x "$program" ] || { echo "$scenario: $program is not built" >&2; exit 2; }
  done
  command -v jq >/dev/null || { echo "$scenario: jq is missing (scripts/setup-deps)" >&2; exit 2; }
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/skelmor-$scenario.XXXXXX")
  trap rel_finish EXIT
  failed=()
}

rel_finish() {
  # The service first: stopping it while its broker is gone waits for unsubscribe timeouts.
  [ -n "${SERVICE_PID:-}" ] && stop_one "$SERVICE_PID"
  stop_started
  if [ "${RELIABILITY_KEEP:-0}" = 1 ]; then echo "$scenario: files kept in $tmp"; else rm -rf "$tmp"; fi
}

say() { echo "$scenario: $*"; }

# start_stack [config filter]: the servers and the service (profile "raw", batches every second);
# the jq filter, when given, edits the service configuration first. Sets SERVICE_PID and
# SERVICE_LOG.
start_stack() {
  start_mosquitto "$tmp/broker" "$(printf 'log_type %s\n' error warning notice information subscribe unsubscribe)"
  start_influxd "$tmp/influxdb"
  start_site_registry "$simulator" "$site" "$BROKER" "$tmp/registry.log"
  service_workdir "$root" "$tmp/work" "$BROKER" "$INFLUX_URL" "$database"
  if [ -n "${1:-}" ]; then
    jq "$1" "$tmp/work/defaults/config.json" >"$tmp/config.json"
    mv "$tmp/config.json" "$tmp/work/defaults/config.json"
  fi
  SERVICE_LOG="$tmp/service.log"
  "$skelmor" -c "$tmp/work" 2>"$SERVICE_LOG" &
  SERVICE_PID=$!
  started_pids+=("$SERVICE_PID")
  if ! wait_for_line "$SERVICE_LOG" "<boot> Process ID=1 started" 60 "$SERVICE_PID"; then
    say "the service did not start; see $SERVICE_LOG" >&2
    exit 2
  fi
  # The Admin API connects after the processes have started.
  for _ in $(seq 30); do
    [ -n "$(stats 1s)" ] && return 0
    service_alive || break
    sleep 0.5
  done
  say "the service's Admin API did not answer; see $SERVICE_LOG" >&2
  exit 2
}

service_alive() { kill -0 "$SERVICE_PID" 2>/dev/null; }

# stats [timeout]: the service's stats report as one JSON line (empty when it did not answer).
stats() { "$skelmorctl" -b "$BROKER" --timeout "${1:-5s}" --json stats 2>/dev/null || true; }

# Figures of one stats report (first argument) of process 1, with jq.
process_stat() { jq -r ".processes[0].$2" <<<"$1"; }
written_total() { jq '[.processes[0].points_written[]] | add' <<<"$1"; }
dropped_total() { jq '[.processes[0].points_dropped[]] | add' <<<"$1"; }

# stored_points: points in the database's gen_raw and gen_default policies, all measurements.
stored_points() {
  { count_points "$database" gen_raw || true; count_points "$database" gen_default || true; } |
    awk '{ n += $NF } END { print n + 0 }'
}

# wait_stored expected seconds: until InfluxDB holds the expected number of points, or nothing
# more arrived for 4 s, or the time is up; prints the count.
wait_stored() {
  local count last=-1 still=0
  for _ in $(seq $(($2 * 2))); do
    count=$(stored_points)
    [ "$count" -ge "$1" ] && break
    if [ "$count" = "$last" ]; then still=$((still + 1)); else still=0; last=$count; fi
    [ $still -ge 8 ] && break
    sleep 0.5
  done
  echo "$count"
}

# load args...: runs hub_load against the broker with QoS 1 and prints its JSON tally line.
load() {
  "$hub_load" --broker "$BROKER" --qos 1 --json "$@" 2>/dev/null | grep '^{' | tail -n 1 || true
}
# The points a tally produces under the profile "raw": one per message and one more
# (the sampled energy) per energy reading.
tally_points() { jq '(.acked // 0) + (.kinds.energy // 0)' <<<"${1:-"{}"}"; }
tally_acked() { jq '.acked // 0' <<<"${1:-"{}"}"; }

# Of the service's process: resident set (KiB), open file descriptors, threads.
rss_kb() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$SERVICE_PID/status" 2>/dev/null || echo 0; }
fd_count() { find "/proc/$SERVICE_PID/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
thread_count() { find "/proc/$SERVICE_PID/task" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }

# expect name condition figures: records a check; the condition is an arithmetic expression.
expect() {
  if (($2)); then
    printf '%s: ok    %-44s %s\n' "$scenario" "$1" "$3"
  else
    printf '%s: FAIL  %-44s %s\n' "$scenario" "$1" "$3"
    failed+=("$1")
  fi
}

# verdict: the pass/fail line and the exit status.
verdict() {
  if [ ${#failed[@]} -eq 0 ]; then
    say "PASS"
    exit 0
  fi
  local IFS=,
  say "FAIL (${failed[*]}); logs in $tmp"
  RELIABILITY_KEEP=1
  exit 1
}
