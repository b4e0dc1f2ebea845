// Process start-up settings: the worker pool's threads, alternate signal stacks, the quiet
// SIGPIPE handler and the environment map.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <set>

#include "platform/process_startup.h"
#include "platform/worker_pool.h"

namespace {

// Runs the platform's start-up code inside the test process and checks what the kernel and
// pthreads then report. One function takes a snapshot of the thread it runs on: a pool test sends
// it through tasks and futures, and the signal stack test calls it directly on a thread of its
// own. The signal handlers, by contrast, are installed for the whole process, and no test here
// puts the old ones back.
struct ThreadFacts {
    std::size_t stackBytes = 0;
    std::size_t altStackBytes = 0;
    bool altStackEnabled = false;
    pthread_t self{};
};

ThreadFacts factsOfThisThread() {
    ThreadFacts facts;
    pthread_attr_t attributes;
    // If this call fails, stackBytes stays 0 and the pool test's size check fails; the attributes
    // are destroyed only once they have been filled.
    if (::pthread_getattr_np(::pthread_self(), &attributes) == 0) {
        ::pthread_attr_getstacksize(&attributes, &facts.stackBytes);
        ::pthread_attr_destroy(&attributes);
    }
    stack_t current{};
    ::sigaltstack(nullptr, &current);
    facts.altStackBytes = current.ss_size;
    facts.altStackEnabled = (current.ss_flags & SS_DISABLE) == 0;
    facts.self = ::pthread_self();
    return facts;
}

TEST(WorkerPool, WorkersHaveLargeStacksAndSignalStacks) {
    auto pool = platform::WorkerPool::create(3);
    ASSERT_TRUE(pool);
    EXPECT_EQ((*pool)->workerCount(), 3u);
    std::vector<std::future<ThreadFacts>> results;
    for (int i = 0; i < 12; ++i) {
        // A packaged task can only be moved, so the shared pointer makes the lambda copyable and
        // keeps the task alive until it has run.
        auto task = std::make_shared<std::packaged_task<ThreadFacts()>>(&factsOfThisThread);
        results.push_back(task->get_future());
        (*pool)->submit([task] { (*task)(); });
    }
    for (auto& result : results) {
        ThreadFacts facts = result.get();
        EXPECT_GE(facts.stackBytes, platform::kWorkerStackBytes);
        EXPECT_TRUE(facts.altStackEnabled);
        EXPECT_EQ(facts.altStackBytes, platform::kAlternateSignalStackBytes);
        EXPECT_FALSE(::pthread_equal(facts.self, ::pthread_self()));
    }
}

TEST(WorkerPool, ShutdownFinishesQueuedTasks) {
    std::atomic<int> done{0};
    {
        // The end of this block destroys the pool and the count is read straight after, so the
        // destructor itself has to wait for the queue.
        auto pool = platform::WorkerPool::create(2);
        ASSERT_TRUE(pool);
        for (int i = 0; i < 100; ++i)
            (*pool)->submit([&done] { done.fetch_add(1); });
    }
    EXPECT_EQ(done.load(), 100);
}

TEST(WorkerPool, WithoutWorkersTasksRunOnTheCaller) {
    auto pool = platform::WorkerPool::create(0);
    ASSERT_TRUE(pool);
    // Read right after submit with no wait, so the task must have run before submit returns.
    pthread_t ranOn{};
    (*pool)->submit([&ranOn] { ranOn = ::pthread_self(); });
    EXPECT_TRUE(::pthread_equal(ranOn, ::pthread_self()));
}

TEST(WorkerPool, OneWorkerFewerThanProcessors) {
    EXPECT_EQ(platform::pooledWorkerCount(1), 0u);
    EXPECT_EQ(platform::pooledWorkerCount(2), 1u);
    EXPECT_EQ(platform::pooledWorkerCount(32), 31u);
}

TEST(ProcessStartup, SignalStackOnTheCallingThread) {
    std::thread([] {
        ASSERT_TRUE(platform::installAlternateSignalStack());
        ASSERT_TRUE(platform::installAlternateSignalStack());  // a second call keeps the first
        ThreadFacts facts = factsOfThisThread();
        EXPECT_TRUE(facts.altStackEnabled);
        EXPECT_EQ(facts.altStackBytes, platform::kAlternateSignalStackBytes);
    }).join();
}

TEST(ProcessStartup, WriteToAClosedPipeFailsInsteadOfEndingTheProcess) {
    ASSERT_TRUE(platform::installQuietSignalHandlers());
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    // With the read end closed, the write below raises SIGPIPE, whose default action would end the
    // whole test run; the handlers must be in place before it.
    errno = 0;
    EXPECT_EQ(::write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(fds[1]);
    EXPECT_EQ(::raise(SIGIO), 0);  // still alive

    struct sigaction current {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
    EXPECT_NE(current.sa_handler, SIG_IGN);  // a handler: children start with the default again
    EXPECT_NE(current.sa_handler, SIG_DFL);
}

TEST(ProcessStartup, EnvironmentMap) {
    // Three of these five entries count: NOEQUALS is dropped, the second HOME loses to the first,
    // and A is split at its first equals sign, which leaves b=c.
    std::string entries[] = {"HOME=/home/u", "EMPTY=", "NOEQUALS", "A=b=c", "HOME=/second"};
    char* envp[] = {entries[0].data(), entries[1].data(), entries[2].data(), entries[3].data(), entries[4].data(),
                    nullptr};
    auto map = platform::EnvironmentMap::fromEnvp(envp);
    EXPECT_EQ(map.size(), 3u);
    EXPECT_EQ(map.get("HOME"), "/home/u");
    EXPECT_EQ(map.get("EMPTY"), "");
    EXPECT_TRUE(map.contains("EMPTY"));
    EXPECT_EQ(map.get("A"), "b=c");
    EXPECT_FALSE(map.contains("NOEQUALS"));
    EXPECT_EQ(map.get("MISSING"), std::nullopt);
}

}  // namespace
