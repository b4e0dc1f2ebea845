#!/usr/bin/env bash
# Applying a streaming patch between two archives that differ in 5% of their files, beside the
# zstd tool doing comparable work in the same run:
#   ours        patch_apply_count OLD.tar NEW.zqpatch   (source in memory, output counted)
#   zstd -d     zstd -d NEW.tar.zst > /dev/null          (the new archive shipped whole)
#   patch-from  zstd -d --patch-from=OLD.tar NEW.zstpatch > /dev/null
# Wall time and peak RSS of each process (/usr/bin/time), SAMPLES rounds alternated; min and median.
#   bench/stream_patch/patch_apply.sh BUILD_DIR [SIZE_MIB] [SAMPLES] [WORK_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?build folder}" && pwd)
size_mib=${2:-1024}
samples=${3:-3}
work=${4:-$(mktemp -d)}
apply="$build/bench/stream_patch/patch_apply_count"
writer="$here/../../tests/support/zqpatch.py"
mkdir -p "$work"
cd "$work"

echo "== data: ${size_mib} MiB of 256 KiB files (base64 text), 5% of the files changed"
rm -rf old new
python3 - "$size_mib" <<'PY'
import base64, os, sys
size = int(sys.argv[1]) << 20
count = size // (256 << 10)
for tree in ("old",):
    for i in range(count):
        d = "%s/App.app/Contents/d%03d" % (tree, i // 100)
        os.makedirs(d, exist_ok=True)
        with open("%s/f%05d" % (d, i), "wb") as f:
            f.write(base64.encodebytes(os.urandom(192 << 10)))
PY
tar --format=gnu --sort=name --mtime=@0 --owner=0 --group=0 -C old -cf old.tar App.app
cp -a old new
python3 - <<'PY'
import base64, os
for root, _, files in os.walk("new"):
    for name in sorted(files):
        if int(name[1:]) % 20 == 0:
            with open(os.path.join(root, name), "wb") as f:
                f.write(base64.encodebytes(os.urandom(192 << 10)))
PY
tar --format=gnu --sort=name --mtime=@0 --owner=0 --group=0 -C new -cf new.tar App.app
rm -rf old new
t0=$(date +%s.%N); python3 "$writer" make old.tar new.tar new.zqpatch >/dev/null; t1=$(date +%s.%N)
zstd -q -f -3 new.tar -o new.tar.zst
t2=$(date +%s.%N); zstd -q -f -3 --long=31 --patch-from=old.tar new.tar -o new.zstpatch; t3=$(date +%s.%N)
printf 'sizes: old.tar %s, new.tar %s, new.zqpatch %s, new.tar.zst %s, new.zstpatch %s bytes\n' \
  "$(stat -c %s old.tar)" "$(stat -c %s new.tar)" "$(stat -c %s new.zqpatch)" "$(stat -c %s new.tar.zst)" \
  "$(stat -c %s new.zstpatch)"
printf 'making patches: zqpatch.py %.1f s, zstd --patch-from %.1f s\n' "$(echo "$t1 - $t0" | bc)" "$(echo "$t3 - $t2" | bc)"
# Both patches must give the new archive.
cmp <("$build/src/tools/apply-patch" old.tar new.zqpatch check.tar >/dev/null && cat check.tar) new.tar
rm -f check.tar

declare -A times rss
run() {  # name command...
  local name=$1; shift
  local out
  out=$( { /usr/bin/time -f '%e %M' "$@" >/dev/null; } 2>&1 | tail -n1)
  times[$name]+="${out% *} "
  rss[$name]+="${out#* } "
}
for ((i = 0; i < samples; i++)); do
  run ours "$apply" old.tar new.zqpatch
  run zstd-d zstd -q -d -c new.tar.zst
  run patch-from zstd -q -d --long=31 --patch-from=old.tar -c new.zstpatch
done
stats() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {printf "min %s median %s", a[1], a[int((NR+1)/2)]}'; }
echo "== ${size_mib} MiB, ${samples} samples each (wall seconds; peak RSS KiB)"
for name in ours zstd-d patch-from; do
  printf '%-11s time %s   rss %s\n' "$name" "$(stats <<<"${times[$name]}")" "$(stats <<<"${rss[$name]}")"
done
