# Checks shared by the install layout and package tests; sourced. Each failed check prints why and
# counts in $failures.
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect_mode() {  # path, mode as stat %a
  local mode
  mode=$(stat -c %a "$1" 2>/dev/null) || { fail "$1 is missing"; return; }
  [ "$mode" = "$2" ] || fail "$1 has mode $mode, expected $2"
}
unit_value() {  # unit file, key: the value of its last line "key=value"
  sed -n "s/^$2=//p" "$1" | tail -n 1
}

# check_unit ROOT UNIT: the unit in the tree ROOT (an install's DESTDIR or an unpacked package)
# passes `systemd-analyze verify` without a word, runs the installed service on a work directory
# that holds the installed defaults, and lets it write exactly that work directory's data/.
check_unit() {
  local root=$1 unit=$2 exec program work state
  [ -f "$unit" ] || { fail "no unit at $unit"; return; }
  exec=$(unit_value "$unit" ExecStart)
  program=${exec%% *}
  work=$(sed -n 's/.* -c \([^ ]*\).*/\1/p' <<<"$exec")
  [ -x "$root$program" ] || fail "ExecStart names $program, not installed as a program"
  [ -n "$work" ] || fail "ExecStart names no work directory: $exec"
  for f in config.json influxdb.json app-manifest.json; do
    # The link to the defaults is absolute, as on the hub: follow it inside the root.
    local defaults=$root$work/defaults
    if [ -L "$defaults" ]; then defaults=$root$(readlink "$defaults"); fi
    [ -f "$defaults/$f" ] || fail "the work directory $work holds no defaults/$f"
  done
  state=" $(unit_value "$unit" StateDirectory) "
  for d in data data/proc; do
    [[ $state == *" ${work#/var/lib/}/$d "* ]] || fail "StateDirectory= lacks $work/$d: $state"
  done
  [ "$(unit_value "$unit" StateDirectoryMode)" = 0700 ] || fail "data/ is not kept at mode 0700"
  [ "$(unit_value "$unit" Restart)" = always ] || fail "Restart= is not always"
  [ "$(unit_value "$unit" ProtectSystem)" = strict ] || fail "ProtectSystem= is not strict"
  local user
  user=$(unit_value "$unit" User)
  [ -n "$user" ] && [ "$user" != root ] || fail "the unit runs as '$user', not its own user"

  # systemd-analyze looks for the program on this machine: the verified copy names it in ROOT.
  local copy
  copy=$(mktemp -d)/$(basename "$unit")
  sed "s#^ExecStart=$program#ExecStart=$root$program#" "$unit" >"$copy"
  local out
  out=$(systemd-analyze verify "$copy" 2>&1) || fail "systemd-analyze verify failed: $out"
  [ -z "$out" ] || fail "systemd-analyze verify warns: $out"
  rm -r "$(dirname "$copy")"
}

require_systemd_analyze() {
  if ! command -v systemd-analyze >/dev/null; then
    echo "SKIP: systemd-analyze is missing (package systemd, see scripts/setup-deps)"
    exit 77
  fi
}
