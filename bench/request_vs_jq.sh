#!/usr/bin/env bash
# Whole-program check mode on the two largest requests (20,000 payload files;
# 8 MiB of tiny objects in the tool-server settings) against `jq -c .` on the
# first, and the program's peak resident size against the line's size.
# Targets: at most 0.25 times jq's time, and a peak under 4 times the line.
#
#   scripts/build.sh native-release && bench/request_vs_jq.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/native-release/bin
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$bin/request_bench" --write-request "$dir/large.json" >/dev/null
"$bin/request_bench" --write-tiny-objects-request "$dir/tiny.json" >/dev/null
for name in large tiny; do
  file="$dir/$name.json"
  echo "== $name: $(stat -c %s "$file") bytes"
  if [ "$name" = large ]; then
    hyperfine --warmup 2 --runs 15 --export-json "$dir/$name.times.json" \
      "$bin/production-native-launch --check-stdin < $file > /dev/null" \
      "jq -c . $file > /dev/null" | grep -E 'Time|faster'
    jq -r '.results | "ratio of means: \(.[0].mean / .[1].mean | . * 100 | round / 100)"' "$dir/$name.times.json"
  else
    # jq needs tens of seconds for this one; only the program's own figures.
    hyperfine --warmup 2 --runs 15 "$bin/production-native-launch --check-stdin < $file > /dev/null" | grep -E 'Time'
  fi
  /usr/bin/time -f '%M' -o "$dir/peak" "$bin/production-native-launch" --check-stdin < "$file" > /dev/null
  awk -v kib="$(cat "$dir/peak")" -v bytes="$(stat -c %s "$file")" \
    'BEGIN { printf "peak resident %.1f MiB = %.2f x the line\n", kib / 1024, kib * 1024 / bytes }'
done
