/*
 * Rebuilds the new data as a pull stream from three decoded blocks and the old data. A control
 * entry holds an add length, a copy length and a seek: added bytes are diff bytes summed with
 * source bytes, copied bytes come straight from the extra block, and the seek moves the source
 * position before the next entry. read() and readVec() pass through fill(), which remembers the
 * first error, to step(), which delivers one piece per call. The end is reported only after all
 * three blocks pass finish().
 */
#include "extractor/stream_patch/patch_reader.h"

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

namespace stream_patch {

using base::Error;
using base::Result;

namespace {

// Three 8-byte sign-magnitude integers: add, copy and seek.
constexpr std::size_t kControlEntrySize = 24;
constexpr std::size_t kScratchSize = 64 * 1024;

// 2 × new size + 1,024, saturating.
std::uint64_t entryLimit(std::uint64_t newSize) {
    std::uint64_t doubled = 0;
    std::uint64_t limit = 0;
    if (__builtin_mul_overflow(newSize, std::uint64_t{2}, &doubled) ||
        __builtin_add_overflow(doubled, std::uint64_t{1024}, &limit))
        return std::numeric_limits<std::uint64_t>::max();
    return limit;
}

}  // namespace

PatchReader::PatchReader(platform::IoContext& io, MemorySource source, std::uint64_t newSize, Block control,
                         Block diff, Block extra)
    : m_io(io),
      m_source(source),
      m_newSize(newSize),
      m_control(std::move(control)),
      m_diff(std::move(diff)),
      m_extra(std::move(extra)) {}

void PatchReader::deinit() {
    m_control.deinit();
    m_diff.deinit();
    m_extra.deinit();
    m_scratch = {};
}

// Serves only the first non-empty buffer, so a caller must expect short counts and call again.
// When every buffer is empty the result is 0 without the stream having ended.
Result<std::size_t> PatchReader::readVec(std::span<const std::span<std::uint8_t>> buffers) {
    for (std::span<std::uint8_t> buffer : buffers) {
        if (!buffer.empty())
            return fill(buffer);
    }
    if (m_error)
        return base::fail(*m_error);
    return 0;
}

Result<std::size_t> PatchReader::read(std::span<std::uint8_t> buffer) {
    std::span<std::uint8_t> one[1] = {buffer};
    return readVec(one);
}

// Makes an error permanent, cancellation included. A failed step may already have consumed decoded
// bytes, so trying again would continue from the wrong place.
Result<std::size_t> PatchReader::fill(std::span<std::uint8_t> output) {
    if (m_error)
        return base::fail(*m_error);
    if (m_done)
        return 0;
    auto delivered = step(output);
    if (!delivered)
        m_error = delivered.error();
    return delivered;
}

Result<void> PatchReader::addSource(std::span<std::uint8_t> output) {
    // Only the part of [position, position + n) inside the source is read; the rest adds zero.
    auto start = static_cast<__int128>(m_sourcePosition);
    // The position may be negative and the source length is an unsigned 64-bit value; in 128 bits
    // both compare without wrapping.
    auto end = start + static_cast<__int128>(output.size());
    // With position -3, 10 output bytes and a source of 5 bytes, low is 0 and high is 5, so source
    // bytes 0 to 4 are added to output bytes 3 to 7 and the others keep their diff value.
    __int128 low = std::max<__int128>(start, 0);
    __int128 high = std::min<__int128>(end, static_cast<__int128>(m_source.length));
    if (low >= high)
        return base::ok();
    // Allocated at the first overlap with the source and then kept for later calls.
    if (m_scratch.empty()) {
        try {
            m_scratch.resize(kScratchSize);
        } catch (const std::bad_alloc&) {
            return base::fail(Error::OutOfMemory);
        }
    }
    auto at = static_cast<std::uint64_t>(low);
    std::size_t into = static_cast<std::size_t>(low - start);
    std::size_t left = static_cast<std::size_t>(high - low);
    while (left > 0) {
        std::size_t n = std::min(left, m_scratch.size());
        TRY(m_source.readAt(at, std::span<std::uint8_t>(m_scratch.data(), n)));
        std::uint8_t* out = output.data() + into;
        const std::uint8_t* from = m_scratch.data();
        // The sum wraps modulo 256: a diff byte of 0xFF and a source byte of 0x02 give 0x01.
        for (std::size_t i = 0; i < n; ++i)
            out[i] = static_cast<std::uint8_t>(out[i] + from[i]);
        at += n;
        into += n;
        left -= n;
    }
    return base::ok();
}

// Finishes the current entry's add part, then its copy part, and only then reads another entry. It
// returns after one piece, even if the output buffer has room for more.
Result<std::size_t> PatchReader::step(std::span<std::uint8_t> output) {
    TRY(m_io.checkCancel());
    if (output.empty())
        return 0;
    for (;;) {
        if (m_addRemaining > 0) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(m_addRemaining, output.size()));
            std::span<std::uint8_t> piece = output.first(n);
            // Block::read() returns less than asked only at the end of its frame, so a short count
            // means the diff block is too small for the control entries.
            std::size_t got = TRY(m_diff.read(piece));
            if (got != n)
                return base::fail(Error::CorruptPatch);
            std::int64_t next = 0;
            if (__builtin_add_overflow(m_sourcePosition, static_cast<std::int64_t>(n), &next))
                return base::fail(Error::CorruptPatch);
            // Must run while m_sourcePosition still names the start of this piece; the position
            // moves on afterwards, also across parts that lie outside the source.
            TRY(addSource(piece));
            m_sourcePosition = next;
            m_addRemaining -= n;
            m_produced += n;
            return n;
        }
        if (m_copyRemaining > 0) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(m_copyRemaining, output.size()));
            std::size_t got = TRY(m_extra.read(output.first(n)));
            if (got != n)
                return base::fail(Error::CorruptPatch);
            m_copyRemaining -= n;
            m_produced += n;
            return n;
        }

        // The next control entry; the previous entry's seek applies first.
        if (m_seekPending) {
            if (__builtin_add_overflow(m_sourcePosition, m_pendingSeek, &m_sourcePosition))
                return base::fail(Error::CorruptPatch);
            m_seekPending = false;
            m_pendingSeek = 0;
        }
        std::uint8_t entry[kControlEntrySize];
        std::size_t got = TRY(m_control.read(entry));
        if (got == kControlEntrySize) {
            // Entries that add and copy nothing produce no output, so the output size alone would
            // not bound their number. A new size of 10 allows 1,044 entries and the next one
            // fails.
            if (m_entries >= entryLimit(m_newSize))
                return base::fail(Error::CorruptPatch);
            ++m_entries;
            std::int64_t add = decodeSignMagnitude(entry);
            std::int64_t copy = decodeSignMagnitude(entry + 8);
            std::int64_t seek = decodeSignMagnitude(entry + 16);
            if (add < 0 || copy < 0)
                return base::fail(Error::CorruptPatch);
            // Cannot wrap, because earlier entries were held to the same limit. With a new size of
            // 100 and 90 bytes produced, an add of 6 with a copy of 4 passes and a copy of 5 is
            // refused.
            std::uint64_t left = m_newSize - m_produced;
            if (static_cast<std::uint64_t>(add) > left)
                return base::fail(Error::CorruptPatch);
            if (static_cast<std::uint64_t>(copy) > left - static_cast<std::uint64_t>(add))
                return base::fail(Error::CorruptPatch);
            m_addRemaining = static_cast<std::uint64_t>(add);
            m_copyRemaining = static_cast<std::uint64_t>(copy);
            m_pendingSeek = seek;
            m_seekPending = true;
            // Empty entries can keep this loop going without returning, so the check at the top of
            // step() is not enough.
            TRY(m_io.checkCancel());
            continue;
        }
        // The control block may end only between entries and with the output complete. A new size
        // of 0 can get here without a single entry.
        if (got == 0 && m_produced == m_newSize) {
            // Unused diff or extra data and checksum mismatches surface here, after the last byte
            // was delivered, so a caller has to read until 0 before relying on the output.
            TRY(m_control.finish());
            TRY(m_diff.finish());
            TRY(m_extra.finish());
            m_done = true;
            return 0;
        }
        // A partial entry, or the control block ending before the output is complete.
        return base::fail(Error::CorruptPatch);
    }
}

// Validates the header and all three blocks before a reader exists. If a later block fails, the
// destructors of the earlier ones release their workspaces. The reader borrows the descriptor, the
// I/O context, the allocator and the source bytes, so all of them must outlive it.
Result<std::unique_ptr<PatchReader>> openPatchReader(std::pmr::memory_resource* allocator, platform::IoContext& io,
                                                     int fd, MemorySource source) {
    PatchHeader header = TRY(readPatchHeader(io, fd));
    Block control;
    TRY(control.init(allocator, io, fd, header.controlOffset(), header.control_length));
    Block diff;
    TRY(diff.init(allocator, io, fd, header.diffOffset(), header.diff_length));
    Block extra;
    TRY(extra.init(allocator, io, fd, header.extraOffset(), header.extra_length));
    auto* reader = new (std::nothrow)
        PatchReader(io, source, header.new_size, std::move(control), std::move(diff), std::move(extra));
    if (reader == nullptr)
        return base::fail(Error::OutOfMemory);
    return std::unique_ptr<PatchReader>(reader);
}

}  // namespace stream_patch
