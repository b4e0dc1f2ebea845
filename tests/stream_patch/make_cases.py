#!/usr/bin/env python3
"""Writes the patch reader's test cases into a folder: NAME.patch files, the sources they apply
to, the outputs they must produce, and cases.tsv with one line per case:

    name <TAB> source file <TAB> expected ("ok" or an error name) <TAB> output file or "-"

For a case that fails with an output file, the whole output must have been delivered before the
error (checksums are checked only at the end)."""

import os
import random
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import zqpatch as z  # noqa: E402

out_dir = sys.argv[1]
os.makedirs(out_dir, exist_ok=True)
rows = []


def write(name, data):
    with open(os.path.join(out_dir, name), "wb") as f:
        f.write(data)


rng = random.Random(20261217)
source = bytes(rng.getrandbits(8) for _ in range(4096))
write("source.bin", source)
write("empty.bin", b"")


def case(name, patch, expected="ok", output=None, source_file="source.bin"):
    write(name + ".patch", patch)
    out_name = "-"
    if output is not None:
        out_name = name + ".out"
        write(out_name, output)
    rows.append("\t".join([name, source_file, expected, out_name]))


def frames(entries, diff, extra, **kw):
    return z.frame(z.raw_blocks(z.control_bytes(entries)), content=z.control_bytes(entries), **kw), \
        z.frame(z.raw_blocks(diff), content=diff, **kw), z.frame(z.raw_blocks(extra), content=extra, **kw)


# Random control streams: libzstd frames with and without checksums, and hand-made frames with
# raw and run-length blocks.
for i in range(40):
    entries, diff, extra, output = z.random_patch(rng, source)
    style = i % 4
    if style == 0:
        patch = z.build(entries, diff, extra, len(output))
    elif style == 1:
        patch = z.build(entries, diff, extra, len(output), level=19, checksum=False)
    elif style == 2:
        c, d, e = frames(entries, diff, extra, window_log=17)
        patch = z.patch_file(c, d, e, len(output))
    else:
        # Small raw blocks in a 1 KiB window, the diff as run-length blocks where it is constant.
        blocks = []
        for j in range(0, len(diff), 100):
            piece = diff[j:j + 100]
            if len(set(piece)) == 1:
                blocks.append((z.RLE, len(piece), piece[:1]))
            else:
                blocks.append((z.RAW, len(piece), piece))
        d = z.frame(blocks or [(z.RAW, 0, b"")], content=diff, window_log=10)
        control = z.control_bytes(entries)
        patch = z.patch_file(z.frame(z.raw_blocks(control, 1000), content=control, window_log=10), d,
                             z.frame(z.raw_blocks(extra, 1000), content=extra, window_log=10), len(output))
    case("random_%02d" % i, patch, output=output)

# Larger output over several frame blocks and windowed libzstd frames.
entries = [(300000, 5000, -250000), (200000, 70000, 1 << 40), (1000, 0, 0)]
diff = bytes(rng.getrandbits(8) if k % 7 == 0 else 0 for k in range(501000))
extra = bytes(rng.getrandbits(8) for _ in range(75000))
output = z.apply(source, entries, diff, extra)
with open(os.path.join(out_dir, "streamed.diff"), "wb") as f:
    w = z.FrameWriter(f, window_log=20)
    w.write(diff)
    w.close()
with open(os.path.join(out_dir, "streamed.diff"), "rb") as f:
    streamed_diff = f.read()
os.remove(os.path.join(out_dir, "streamed.diff"))
case("large_windowed", z.patch_file(z.compress(z.control_bytes(entries)), streamed_diff, z.compress(extra),
                                    len(output)), output=output)

# One entry copying the whole output from the extra block: the source is never read.
whole = bytes(rng.getrandbits(8) for _ in range(3000))
case("extra_only", z.build([(0, len(whole), 0)], b"", whole, len(whole)), output=whole, source_file="empty.bin")
case("empty_output", z.build([], b"", b"", 0), output=b"")
# Adds over an empty source add zeros: the output is the diff itself.
case("empty_source", z.build([(10, 0, -5), (10, 0, 0)], bytes(range(20)), b"", 20), output=bytes(range(20)),
     source_file="empty.bin")
# A header field with only the sign bit set reads as 0.
c, d, e = z.compress(b""), z.compress(b""), z.compress(b"")
case("negative_zero_new_size", z.patch_file(c, d, e, 0, header=z.sign_magnitude(len(c)) + z.sign_magnitude(len(d)) +
                                            z.sign_magnitude(0, negative_zero=True)), output=b"")
# A dictionary id field holding 0 names no dictionary.
c, d, e = frames([(4, 0, 0)], b"\x01\x02\x03\x04", b"")
c_dict0 = z.frame(z.raw_blocks(z.control_bytes([(4, 0, 0)])), content=z.control_bytes([(4, 0, 0)]), dict_id=0)
case("dictionary_id_zero", z.patch_file(c_dict0, d, e, 4),
     output=bytes((source[k] + k + 1) & 0xFF for k in range(4)))
# The largest window accepted: exactly 8 MiB.
c8 = z.frame(z.raw_blocks(z.control_bytes([(4, 0, 0)])), content=z.control_bytes([(4, 0, 0)]), window_log=23)
case("window_8mib", z.patch_file(c8, d, e, 4), output=bytes((source[k] + k + 1) & 0xFF for k in range(4)))
# The entry limit: new size 0 allows 1,024 empty entries, not 1,025.
case("entries_at_limit", z.build([(0, 0, 0)] * 1024, b"", b"", 0), output=b"")
case("entries_over_limit", z.build([(0, 0, 0)] * 1025, b"", b"", 0), "CorruptPatch")

# The header.
good = z.build([(4, 0, 0)], b"\x01\x02\x03\x04", b"", 4)
case("short_file", good[:31], "CorruptPatch")
case("wrong_magic", b"ZQPATCH2" + good[8:], "CorruptPatch")
for field, name in ((8, "control"), (16, "diff"), (24, "new_size")):
    bad = bytearray(good)
    bad[field + 7] |= 0x80
    case("negative_%s_length" % name, bytes(bad), "CorruptPatch")
cl = struct.unpack_from("<Q", good, 8)[0]
dl = struct.unpack_from("<Q", good, 16)[0]
body = len(good) - 32
case("control_past_end", good[:8] + z.sign_magnitude(body + 1) + good[16:], "CorruptPatch")
case("diff_past_end", good[:16] + z.sign_magnitude(body - cl + 1) + good[24:], "CorruptPatch")
case("empty_extra_block", good[:32 + cl + dl], "CorruptPatch")
case("new_size_too_small", z.build([(4, 0, 0)], b"\x01\x02\x03\x04", b"", 3), "CorruptPatch")
case("new_size_too_large", z.build([(4, 0, 0)], b"\x01\x02\x03\x04", b"", 5), "CorruptPatch")

# Frames.
control = z.control_bytes([(4, 0, 0)])
plain_c = z.frame(z.raw_blocks(control), content=control)
plain_d = z.frame(z.raw_blocks(b"\x01\x02\x03\x04"), content=b"\x01\x02\x03\x04")
plain_e = z.frame(z.raw_blocks(b""), content=b"")
expected4 = bytes((source[k] + k + 1) & 0xFF for k in range(4))
case("hand_frames", z.patch_file(plain_c, plain_d, plain_e, 4), output=expected4)
skippable = struct.pack("<II", 0x184D2A50, len(control)) + control
case("skippable_frame", z.patch_file(skippable, plain_d, plain_e, 4), "CorruptPatch")
for size in (1, 2, 4):
    case("dictionary_id_%d_bytes" % size,
         z.patch_file(z.frame(z.raw_blocks(control), content=control, dict_id=7, dict_bytes=size), plain_d, plain_e, 4),
         "UnsupportedPatchDictionary")
case("window_16mib", z.patch_file(plain_c, z.frame(z.raw_blocks(b"\x01\x02\x03\x04"), content=b"\x01\x02\x03\x04",
                                                     window_log=24), plain_e, 4), "PatchWindowTooLarge")
case("window_8mib_and_an_eighth",
     z.patch_file(z.frame(z.raw_blocks(control), content=control, window_log=23, window_mantissa=1),
                  plain_d, plain_e, 4), "PatchWindowTooLarge")
case("single_segment_over_8mib",
     z.patch_file(plain_c, plain_d, z.frame([(z.RAW, 0, b"")], content=b"", single_segment=(8 << 20) + 1), 4),
     "PatchWindowTooLarge")
case("reserved_descriptor_bit",
     z.patch_file(z.frame(z.raw_blocks(control), content=control, reserved_bit=True), plain_d, plain_e, 4),
     "CorruptPatch")
case("reserved_block_type",
     z.patch_file(z.frame([(z.RESERVED, len(control), control)], content=control), plain_d, plain_e, 4),
     "CorruptPatch")
big = bytes(128 * 1024 + 1)
big_entries = [(0, len(big), 0)]
case("block_over_128kib",
     z.patch_file(z.compress(z.control_bytes(big_entries)), z.compress(b""),
                  z.frame([(z.RAW, len(big), big)], content=big, window_log=23), len(big)), "CorruptPatch")
case("block_128kib", z.patch_file(z.compress(z.control_bytes([(0, 128 * 1024, 0)])), z.compress(b""),
                                  z.frame([(z.RAW, 128 * 1024, big[:128 * 1024])], content=big[:128 * 1024],
                                          window_log=23), 128 * 1024), output=big[:128 * 1024])
case("block_over_window",
     z.patch_file(plain_c, plain_d, z.frame([(z.RLE, 1025, b"\x00")], content=bytes(1025), window_log=10), 4),
     "CorruptPatch")
case("block_body_past_range", z.patch_file(plain_c[:-6], plain_d, plain_e, 4), "CorruptPatch")
case("checksum_cut_short", z.patch_file(plain_c[:-2], plain_d, plain_e, 4), "CorruptPatch")
case("bytes_after_frame", z.patch_file(plain_c + b"\x00", plain_d, plain_e, 4), "CorruptPatch")
case("two_frames_in_block", z.patch_file(plain_c, plain_d, plain_e + plain_e, 4), "CorruptPatch")
case("trailing_bytes_after_patch", z.build([(4, 0, 0)], b"\x01\x02\x03\x04", b"", 4) + b"\x00", "CorruptPatch")
garbage = z.compress(bytes(rng.getrandbits(8) for _ in range(4)) * 50, checksum=False)
mangled = bytearray(garbage)
for k in range(12, len(mangled)):
    mangled[k] ^= 0x5A
case("corrupt_compressed_block", z.patch_file(plain_c, plain_d, bytes(mangled), 4), "ReadFailed")

# Control entries.
def entries_case(name, entries, diff, extra, new_size, expected):
    case(name, z.build(entries, diff, extra, new_size), expected)


for cut in (1, 23):
    ctl = z.control_bytes([(4, 0, 0)]) + bytes(cut)
    case("control_trailing_%d_bytes" % cut,
         z.patch_file(z.compress(ctl), z.compress(b"\x01\x02\x03\x04"), z.compress(b""), 4), "CorruptPatch")
entries_case("control_ends_early", [(2, 0, 0)], b"\x01\x02", b"", 4, "CorruptPatch")
entries_case("negative_add", [(-1, 0, 0)], b"", b"", 0, "CorruptPatch")
entries_case("negative_copy", [(0, -1, 0)], b"", b"", 0, "CorruptPatch")
entries_case("add_past_new_size", [(5, 0, 0)], bytes(5), b"", 4, "CorruptPatch")
entries_case("copy_past_new_size", [(2, 3, 0)], bytes(2), bytes(3), 4, "CorruptPatch")
entries_case("diff_short", [(4, 0, 0)], bytes(3), b"", 4, "CorruptPatch")
entries_case("extra_short", [(0, 4, 0)], b"", bytes(3), 4, "CorruptPatch")
entries_case("diff_left_over", [(4, 0, 0)], bytes(5), b"", 4, "CorruptPatch")
entries_case("extra_left_over", [(0, 4, 0)], b"", bytes(5), 4, "CorruptPatch")
top = (1 << 63) - 1
entries_case("seek_overflow", [(0, 0, top), (0, 0, 1), (1, 0, 0)], bytes(1), b"", 1, "CorruptPatch")
entries_case("seek_underflow", [(0, 0, -top), (0, 0, -1), (0, 0, -1), (1, 0, 0)], bytes(1), b"", 1, "CorruptPatch")
entries_case("add_overflows_position", [(0, 0, top - 2), (4, 0, 0)], bytes(4), b"", 4, "CorruptPatch")
# Positions far outside the source add zeros; the add reaches top exactly without overflowing.
case("add_up_to_top", z.build([(0, 0, top - 4), (4, 0, 0)], b"\x05\x06\x07\x08", b"", 4), output=b"\x05\x06\x07\x08")

# One-bit checksum changes in each block: the whole output still arrives, then the error.
entries, diff, extra, output = z.random_patch(random.Random(7), source)
c, d, e = (z.compress(z.control_bytes(entries)), z.compress(diff), z.compress(extra))
for which in range(3):
    for bit in (0, 31):
        parts = [c, d, e]
        parts[which] = z.flip_checksum_bit(parts[which], bit)
        case("checksum_bit_%s_%d" % (("control", "diff", "extra")[which], bit),
             z.patch_file(parts[0], parts[1], parts[2], len(output)), "PatchChecksumMismatch", output=output)
# A changed content byte under an unchanged checksum: the output differs, the end says so.
wrong_diff = bytearray(diff)
wrong_diff[0] ^= 0x01
wrong = z.apply(source, entries, bytes(wrong_diff), extra)
case("content_bit_changed", z.patch_file(c, z.frame(z.raw_blocks(bytes(wrong_diff)), content=diff), e, len(output)),
     "PatchChecksumMismatch", output=wrong)

with open(os.path.join(out_dir, "cases.tsv"), "w") as f:
    f.write("\n".join(rows) + "\n")
