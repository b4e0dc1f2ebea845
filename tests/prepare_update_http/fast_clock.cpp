// A preloadable clock for child processes: the monotonic clocks run FAST_CLOCK_FACTOR times
// faster, but only for calls made from libcurl and from the main program (the fetch's deadline).
// The C++ library's own reading of the clock is left alone, because the waits it computes from it
// are measured by the kernel against the real clock. This lets a test watch what happens after
// minutes of waiting for the network within seconds.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using ClockFunction = int (*)(clockid_t, timespec*);

ClockFunction g_real = nullptr;
std::int64_t g_factor = 1;
const void* g_mainBase = nullptr;
std::int64_t g_originMonotonic = 0;
std::int64_t g_originRaw = 0;
pthread_once_t g_once = PTHREAD_ONCE_INIT;

std::int64_t nanoseconds(const timespec& ts) { return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec; }

void initialize() {
    g_real = reinterpret_cast<ClockFunction>(dlsym(RTLD_NEXT, "clock_gettime"));
    if (const char* factor = std::getenv("FAST_CLOCK_FACTOR"))
        g_factor = std::max<std::int64_t>(1, std::atoll(factor));
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(getauxval(AT_ENTRY)), &info) != 0)
        g_mainBase = info.dli_fbase;
    timespec ts{};
    g_real(CLOCK_MONOTONIC, &ts);
    g_originMonotonic = nanoseconds(ts);
    g_real(CLOCK_MONOTONIC_RAW, &ts);
    g_originRaw = nanoseconds(ts);
}

bool fastFor(const void* caller) {
    Dl_info info{};
    if (dladdr(caller, &info) == 0)
        return false;
    return info.dli_fbase == g_mainBase || (info.dli_fname != nullptr && std::strstr(info.dli_fname, "libcurl") != nullptr);
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, timespec* ts) {
    pthread_once(&g_once, initialize);
    int result = g_real(id, ts);
    if (result != 0 || (id != CLOCK_MONOTONIC && id != CLOCK_MONOTONIC_RAW) || !fastFor(__builtin_return_address(0)))
        return result;
    std::int64_t origin = id == CLOCK_MONOTONIC ? g_originMonotonic : g_originRaw;
    std::int64_t now = origin + (nanoseconds(*ts) - origin) * g_factor;
    ts->tv_sec = now / 1'000'000'000;
    ts->tv_nsec = now % 1'000'000'000;
    return 0;
}
