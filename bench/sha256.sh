#!/usr/bin/env bash
# Time of `imgweld -L <image> sha256` on a 1 GiB tagged image against
# `openssl dgst -sha256` and `sha256sum` of the same image file.
#
# Usage, from anywhere in the repository:
#   bench/sha256.sh [REPETITIONS]        (default 5)
#
# Builds imgweld in Release in build/bench (BUILD_DIR overrides it), packs a
# tagged image of a boot block and four payloads of 256 MiB of random bytes
# (1 GiB in all) in a temporary directory (BENCH_DIR overrides where), reads
# it once so every tool finds it in the page cache, then runs each tool
# REPETITIONS times in rotating order. Prints the median wall and CPU time of
# each and the ratios imgweld / baseline (below 1 means imgweld is faster),
# and imgweld's peak resident memory. The listing must give each payload
# the digest sha256sum gives its file, or the script fails. Needs about
# 2 GiB of free disk space and runs for about a minute.
set -euo pipefail

reps="${1:-5}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build/bench}"
payload_mib=256

for tool in sha256sum openssl cmake awk /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "sha256.sh: $tool is needed" >&2; exit 1; }
done

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DIMGWELD_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target imgweld -j2 >/dev/null
imgweld="$build/src/imgweld"

work="$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/imgweld-sha256-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
head -c 3000 /dev/urandom >"$work/ddr.bin"
head -c 9000 /dev/urandom >"$work/loader.bin"
{
  printf '[System]\nFwVersion=1.0.0\n'
  printf '[UserPart1]\nName=IDBlock\nType=0x2\nPartOffset=0x40\nPartSize=0x80\nFlag=0\n'
  printf 'File=ddr.bin,loader.bin\n'
  sectors=$((payload_mib * 2048))
  for i in 1 2 3 4; do
    head -c $((payload_mib * 1024 * 1024)) /dev/urandom >"$work/p$i.bin"
    printf '[UserPart%d]\nName=part%d\nType=0x8\nPartOffset=0x%x\nPartSize=0x%x\nFlag=0\nFile=p%d.bin\n' \
      $((i + 1)) "$i" $((0xC0 + (i - 1) * sectors)) "$sectors" "$i"
  done
} >"$work/setting.ini"
mkdir "$work/out"
"$imgweld" -P "$work/setting.ini" "$work/out" >/dev/null
image="$work/out/Firmware.img"
for i in 1 2 3 4; do
  expected="$(sha256sum "$work/p$i.bin" | cut -d' ' -f1)  part$i.img"
  grep -qxF "$expected" <("$imgweld" -L "$image" sha256) ||
    { echo "sha256.sh: the listing does not give part$i.img as sha256sum does" >&2; exit 1; }
  rm "$work/p$i.bin"
done
size=$(stat -c %s "$image")
cat "$image" >/dev/null

run_imgweld() { "$imgweld" -L "$image" sha256 >/dev/null; }
run_openssl() { openssl dgst -sha256 "$image" >/dev/null; }
run_sha256sum() { sha256sum "$image" >/dev/null; }

tools=(imgweld openssl sha256sum)
declare -A wall cpu
TIMEFORMAT='%R %U %S'
for ((r = 0; r < reps; ++r)); do
  for ((k = 0; k < ${#tools[@]}; ++k)); do
    tool="${tools[$(((k + r) % ${#tools[@]}))]}"
    { time "run_$tool"; } 2>"$work/time"
    read -r real user sys <"$work/time"
    wall[$tool]+="$real "
    cpu[$tool]+="$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.3f", u + s }') "
  done
done
peak_kib=$(/usr/bin/time -f %M "$imgweld" -L "$image" sha256 2>&1 >/dev/null | tail -n 1)

median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

awk -v n="$size" -v r="$reps" 'BEGIN { printf "tagged image of %.0f MiB, %d repetitions each, medians\n", n / 1048576, r }'
declare -A wmed cmed
for tool in "${tools[@]}"; do
  wmed[$tool]="$(median "${wall[$tool]}")"
  cmed[$tool]="$(median "${cpu[$tool]}")"
  awk -v t="$tool" -v w="${wmed[$tool]}" -v c="${cmed[$tool]}" -v n="$size" \
    'BEGIN { printf "%-10s wall %6.3f s %7.1f MiB/s   cpu %6.3f s\n", t, w, n / w / 1048576, c }'
  echo "           wall runs: ${wall[$tool]}"
done
for base in openssl sha256sum; do
  awk -v b="$base" -v ow="${wmed[imgweld]}" -v bw="${wmed[$base]}" -v oc="${cmed[imgweld]}" \
    -v bc="${cmed[$base]}" \
    'BEGIN { printf "time ratio imgweld/%-10s wall %.3f   cpu %.3f\n", b ":", ow / bw, oc / bc }'
done
echo "imgweld peak resident memory: $((peak_kib / 1024)) MiB"
