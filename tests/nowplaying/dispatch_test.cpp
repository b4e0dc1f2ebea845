// The Dispatch layer: serial order, delayed and cancelled work, groups, timers.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

#include "platform/dispatch.h"

namespace dispatch {
namespace {

using namespace std::chrono_literals;

TEST(Queue, RunsBlocksOneAtATimeInOrder) {
    Queue queue("test.serial");
    std::vector<int> order;
    std::atomic<int> running{0};
    bool overlapped = false;
    for (int i = 0; i < 200; ++i)
        queue.async([&, i] {
            // fetch_add returns the value before the addition, so anything but 0 means that
            // another block was still running.
            if (running.fetch_add(1) != 0)
                overlapped = true;
            order.push_back(i);
            running.fetch_sub(1);
        });
    // A barrier: on a serial queue this empty block runs after the 200 before it, so order and
    // overlapped can then be read without a lock.
    queue.sync([] {});
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(order[static_cast<size_t>(i)], i);
    EXPECT_FALSE(overlapped);
}

TEST(Queue, AsyncAfterWaitsAndCancelledItemsNeverRun) {
    Queue queue("test.after");
    std::promise<Clock::time_point> ran;
    auto start = Clock::now();
    queue.asyncAfter(100ms, [&] { ran.set_value(Clock::now()); });
    bool cancelledRan = false;
    auto item = std::make_shared<WorkItem>([&] { cancelledRan = true; });
    // Due at 50 ms, before the block at 100 ms. Once that block has run, the cancelled item's time
    // has passed as well.
    queue.asyncAfter(50ms, item);
    item->cancel();
    auto at = ran.get_future().get();
    EXPECT_GE(at - start, 100ms);
    EXPECT_LT(at - start, 300ms);
    // Lets anything already queued finish before the flag is read.
    queue.sync([] {});
    EXPECT_FALSE(cancelledRan);
}

TEST(Group, NotifiesOnceEmptyAndAtOnceWhenAlreadyEmpty) {
    Queue queue("test.group");
    Group group;
    std::promise<void> empty;
    group.notify(queue, [&] { empty.set_value(); });
    EXPECT_EQ(empty.get_future().wait_for(1s), std::future_status::ready);

    std::atomic<int> left{0};
    std::promise<int> notified;
    // Both enters must come before notify; on an empty group it would run at once and report 0.
    group.enter();
    group.enter();
    group.notify(queue, [&] { notified.set_value(left.load()); });
    // Counts before leaving, so the block that runs after the last leave reads 2.
    queue.asyncAfter(30ms, [&] { left++; group.leave(); });
    queue.asyncAfter(60ms, [&] { left++; group.leave(); });
    EXPECT_EQ(notified.get_future().get(), 2);
}

TEST(TimerSource, FiresRepeatedlyUntilCancelled) {
    Queue queue("test.timer");
    std::mutex mutex;
    std::vector<Clock::time_point> fires;
    auto start = Clock::now();
    TimerSource timer(queue, 50ms, 50ms, [&] {
        std::lock_guard lock(mutex);
        fires.push_back(Clock::now());
    });
    timer.resume();
    // With a first fire at 50 ms and a period of 50 ms, five fires fit into 280 ms (50, 100, 150,
    // 200, 250). The check asks for four, to allow for a slow machine.
    std::this_thread::sleep_for(280ms);
    timer.cancel();
    size_t count;
    {
        std::lock_guard lock(mutex);
        count = fires.size();
        ASSERT_GE(count, 4u);
        EXPECT_GE(fires[0] - start, 50ms);
    }
    // Three more periods would fit in here, so a timer that still ran would raise the count.
    std::this_thread::sleep_for(150ms);
    std::lock_guard lock(mutex);
    EXPECT_EQ(fires.size(), count);
}

}  // namespace
}  // namespace dispatch
