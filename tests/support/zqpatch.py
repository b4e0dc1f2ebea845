#!/usr/bin/env python3
"""An independent writer of streaming patch files ("ZQPATCH1"), for tests, benchmarks and the demo.

A patch file is a 32-byte header (magic, control length, diff length, new size as 8-byte
sign-magnitude integers) followed by three blocks, each exactly one Zstandard frame: the control
entries (add length, copy length, seek; 24 bytes each), the diff bytes (added modulo 256 to the
source) and the extra bytes (copied unchanged).

This module builds frames two ways: with libzstd through ctypes (real compression), and by hand
(raw and run-length blocks with any header fields, for hostile cases). XXH64 is written here in
Python so that checksums do not come from the library under test.

Command line:
  zqpatch.py make SOURCE TARGET OUT     write a patch that turns SOURCE into TARGET
  zqpatch.py apply SOURCE PATCH OUT     apply a patch with the reference implementation below
"""

import ctypes
import ctypes.util
import mmap
import os
import struct
import sys

# --- XXH64 ---------------------------------------------------------------------------------------

_P1 = 11400714785074694791
_P2 = 14029467366897019727
_P3 = 1609587929392839161
_P4 = 9650029242287828579
_P5 = 2870177450012600261
_M = (1 << 64) - 1


def _rotl(x, r):
    return ((x << r) | (x >> (64 - r))) & _M


def _round(acc, lane):
    acc = (acc + lane * _P2) & _M
    return (_rotl(acc, 31) * _P1) & _M


def _merge(acc, v):
    acc ^= _round(0, v)
    return (acc * _P1 + _P4) & _M


def xxh64(data, seed=0):
    data = memoryview(bytes(data))
    n = len(data)
    i = 0
    if n >= 32:
        v1 = (seed + _P1 + _P2) & _M
        v2 = (seed + _P2) & _M
        v3 = seed & _M
        v4 = (seed - _P1) & _M
        lanes = struct.unpack_from("<%dQ" % ((n // 32) * 4), data, 0)
        for j in range(0, len(lanes), 4):
            v1 = _round(v1, lanes[j])
            v2 = _round(v2, lanes[j + 1])
            v3 = _round(v3, lanes[j + 2])
            v4 = _round(v4, lanes[j + 3])
        i = (n // 32) * 32
        h = (_rotl(v1, 1) + _rotl(v2, 7) + _rotl(v3, 12) + _rotl(v4, 18)) & _M
        for v in (v1, v2, v3, v4):
            h = _merge(h, v)
    else:
        h = (seed + _P5) & _M
    h = (h + n) & _M
    while i + 8 <= n:
        (lane,) = struct.unpack_from("<Q", data, i)
        h ^= _round(0, lane)
        h = (_rotl(h, 27) * _P1 + _P4) & _M
        i += 8
    if i + 4 <= n:
        (lane,) = struct.unpack_from("<I", data, i)
        h ^= (lane * _P1) & _M
        h = (_rotl(h, 23) * _P2 + _P3) & _M
        i += 4
    while i < n:
        h ^= (data[i] * _P5) & _M
        h = (_rotl(h, 11) * _P1) & _M
        i += 1
    h ^= h >> 33
    h = (h * _P2) & _M
    h ^= h >> 29
    h = (h * _P3) & _M
    h ^= h >> 32
    return h


# --- libzstd through ctypes ----------------------------------------------------------------------

_ZSTD_c_compressionLevel = 100
_ZSTD_c_windowLog = 101
_ZSTD_c_contentSizeFlag = 200
_ZSTD_c_checksumFlag = 201
_ZSTD_e_continue = 0
_ZSTD_e_end = 2


class _Buffer(ctypes.Structure):
    _fields_ = [("ptr", ctypes.c_void_p), ("size", ctypes.c_size_t), ("pos", ctypes.c_size_t)]


_lib = None


def _zstd():
    global _lib
    if _lib is None:
        name = ctypes.util.find_library("zstd") or "libzstd.so.1"
        lib = ctypes.CDLL(name)
        lib.ZSTD_createCCtx.restype = ctypes.c_void_p
        lib.ZSTD_freeCCtx.argtypes = [ctypes.c_void_p]
        lib.ZSTD_CCtx_setParameter.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        lib.ZSTD_CCtx_setParameter.restype = ctypes.c_size_t
        lib.ZSTD_CCtx_setPledgedSrcSize.argtypes = [ctypes.c_void_p, ctypes.c_ulonglong]
        lib.ZSTD_CCtx_setPledgedSrcSize.restype = ctypes.c_size_t
        lib.ZSTD_compressBound.argtypes = [ctypes.c_size_t]
        lib.ZSTD_compressBound.restype = ctypes.c_size_t
        lib.ZSTD_compress2.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t]
        lib.ZSTD_compress2.restype = ctypes.c_size_t
        lib.ZSTD_compressStream2.argtypes = [ctypes.c_void_p, ctypes.POINTER(_Buffer), ctypes.POINTER(_Buffer), ctypes.c_int]
        lib.ZSTD_compressStream2.restype = ctypes.c_size_t
        lib.ZSTD_isError.argtypes = [ctypes.c_size_t]
        lib.ZSTD_isError.restype = ctypes.c_uint
        lib.ZSTD_CStreamOutSize.restype = ctypes.c_size_t
        _lib = lib
    return _lib


def _context(level, checksum, content_size, window_log):
    lib = _zstd()
    cctx = lib.ZSTD_createCCtx()
    for param, value in ((_ZSTD_c_compressionLevel, level), (_ZSTD_c_checksumFlag, int(checksum)),
                         (_ZSTD_c_contentSizeFlag, int(content_size)), (_ZSTD_c_windowLog, window_log)):
        if value is None:
            continue
        if lib.ZSTD_isError(lib.ZSTD_CCtx_setParameter(cctx, param, value)):
            lib.ZSTD_freeCCtx(cctx)
            raise ValueError("zstd parameter %d=%d refused" % (param, value))
    return cctx


def compress(data, level=3, checksum=True, content_size=True, window_log=None):
    """One Zstandard frame of data made by libzstd (one-shot: small inputs get a single-segment frame)."""
    lib = _zstd()
    data = bytes(data)
    cctx = _context(level, checksum, content_size, window_log)
    try:
        bound = lib.ZSTD_compressBound(len(data))
        out = ctypes.create_string_buffer(bound)
        src = ctypes.create_string_buffer(data, len(data)) if data else None
        n = lib.ZSTD_compress2(cctx, out, bound, src, len(data))
        if lib.ZSTD_isError(n):
            raise ValueError("zstd compression failed")
        return out.raw[:n]
    finally:
        lib.ZSTD_freeCCtx(cctx)


class FrameWriter:
    """A streaming libzstd frame written to a file object; size unknown, so the header carries a
    window descriptor (at most 8 MiB here)."""

    def __init__(self, out, level=3, checksum=True, window_log=23):
        self.lib = _zstd()
        self.out = out
        self.cctx = _context(level, checksum, False, window_log)
        self.size = self.lib.ZSTD_CStreamOutSize()
        self.buffer = ctypes.create_string_buffer(self.size)
        self.written = 0

    def _run(self, data, mode):
        src = ctypes.create_string_buffer(bytes(data), len(data)) if data else None
        inp = _Buffer(ctypes.cast(src, ctypes.c_void_p) if src else None, len(data), 0)
        while True:
            outb = _Buffer(ctypes.cast(self.buffer, ctypes.c_void_p), self.size, 0)
            rest = self.lib.ZSTD_compressStream2(self.cctx, ctypes.byref(outb), ctypes.byref(inp), mode)
            if self.lib.ZSTD_isError(rest):
                raise ValueError("zstd stream compression failed")
            if outb.pos:
                self.out.write(self.buffer.raw[:outb.pos])
                self.written += outb.pos
            if mode == _ZSTD_e_end:
                if rest == 0:
                    return
            elif inp.pos == inp.size:
                return

    def write(self, data):
        for i in range(0, len(data), 1 << 20):
            self._run(data[i:i + (1 << 20)], _ZSTD_e_continue)

    def close(self):
        self._run(b"", _ZSTD_e_end)
        self.lib.ZSTD_freeCCtx(self.cctx)
        return self.written


# --- frames by hand ------------------------------------------------------------------------------

FRAME_MAGIC = struct.pack("<I", 0xFD2FB528)
RAW, RLE, COMPRESSED, RESERVED = 0, 1, 2, 3


def block(kind, size, body, last=False):
    """A block header (3 bytes) and its body, any fields allowed."""
    value = int(last) | (kind << 1) | (size << 3)
    return struct.pack("<I", value)[:3] + bytes(body)


def raw_blocks(data, block_size=128 * 1024):
    data = bytes(data)
    pieces = [data[i:i + block_size] for i in range(0, len(data), block_size)] or [b""]
    return [(RAW, len(p), p) for p in pieces]


def frame(blocks, content=None, checksum=True, window_log=None, window_mantissa=0, single_segment=None,
          dict_id=None, dict_bytes=4, reserved_bit=False, bad_checksum=False):
    """A frame from (kind, size, body) blocks. content is the decompressed content (for the checksum).
    Window: a descriptor (2^window_log + mantissa/8) unless single_segment gives the content size."""
    descriptor = 0
    fields = b""
    if single_segment is None and window_log is None:
        single_segment = len(content or b"")
    if single_segment is not None:
        descriptor |= 0x20
        size = single_segment
        if size < 256:
            fcs = struct.pack("<B", size)
            flag = 0
        elif size < 65536 + 256:
            fcs = struct.pack("<H", size - 256)
            flag = 1
        elif size < (1 << 32):
            fcs = struct.pack("<I", size)
            flag = 2
        else:
            fcs = struct.pack("<Q", size)
            flag = 3
        descriptor |= flag << 6
    else:
        fields += bytes([((window_log - 10) << 3) | window_mantissa])
        fcs = b""
    if dict_id is not None:
        flag = {1: 1, 2: 2, 4: 3}[dict_bytes]
        descriptor |= flag
        fields += dict_id.to_bytes(dict_bytes, "little")
    if checksum:
        descriptor |= 0x04
    if reserved_bit:
        descriptor |= 0x08
    body = b""
    for i, (kind, size, data) in enumerate(blocks):
        body += block(kind, size, data, last=(i == len(blocks) - 1))
    out = FRAME_MAGIC + bytes([descriptor]) + fields + fcs + body
    if checksum:
        value = xxh64(content or b"") & 0xFFFFFFFF
        if bad_checksum:
            value ^= 1
        out += struct.pack("<I", value)
    return out


def flip_checksum_bit(frame_bytes, bit=0):
    """Changes one bit of a frame's trailing content checksum."""
    out = bytearray(frame_bytes)
    out[-4 + bit // 8] ^= 1 << (bit % 8)
    return bytes(out)


# --- patches -------------------------------------------------------------------------------------

MAGIC = b"ZQPATCH1"


def sign_magnitude(value, negative_zero=False):
    if value < 0 or negative_zero:
        return struct.pack("<Q", (1 << 63) | abs(value))
    return struct.pack("<Q", value)


def control_bytes(entries):
    return b"".join(sign_magnitude(a) + sign_magnitude(c) + sign_magnitude(s) for a, c, s in entries)


def patch_file(control_frame, diff_frame, extra_frame, new_size, header=None):
    """Header plus the three blocks; header may replace the computed 24 bytes after the magic."""
    fields = header if header is not None else (
        sign_magnitude(len(control_frame)) + sign_magnitude(len(diff_frame)) + sign_magnitude(new_size))
    return MAGIC + fields + control_frame + diff_frame + extra_frame


def build(entries, diff, extra, new_size, level=3, checksum=True):
    """A patch whose blocks are libzstd frames."""
    return patch_file(compress(control_bytes(entries), level, checksum), compress(diff, level, checksum),
                      compress(extra, level, checksum), new_size)


def apply(source, entries, diff, extra):
    """The reference: the output of the entries over source, diff and extra."""
    out = bytearray()
    pos = 0
    d = 0
    e = 0
    n = len(source)
    for add, copy, seek in entries:
        for i in range(add):
            p = pos + i
            s = source[p] if 0 <= p < n else 0
            out.append((diff[d + i] + s) & 0xFF)
        d += add
        pos += add
        out += extra[e:e + copy]
        e += copy
        pos += seek
    return bytes(out)


def random_patch(rng, source, entries=20, max_len=700):
    """Random entries (negative seeks, seeks and adds past the source's end), with their diff,
    extra and the output they make."""
    result = []
    n = len(source)
    for _ in range(rng.randint(1, entries)):
        add = rng.choice([0, rng.randint(0, max_len)])
        copy = rng.choice([0, rng.randint(0, max_len)])
        seek = rng.choice([rng.randint(-2 * n - 100, 2 * n + 100), rng.randint(-50, 50), 0])
        result.append((add, copy, seek))
    diff = bytes(rng.getrandbits(8) if rng.random() < 0.3 else 0 for _ in range(sum(a for a, _, _ in result)))
    extra = bytes(rng.getrandbits(8) for _ in range(sum(c for _, c, _ in result)))
    return result, diff, extra, apply(source, result, diff, extra)


# --- a patch maker over real files ---------------------------------------------------------------

_BLOCK = 512
_INDEX_STEP = 4096


def _matches(source, target):
    """Exact matches (target offset, source offset, length) in target order, found at 512-byte
    positions (tar members start there) against a sparse index of the source."""
    index = {}
    for s in range(0, len(source) - _BLOCK + 1, _INDEX_STEP):
        index.setdefault(hash(source[s:s + _BLOCK]), s)
    t = 0
    done = 0
    n = len(target)
    while t + _BLOCK <= n:
        s = index.get(hash(target[t:t + _BLOCK]))
        if s is None or source[s:s + _BLOCK] != target[t:t + _BLOCK]:
            t += _BLOCK
            continue
        while t - _BLOCK >= done and s - _BLOCK >= 0 and source[s - _BLOCK:s] == target[t - _BLOCK:t]:
            t -= _BLOCK
            s -= _BLOCK
        length = _BLOCK
        step = 1 << 20
        while step >= 1:
            while (t + length + step <= n and s + length + step <= len(source)
                   and source[s + length:s + length + step] == target[t + length:t + length + step]):
                length += step
            step //= 8 if step > 8 else 2
        yield t, s, length
        done = t + length
        t = (done + _BLOCK - 1) // _BLOCK * _BLOCK  # members start on 512-byte boundaries


def make(source, target, out, level=3):
    """Writes a patch turning source into target to the file object out; returns its entries.
    Matched stretches become adds of zero diff bytes, the gaps between them extra bytes."""
    import tempfile
    matches = list(_matches(source, target))
    entries = []
    previous_end = 0
    pending = None  # (add length, source start) of the match the next entry adds
    for t, s, length in matches:
        gap = t - previous_end
        if pending is None:
            entries.append((0, gap, s))
        else:
            entries.append((pending[0], gap, s - (pending[1] + pending[0])))
        pending = (length, s)
        previous_end = t + length
    entries.append((pending[0] if pending else 0, len(target) - previous_end, 0))

    with tempfile.TemporaryFile() as diff_file, tempfile.TemporaryFile() as extra_file:
        diff = FrameWriter(diff_file, level)
        extra = FrameWriter(extra_file, level)
        zeros = bytes(1 << 20)
        for add, _, _ in entries:
            while add > 0:
                k = min(add, len(zeros))
                diff.write(zeros[:k])
                add -= k
        previous_end = 0
        for t, _, length in matches:
            if t > previous_end:
                extra.write(target[previous_end:t])
            previous_end = t + length
        if previous_end < len(target):
            extra.write(target[previous_end:])
        diff.close()
        extra.close()
        control_frame = compress(control_bytes(entries), level)
        out.write(MAGIC + sign_magnitude(len(control_frame)) + sign_magnitude(diff.written) +
                  sign_magnitude(len(target)))
        out.write(control_frame)
        for f in (diff_file, extra_file):
            f.seek(0)
            while True:
                chunk = f.read(1 << 20)
                if not chunk:
                    break
                out.write(chunk)
    return entries


def parse(patch):
    """Splits a patch file into its entries, diff and extra (libzstd frames decoded by the zstd tool)."""
    import subprocess
    control_len = struct.unpack_from("<Q", patch, 8)[0]
    diff_len = struct.unpack_from("<Q", patch, 16)[0]
    new_size = struct.unpack_from("<Q", patch, 24)[0]
    parts = [patch[32:32 + control_len], patch[32 + control_len:32 + control_len + diff_len],
             patch[32 + control_len + diff_len:]]
    plain = [subprocess.run(["zstd", "-dcq"], input=p, stdout=subprocess.PIPE, check=True).stdout for p in parts]
    entries = []
    for i in range(0, len(plain[0]), 24):
        a, c, s = struct.unpack_from("<QQQ", plain[0], i)
        entries.append(tuple(-(v & ~(1 << 63)) if v >> 63 else v for v in (a, c, s)))
    return entries, plain[1], plain[2], new_size


def _map(path):
    with open(path, "rb") as f:
        if os.fstat(f.fileno()).st_size == 0:
            return b""
        return mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)


def main(argv):
    if len(argv) == 5 and argv[1] == "make":
        source, target = _map(argv[2]), _map(argv[3])
        with open(argv[4], "wb") as out:
            entries = make(source, target, out)
        print("%d entries" % len(entries))
        return 0
    if len(argv) == 5 and argv[1] == "apply":
        with open(argv[2], "rb") as f:
            source = f.read()
        with open(argv[3], "rb") as f:
            entries, diff, extra, new_size = parse(f.read())
        out = apply(source, entries, diff, extra)
        if len(out) != new_size:
            print("output length %d, header says %d" % (len(out), new_size), file=sys.stderr)
            return 1
        with open(argv[4], "wb") as f:
            f.write(out)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
