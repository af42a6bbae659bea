# shellcheck shell=bash
# Servers for scripts/demo, bench/e2e/run and bench/fleet/run, started on free loopback ports and
# stopped again by PID: a Mosquitto broker, an InfluxDB 1.x server, a VictoriaMetrics single node,
# the site registry simulator, and the work directory of the service. Source this file; it defines
# functions and the array started_pids.

started_pids=()

# Stops everything started here, newest first, and waits for each.
stop_started() {
  local i
  for ((i = ${#started_pids[@]} - 1; i >= 0; i--)); do kill -TERM "${started_pids[$i]}" 2>/dev/null || true; done
  for i in "${started_pids[@]}"; do wait "$i" 2>/dev/null || true; done
  started_pids=()
}

# stop_one pid [signal]: stops one process started here (SIGTERM by default), waits for it and
# takes it off started_pids.
stop_one() {
  kill "-${2:-TERM}" "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  forget_started "$1"
}

# forget_started pid: takes a process that ended and was waited for off started_pids, so that
# stop_started does not signal its PID, which the system may have given to another process.
forget_started() {
  local i
  for i in "${!started_pids[@]}"; do [ "${started_pids[$i]}" = "$1" ] && unset "started_pids[$i]"; done
  started_pids=("${started_pids[@]}")
}

# A random port nothing listens on, below the kernel's range of ephemeral ports: a port from that
# range may be taken meanwhile by any outgoing connection (a fleet run makes hundreds).
free_port() {
  local port low
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range
  [ "$low" -gt 11000 ] || low=60000
  while true; do
    port=$((10000 + RANDOM % (low - 10000)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then echo "$port"; return; fi
  done
}

wait_port() {  # port, name [seconds]: waits up to the time (10 s) for something to listen
  for _ in $(seq $((${3:-10} * 10))); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "$2 did not come up on port $1" >&2
  return 1
}

# wait_for_line file pattern seconds [pid]: until the file holds a line matching the pattern; fails
# after the time, or at once when the process ends.
wait_for_line() {
  local tries=$(($3 * 10))
  for _ in $(seq "$tries"); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    if [ $# -ge 4 ] && ! kill -0 "$4" 2>/dev/null; then return 1; fi
    sleep 0.1
  done
  return 1
}

# start_mosquitto dir [lines]: a broker with its default limits, the optional configuration lines
# added; sets MQTT_PORT, BROKER and BROKER_PID.
start_mosquitto() {
  MQTT_PORT=$(free_port)
  mkdir -p "$1"
  cat >"$1/mosquitto.conf" <<CONF
listener $MQTT_PORT 127.0.0.1
allow_anonymous true
persistence false
${2:-}
CONF
  run_mosquitto "$1"
  BROKER="tcp://127.0.0.1:$MQTT_PORT"
}

# run_mosquitto dir: (re)starts the broker of start_mosquitto dir on its port; sets BROKER_PID.
run_mosquitto() {
  mosquitto -c "$1/mosquitto.conf" >>"$1/mosquitto.log" 2>&1 &
  BROKER_PID=$!
  started_pids+=($!)
  wait_port "$MQTT_PORT" mosquitto
}

# start_influxd dir: an InfluxDB 1.x server keeping its files in dir; sets INFLUX_PORT, INFLUX_URL
# and INFLUXD_PID.
start_influxd() {
  local dir=$1 rpc_port
  INFLUX_PORT=$(free_port)
  rpc_port=$(free_port)
  mkdir -p "$dir"
  cat >"$dir/influxdb.conf" <<CONF
reporting-disabled = true
bind-address = "127.0.0.1:$rpc_port"
[meta]
  dir = "$dir/meta"
[data]
  dir = "$dir/data"
  wal-dir = "$dir/wal"
  query-log-enabled = false
[monitor]
  store-enabled = false
[subscriber]
  enabled = false
[http]
  bind-address = "127.0.0.1:$INFLUX_PORT"
  log-enabled = false
[logging]
  level = "warn"
CONF
  run_influxd "$dir"
  INFLUX_URL="http://127.0.0.1:$INFLUX_PORT"
}

# run_influxd dir: (re)starts the server of start_influxd dir on its port and files; sets
# INFLUXD_PID.
run_influxd() {
  influxd run -config "$1/influxdb.conf" >>"$1/influxd.log" 2>&1 &
  INFLUXD_PID=$!
  started_pids+=($!)
  # influxd opens its stores before it listens: on a busy machine that takes well over 10 s.
  wait_port "$INFLUX_PORT" influxd 60
}

# start_victoria_metrics dir: a VictoriaMetrics single node keeping its data in dir (HTTP only, no
# self-scraping); sets VM_PORT, VM_URL and VM_PID once /health answers.
start_victoria_metrics() {
  VM_PORT=$(free_port)
  VM_URL="http://127.0.0.1:$VM_PORT"
  mkdir -p "$1"
  victoria-metrics -httpListenAddr="127.0.0.1:$VM_PORT" -storageDataPath="$1/data" \
    -loggerLevel=WARN >>"$1/victoria-metrics.log" 2>&1 &
  VM_PID=$!
  started_pids+=($!)
  for _ in $(seq 300); do
    curl -sf -o /dev/null "$VM_URL/health" && return 0
    kill -0 "$VM_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "victoria-metrics did not come up on port $VM_PORT; see $1/victoria-metrics.log" >&2
  return 1
}

# count_points database retention: "<measurement> <points>" lines for what the influxd of
# start_influxd holds under that retention policy.
count_points() {
  influx -host 127.0.0.1 -port "$INFLUX_PORT" -database "$1" -format csv \
    -execute "SELECT count(\"value\") FROM \"$1\".\"$2\"./.*/" 2>/dev/null |
    awk -F, '$1 != "name" && NF >= 3 { print $1, $3 }'
}

# start_site_registry simulator site broker log: serves the site file as the hub core service.
start_site_registry() {
  "$1" --broker "$3" --site "$2" >"$4" 2>&1 &
  started_pids+=($!)
  if ! wait_for_line "$4" "ready" 10 $!; then
    echo "the site registry simulator did not get ready; see $4" >&2
    return 1
  fi
}

# service_workdir root work broker influx_url database: the work directory of a service that
# stores the hub's device events (plain "j1" and gzip "j1c1" topics) and thermostat set points
# into the database with the profile "raw" (every reading as it arrives, no in-memory
# aggregation), writing its batches every second. The service creates data/ from defaults/.
service_workdir() {
  local root=$1 work=$2 broker=$3 influx=$4 database=$5
  mkdir -p "$work/data/proc" "$work/defaults"
  rm -f "$work/data/config.json" "$work/data/proc/influxdb.json"
  cp "$root/defaults/app-manifest.json" "$work/defaults/"
  sed -e "s#tcp://127.0.0.1:1883#$broker#" "$root/defaults/config.json" >"$work/defaults/config.json"
  sed -e "s#tcp://127.0.0.1:1883#$broker#" -e "s#http://127.0.0.1:8086#$influx#" \
    -e "s#\"InfluxDB\": \"[^\"]*\"#\"InfluxDB\": \"$database\"#" \
    -e 's#"Profile": "optimized"#"Profile": "raw"#' -e 's#"SaveInterval": [0-9]*#"SaveInterval": 1000#' \
    -e 's#\({"ID": 2, "Topic": "pt:j1/mt:cmd/rt:dev/+/+/sv:thermostat/+", "InMemory": false}\)#\1,\n      {"ID": 3, "Topic": "pt:j1c1/mt:evt/rt:dev/\#", "InMemory": false},\n      {"ID": 4, "Topic": "pt:j1c1/mt:cmd/rt:dev/+/+/sv:thermostat/+", "InMemory": false}#' \
    "$root/defaults/influxdb.json" >"$work/defaults/influxdb.json"
  if ! grep -q '"Profile": "raw"' "$work/defaults/influxdb.json" ||
    ! grep -q '"pt:j1c1/mt:cmd/rt:dev/+/+/sv:thermostat/+"' "$work/defaults/influxdb.json" ||
    ! grep -q "\"InfluxDB\": \"$database\"" "$work/defaults/influxdb.json"; then
    echo "cannot set up the process record in $work/defaults/influxdb.json" >&2
    return 1
  fi
}
