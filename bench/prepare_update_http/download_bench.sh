#!/usr/bin/env bash
# Download speed: fetch-artifact against `curl -o` of the same URL from the loopback test
# server, over plain HTTP and over HTTPS, into a file on disk. Samples alternate between the two
# (which one goes first swaps each round); prints wall time (min, median) and peak RSS of each,
# and the ratio of the medians.
#   bench/prepare_update_http/download_bench.sh [SIZE_MIB=1024] [SAMPLES=3]
# Uses build/release (scripts/build.sh release) unless BUILD names another build folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
size_mib=${1:-1024}
samples=${2:-3}
build=${BUILD:-$root/build/release}
tool=$build/src/tools/fetch-artifact
[[ -x $tool ]] || { echo "build first: scripts/build.sh release" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/var/tmp}/download-bench-XXXXXX")
server_pid=
cleanup() { [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/artifact"
python3 "$root/tests/support/update_server.py" --dir "$work/server" >"$work/ports" &
server_pid=$!
for _ in $(seq 100); do grep -q '^ready' "$work/ports" 2>/dev/null && break; sleep 0.1; done
printf '{"/artifact": {"file": "%s"}}' "$work/artifact" >"$work/server/routes.json"
export MACOS_SYSTEM_ROOT=$work/server/root
ca=$MACOS_SYSTEM_ROOT/System/Library/Keychains/SystemRootCertificates.keychain
expected=$(stat -c %s "$work/artifact")

# run NAME COMMAND...: appends "seconds peak_kib" to $work/NAME.
run() {
  local name=$1; shift
  rm -f "$work/out"
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null
  [[ $(stat -c %s "$work/out") == "$expected" ]] || { echo "$name: wrong size" >&2; exit 1; }
  cat "$work/time" >>"$work/$name"
}

summary() {
  sort -n "$work/$1" | awk -v name="$1" '{t[NR]=$1; if ($2>m) m=$2} END {
    med = (NR % 2) ? t[(NR+1)/2] : (t[NR/2] + t[NR/2+1]) / 2
    printf "  %-22s min %6.2f s  median %6.2f s  (%7.0f MiB/s)  peak RSS %6.1f MiB\n", name, t[1], med, '"$size_mib"'/med, m/1024
    print med > "'"$work"'/" name ".median" }'
}

echo "download of $size_mib MiB from loopback, $samples samples each, alternated"
for scheme in http https; do
  port=$(awk -v s="$scheme" '$1==s && $2=="127.0.0.1" {print $3}' "$work/ports")
  url="$scheme://127.0.0.1:$port/artifact"
  for i in $(seq "$samples"); do
    if (( i % 2 )); then
      run "fetch-artifact-$scheme" "$tool" "$url" "$work/out"
      run "curl-$scheme" curl -sS --cacert "$ca" -o "$work/out" "$url"
    else
      run "curl-$scheme" curl -sS --cacert "$ca" -o "$work/out" "$url"
      run "fetch-artifact-$scheme" "$tool" "$url" "$work/out"
    fi
  done
  echo "$scheme:"
  summary "fetch-artifact-$scheme"
  summary "curl-$scheme"
  awk '{a=$1} END {getline b < "'"$work/curl-$scheme.median"'"; printf "  ratio fetch-artifact / curl (median time): %.2f\n", a/b}' "$work/fetch-artifact-$scheme.median"
done
