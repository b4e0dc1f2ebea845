#include "extractor/prepare_update_http/fetch.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>

#include "extractor/prepare_update_http/checked_uri.h"
#include "extractor/prepare_update_http/counted_reader.h"
#include "extractor/prepare_update_http/http_client.h"
#include "extractor/prepare_update_http/trusted_roots.h"
#include "platform/worker_pool.h"

namespace prepare_update_http {

namespace {

using base::Error;
using base::fail;

// The timer re-reads the clock at least this often, so a clock that jumps (time asleep does not
// count, tests move it by hand) is noticed promptly.
constexpr std::chrono::milliseconds kTimerSlice{100};
// How often the waiting fetch looks at the caller's cancellation.
constexpr std::chrono::milliseconds kWaitSlice{50};

bool isRedirectStatus(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The redirect rules beyond the policy itself: no step down from https, and a plain-HTTP hop
// stays on its host and port.
base::Result<void> checkRedirect(const AcceptedUrl& from, const AcceptedUrl& to) {
    if (from.scheme == "https" && to.scheme != "https")
        return fail(Error::UpdateRedirectDowngrade);
    if (to.scheme == "http") {
        if (!equalsIgnoringAsciiCase(from.host, to.host) || from.port.value_or(80) != to.port.value_or(80))
            return fail(Error::UnsafeUpdateRedirect);
    }
    return base::ok();
}

class OutcomeQueue {
public:
    void push(Outcome outcome) {
        {
            std::lock_guard guard(m_lock);
            m_outcomes.push_back(std::move(outcome));
            ++m_reported;
        }
        m_changed.notify_all();
    }
    // Waits for the first outcome; nothing when the caller's cancellation came first.
    std::optional<Outcome> first(Cancellation* cancellation) {
        std::unique_lock guard(m_lock);
        while (m_outcomes.empty()) {
            if (cancellation != nullptr && cancellation->canceled())
                return std::nullopt;
            m_changed.wait_for(guard, kWaitSlice);
        }
        return std::move(m_outcomes.front());
    }
    void waitForAll(int count) {
        std::unique_lock guard(m_lock);
        m_changed.wait(guard, [&] { return m_reported >= count; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<Outcome> m_outcomes;
    int m_reported = 0;
};

}  // namespace

base::Result<void> runDownload(std::pmr::memory_resource* allocator, platform::IoContext& io, std::string_view url,
                            void* context, ConsumeFunction consume, const Cancellation& cancellation) {
    TrustedRoots roots = TRY(loadTrustedRoots(io));
    std::unique_ptr<HttpClient> client = TRY(HttpClient::create(std::move(roots), cancellation));
    std::string current(url);
    int redirects = 0;
    for (;;) {
        if (cancellation.canceled())
            return fail(Error::Canceled);
        AcceptedUrl accepted = TRY(checkedUri(current));
        std::unique_ptr<HttpResponse> response = TRY(client->get(accepted.text));
        long status = response->status();
        if (isRedirectStatus(status)) {
            if (redirects == kMaxUpdateRedirects)
                return fail(Error::TooManyUpdateRedirects);
            const std::optional<std::string>& location = response->location();
            if (!location)
                return fail(Error::UpdateRedirectLocationMissing);
            std::string next = TRY(resolveRedirect(accepted.text, *location));
            AcceptedUrl target = TRY(checkedUri(next));
            TRY(checkRedirect(accepted, target));
            ++redirects;
            current = std::move(target.text);
            continue;  // the response goes, and its connection with it
        }
        if (status == 404)
            return fail(Error::UpdateArtifactNotFound);
        if (status != 200)
            return fail(Error::UpdateHttpStatus);
        std::optional<std::uint64_t> declared = response->contentLength();
        if (declared && *declared > kDownloadCapBytes)
            return fail(Error::UpdateDownloadTooLarge);

        CountedReader body(allocator, *response);
        base::Result<void> consumed = consume(context, body);
        // A failing stream explains the consumer's failure, so its error is the one reported.
        if (body.error())
            return fail(*body.error());
        if (!consumed)
            return consumed;
        TRY(body.drain());
        if (body.count() == 0)
            return fail(Error::EmptyUpdateDownload);
        if (declared && *declared != body.count())
            return fail(Error::TruncatedUpdateDownload);
        return base::ok();
    }
}

base::Result<void> fetch(std::pmr::memory_resource* allocator, platform::IoContext& io, std::string_view url,
                         void* context, ConsumeFunction consume, Cancellation* cancellation) {
    TRY(checkedUri(url));
    const std::uint64_t deadline = io.monotonicNanoseconds() + kFetchDeadlineNanoseconds;

    // Declared before the pool so that they outlive both tasks.
    OutcomeQueue outcomes;
    Cancellation downloadCancellation;
    Cancellation timerCancellation;
    std::string target(url);

    // Two threads of our own: the process pool may have none, and then it would run the timer
    // to its end before the download even started.
    std::unique_ptr<platform::WorkerPool> pool = TRY(platform::WorkerPool::create(2));
    pool->submit([&] {
        base::Result<void> result = fail(Error::OutOfMemory);
        try {
            result = runDownload(allocator, io, target, context, consume, downloadCancellation);
        } catch (const std::bad_alloc&) {
        }
        outcomes.push(DownloadOutcome{std::move(result), io.monotonicNanoseconds()});
    });
    pool->submit([&] {
        for (;;) {
            std::uint64_t now = io.monotonicNanoseconds();
            if (now >= deadline) {
                outcomes.push(TimerOutcome{true});
                return;
            }
            auto wait = std::min<std::chrono::nanoseconds>(std::chrono::nanoseconds(deadline - now), kTimerSlice);
            if (timerCancellation.waitFor(wait)) {
                outcomes.push(TimerOutcome{false});
                return;
            }
        }
    });

    std::optional<Outcome> first = outcomes.first(cancellation);
    downloadCancellation.cancel();
    timerCancellation.cancel();
    outcomes.waitForAll(2);
    pool->shutdown();

    if (!first)
        return fail(Error::Canceled);
    if (std::holds_alternative<TimerOutcome>(*first))
        return fail(Error::UpdateDownloadTimeout);
    DownloadOutcome& finished = std::get<DownloadOutcome>(*first);
    if (finished.finishedAt >= deadline)
        return fail(Error::UpdateDownloadTimeout);
    return finished.result;
}

}  // namespace prepare_update_http
