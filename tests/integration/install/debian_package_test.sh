#!/usr/bin/env bash
# Builds the Debian package from the build tree in a scratch directory and checks it: control
# fields and dependencies, files and modes, conffiles, the unit, and what the maintainer scripts do
# (run on the unpacked tree through DPKG_ROOT, with the commands that touch the system stubbed).
#   debian_package_test.sh CPACK BUILD_DIR
set -uo pipefail
cpack=$1 build=$2
source "$(dirname "$0")/install_checks.sh"
require_systemd_analyze

scratch=$(mktemp -d "$build/debian_package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
"$cpack" --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; exit 1; }
deb=$(ls "$scratch"/out/*.deb)
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
work=$(sed -n 's/^SKELMOR_WORK_DIR:PATH=//p' "$build/CMakeCache.txt")
root=$scratch/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$scratch/control"

# Every shared library a program links directly comes from a package in Depends.
depends=" $(dpkg-deb -f "$deb" Depends | tr -d ',') "
for program in "$root$prefix"/bin/*; do
  [ -f "$program" ] || continue
  for soname in $(readelf -d "$program" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
    path=$(ldd "$program" | awk -v so="$soname" '$1 == so && $3 ~ /^\// { print $3 }')
    [ -n "$path" ] || path=$(ldd "$program" | awk -v so="$soname" 'index($1, so) { print $1 }')
    owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(realpath "$path")" 2>/dev/null ||
            dpkg -S "/usr$path" 2>/dev/null) || { fail "no package holds $soname ($path)"; continue; }
    owner=${owner%%:*}
    [[ $depends == *" $owner "* ]] || fail "$(basename "$program") links $soname of $owner, not in Depends:$depends"
  done
done

# Files, modes and owners as the package lists them.
listing=$(dpkg-deb -c "$deb")
entry() {  # path in the package: "mode owner" as dpkg-deb -c shows them
  awk -v p="./${1#/}" '$6 == p || $6 == p "/" { print $1, $2 }' <<<"$listing"
}
expect_entry() {  # path, mode and owner
  local got
  got=$(entry "$1")
  [ "$got" = "$2" ] || fail "package entry $1: '${got:-missing}', expected '$2'"
}
for program in skelmor skelmorctl; do
  expect_entry "$prefix/bin/$program" "-rwxr-xr-x root/root"
done
for f in config.json influxdb.json app-manifest.json; do
  expect_entry "$prefix/bin/defaults/$f" "-rw-r--r-- root/root"
done
expect_entry "$prefix/share/doc/skelmor/config.example.jsonc" "-rw-r--r-- root/root"
expect_entry "/lib/systemd/system/skelmor.service" "-rw-r--r-- root/root"
expect_entry "$work/defaults" "lrwxrwxrwx root/root"
[ "$(readlink "$root$work/defaults")" = "$prefix/bin/defaults" ] || fail "$work/defaults links elsewhere"
# data/ is made for the service's user by postinst; the plain install's unit stays out.
[ -z "$(entry "$work/data")" ] || fail "the package ships $work/data"
[ -z "$(entry "$prefix/lib/systemd/system/skelmor.service")" ] || fail "the package ships a second unit"
others=$(awk '$2 != "root/root"' <<<"$listing")
[ -z "$others" ] || fail "entries not owned by root: $others"
strays=$(awk '$1 ~ /^-.......w./' <<<"$listing")
[ -z "$strays" ] || fail "world-writable files: $strays"
echo "files:"
awk '{ print "  " $1, $6, $7, $8 }' <<<"$listing"

# The defaults an operator edits are conffiles, kept on upgrade.
expected_conffiles=$(printf '%s\n' "$prefix/bin/defaults/config.json" "$prefix/bin/defaults/influxdb.json")
[ "$(cat "$scratch/control/conffiles")" = "$expected_conffiles" ] ||
  fail "conffiles: $(cat "$scratch/control/conffiles")"
for script in postinst prerm postrm; do
  expect_mode "$scratch/control/$script" 755
  sh -n "$scratch/control/$script" || fail "$script does not parse"
done

check_unit "$root" "$root/lib/systemd/system/skelmor.service"

# Maintainer scripts, run as dpkg runs them on a tree it installs into (DPKG_ROOT); the commands
# that would change this machine only record how they were called.
stubs=$scratch/stubs
calls=$scratch/calls
mkdir -p "$stubs"
user=$(unit_value "$root/lib/systemd/system/skelmor.service" User)
for cmd in adduser chown deb-systemd-helper deb-systemd-invoke systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$cmd" "$calls" >"$stubs/$cmd"
done
# getent knows the user once adduser has been called.
printf '#!/bin/sh\ngrep -q "^adduser .* %s$" "%s" 2>/dev/null\n' "$user" "$calls" >"$stubs/getent"
chmod +x "$stubs"/*
run_script() {  # script, arguments
  DPKG_ROOT=$root PATH=$stubs:$PATH sh "$scratch/control/$1" "${@:2}" >/dev/null 2>&1 ||
    fail "$1 $* failed"
}
called() { grep -qx -- "$1" "$calls" 2>/dev/null; }

run_script postinst configure
grep -q "^adduser --system .*--home $work .* $user\$" "$calls" || fail "postinst made no system user: $(cat "$calls")"
for d in data data/proc; do
  expect_mode "$root$work/$d" 700
  called "chown $user:$user $root$work/$d" || fail "postinst left $work/$d to its creator"
done
called "deb-systemd-helper enable skelmor.service" || fail "the first install does not enable the unit"
called "deb-systemd-invoke start skelmor.service" && fail "postinst starts the service inside DPKG_ROOT"

# An upgrade: the user exists, an edited configuration in data/ stays, the unit keeps its state.
echo '{"log_level":"debug"}' >"$root$work/data/config.json"
mv "$calls" "$calls.first"
printf '#!/bin/sh\nexit 0\n' >"$stubs/getent"
printf '#!/bin/sh\necho "deb-systemd-helper $*" >>"%s"\n[ "$2" != was-enabled ] || exit 1\n' "$calls" \
  >"$stubs/deb-systemd-helper"
run_script postinst configure 1.3.5
grep -q "^adduser" "$calls" && fail "the upgrade adds the user again"
called "deb-systemd-helper enable skelmor.service" && fail "the upgrade enables a unit the operator disabled"
[ "$(cat "$root$work/data/config.json")" = '{"log_level":"debug"}' ] || fail "the upgrade changed data/config.json"

run_script prerm remove
run_script postrm remove
[ -e "$root$work/data/config.json" ] || fail "a removal deleted the configuration"
called "deb-systemd-helper mask skelmor.service" || fail "a removal does not mask the unit"
run_script postrm purge
[ ! -e "$root$work/data" ] || fail "a purge left $work/data"
called "deb-systemd-helper purge skelmor.service" || fail "a purge does not forget the unit"

[ $failures -eq 0 ] && echo "debian package: all checks passed"
exit $((failures > 0))
