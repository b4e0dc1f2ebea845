// Dispatch on Asio: serial queues, delayed and cancellable work, groups, timer and signal
// sources. All queues share one process-wide pool of worker threads; a queue is a strand on
// it, so blocks of one queue run one at a time and in submission order, on any pool thread.
// The pool, like the queues made for the life of the process, is never torn down: the
// helper ends with `exit`, and nothing here may run destructors under running threads.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/system_link.h"

namespace dispatch {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// The shared pool's context, started on first use.
asio::io_context& context();

// A block that can be cancelled until it starts; cancelling later does nothing.
class WorkItem {
public:
    explicit WorkItem(std::function<void()> block) : m_block(std::move(block)) {}
    void cancel() { m_cancelled.store(true); }
    bool isCancelled() const { return m_cancelled.load(); }
    void perform() {
        if (!isCancelled())
            m_block();
    }

private:
    std::function<void()> m_block;
    std::atomic<bool> m_cancelled{false};
};

class Queue final : public platform::DispatchQueueInterface {
public:
    using Strand = asio::strand<asio::io_context::executor_type>;

    explicit Queue(std::string label);
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;
    ~Queue() = default;

    const std::string& label() const { return m_label; }
    Strand& strand() { return m_strand; }

    void async(std::function<void()> block) override;
    void asyncAfter(Duration delay, std::function<void()> block);
    void asyncAfter(Duration delay, std::shared_ptr<WorkItem> item);
    // Runs `block` on the queue and waits for it. Never call it from this queue itself.
    void sync(const std::function<void()>& block);

private:
    std::string m_label;
    Strand m_strand;
};

// Counts outstanding work; notifications run once the count falls to zero.
class Group {
public:
    Group();
    void enter();
    void leave();
    // Submits `block` to `queue` once the group is empty (at once when it already is).
    void notify(Queue& queue, std::function<void()> block);

private:
    struct State {
        std::mutex mutex;
        int count = 0;
        std::vector<std::pair<Queue*, std::function<void()>>> waiting;
    };
    std::shared_ptr<State> m_state;
};

// A repeating timer whose handler runs on a queue. Created suspended.
class TimerSource {
public:
    TimerSource(Queue& queue, Duration first, Duration interval, std::function<void()> handler);
    ~TimerSource();
    void resume();
    void cancel();

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// Delivers a signal to a handler on a queue. Created suspended. The signal's disposition is
// replaced by the source's own catcher while the source exists.
class SignalSource {
public:
    SignalSource(Queue& queue, int signalNumber, std::function<void()> handler);
    ~SignalSource();
    void resume();

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// The main thread's run loop: `runLoopRun` blocks until `runLoopStop` is called.
void runLoopRun();
void runLoopStop();

}  // namespace dispatch
