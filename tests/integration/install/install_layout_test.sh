#!/usr/bin/env bash
# `cmake --install` into a scratch DESTDIR: programs, defaults next to them, the example
# configuration, the unit under the prefix, and the work directory with data/ and data/proc/.
#   install_layout_test.sh CMAKE BUILD_DIR SOURCE_DIR
set -uo pipefail
cmake=$1 build=$2 source=$3
source "$(dirname "$0")/install_checks.sh"
require_systemd_analyze

scratch=$(mktemp -d "$build/install_layout.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
DESTDIR=$scratch "$cmake" --install "$build" >"$scratch.log" 2>&1 || { cat "$scratch.log"; exit 1; }
rm -f "$scratch.log"
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
work=$(sed -n 's/^SKELMOR_WORK_DIR:PATH=//p' "$build/CMakeCache.txt")
root=$scratch

for program in skelmor skelmorctl; do expect_mode "$root$prefix/bin/$program" 755; done
for f in config.json influxdb.json app-manifest.json; do
  cmp -s "$source/defaults/$f" "$root$prefix/bin/defaults/$f" || fail "bin/defaults/$f differs from defaults/$f"
done
[ "$(readlink "$root$work/defaults")" = "$prefix/bin/defaults" ] ||
  fail "$work/defaults does not link to $prefix/bin/defaults"
expect_mode "$root$work/data" 700
expect_mode "$root$work/data/proc" 700

# The example, less its comment lines, is a configuration with exactly the keys of the default one.
example=$root$prefix/share/doc/skelmor/config.example.jsonc
if keys=$(grep -v '^ *//' "$example" | jq -c 'keys'); then
  [ "$keys" = "$(jq -c 'keys' "$source/defaults/config.json")" ] ||
    fail "the example's keys $keys differ from those of defaults/config.json"
else
  fail "$example without its comment lines is no JSON"
fi

check_unit "$root" "$root$prefix/lib/systemd/system/skelmor.service"
[ ! -e "$root/lib/systemd/system/skelmor.service" ] || fail "a plain install wrote outside its prefix"

[ $failures -eq 0 ] && echo "install layout: all checks passed"
exit $((failures > 0))
