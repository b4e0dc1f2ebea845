// Artifact download. fetch() checks the URL against the update policy, then races the download
// against a 600-second deadline on the I/O context's monotonic clock. Both run on two threads
// that the fetch owns (so a machine with one processor still runs them side by side) and report
// into one outcome queue; the fetch cancels the loser, waits for both, and returns.
//
// The download sends a GET with "Accept-Encoding: identity" over a new connection for every
// request, follows at most 5 redirects itself (each hop checked by the policy, never from https
// to another scheme, and plain-HTTP hops only to the same host and port), and hands the body of
// the final 200 response to the consumer through a CountedReader. The consumer runs on the
// download's thread and is called at most once.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "extractor/prepare_update_http/cancellation.h"
#include "platform/byte_reader.h"
#include "platform/io_context.h"

namespace prepare_update_http {

inline constexpr std::uint64_t kFetchDeadlineNanoseconds = 600'000'000'000ull;
inline constexpr int kMaxUpdateRedirects = 5;

// Reads the body as far as it needs it.
using ConsumeFunction = base::Result<void> (*)(void* context, platform::ByteReader& body);

// Either the download's result with the clock reading when it finished, or the timer's expiry.
struct DownloadOutcome {
    base::Result<void> result;
    std::uint64_t finishedAt = 0;
};
struct TimerOutcome {
    bool expired = false;  // false: the timer was cancelled
};
using Outcome = std::variant<DownloadOutcome, TimerOutcome>;

// cancellation, when given, is the caller's way to stop the fetch from another thread: the
// fetch then cancels both tasks, waits for them and fails with Canceled.
base::Result<void> fetch(std::pmr::memory_resource* allocator, platform::IoContext& io, std::string_view url,
                         void* context, ConsumeFunction consume, Cancellation* cancellation = nullptr);

// The same with a context object that has `base::Result<void> consume(platform::ByteReader&)`.
template <class Context>
base::Result<void> fetch(std::pmr::memory_resource* allocator, platform::IoContext& io, std::string_view url,
                         Context& context, Cancellation* cancellation = nullptr) {
    return fetch(
        allocator, io, url, &context,
        [](void* self, platform::ByteReader& body) { return static_cast<Context*>(self)->consume(body); },
        cancellation);
}

// The download task alone (no deadline): redirects, statuses, caps and the consumer call.
base::Result<void> runDownload(std::pmr::memory_resource* allocator, platform::IoContext& io, std::string_view url,
                            void* context, ConsumeFunction consume, const Cancellation& cancellation);

}  // namespace prepare_update_http
