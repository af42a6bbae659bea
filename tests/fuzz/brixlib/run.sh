#!/bin/sh
# Runs each fuzz target for the given number of seconds on its seed corpus.
#   tests/fuzz/brixlib/run.sh <build dir> [seconds, default 300]
set -eu
build=$1
seconds=${2:-300}
here=$(cd "$(dirname "$0")" && pwd)
for pair in message:message compressor:gzip object_decoder:json; do
  target=${pair%%:*}
  corpus=${pair#*:}
  "$build/tests/fuzz/brixlib/${target}_fuzz" "$seconds" "$here/corpus/$corpus" "$here/corpus/dictionary.txt"
done
