# Streaming patches: the next build's archive rebuilt from the previous one and a small patch.
step "A streaming patch from build 1's archive to build 2's, applied by the patch reader"
cp -a "$work/src" "$work/src2"
printf '{"identifier":"com.example.app","name":"Example","channel":"stable","version":"1.0.1","hash":"def456"}' \
  > "$work/src2/Example.app/Contents/Resources/version.json"
head -c 40000 /dev/urandom > "$work/src2/Example.app/Contents/Resources/new-in-2.bin"
tar --format=pax -C "$work/src2" -cf "$work/Example-2.tar" Example.app
python3 "$PWD/tests/support/zqpatch.py" make "$work/Example.tar" "$work/Example-2.tar" "$work/Example-2.zqpatch" \
  | sed 's/^/  patch made with /'
ls -l "$work/Example.tar" "$work/Example-2.tar" "$work/Example-2.zqpatch" | awk '{print "  " $5 " bytes  " $9}'
"$build/src/tools/apply-patch" "$work/Example.tar" "$work/Example-2.zqpatch" "$work/Example-2.rebuilt.tar" | sed 's/^/  /'
if cmp -s "$work/Example-2.tar" "$work/Example-2.rebuilt.tar"; then
  echo "  cmp: the patched archive equals build 2's archive byte for byte"
else
  echo "  cmp: the patched archive differs"; exit 1
fi
echo "  the same patch with one bit of the last frame's checksum changed:"
python3 -c 'import sys; b = bytearray(open(sys.argv[1], "rb").read()); b[-1] ^= 1; open(sys.argv[2], "wb").write(b)' \
  "$work/Example-2.zqpatch" "$work/broken.zqpatch"
if "$build/src/tools/apply-patch" "$work/Example.tar" "$work/broken.zqpatch" "$work/broken.tar" 2>&1 | sed 's/^/  /'; [[ ${PIPESTATUS[0]} -eq 1 && ! -e $work/broken.tar ]]; then
  echo "  nothing was written: the output only replaces its target after every checksum matched"
else
  echo "  the broken patch was not refused"; exit 1
fi
