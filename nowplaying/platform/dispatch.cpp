/*
 * Provides serial queues, groups, timers, signal sources and a main run loop on top of Asio. A
 * small pool of threads runs one shared io_context, and each queue is a strand on it, so its
 * blocks never overlap even though they may change threads. Timer and signal handlers are bound to
 * their queue's strand and follow the same rule. A queue must outlive the sources and group
 * notifications that refer to it, because they hold it by reference or pointer.
 */
#include "platform/dispatch.h"

#include <condition_variable>
#include <future>
#include <thread>

namespace dispatch {
namespace {

// Enough threads that a queue waiting synchronously on another never starves the pool: the
// deepest chain of synchronous waits is two queues long.
constexpr int kWorkerThreads = 4;

struct Pool {
    asio::io_context context;
    // Keeps run() from returning while there is no work, which would end the worker threads.
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};

    Pool() {
        for (int i = 0; i < kWorkerThreads; ++i)
            std::thread([this] { context.run(); }).detach();
    }
};

}  // namespace

asio::io_context& context() {
    // Deliberately leaked: worker threads may still run while the process exits.
    static Pool* pool = new Pool;
    return pool->context;
}

Queue::Queue(std::string label) : m_label(std::move(label)), m_strand(asio::make_strand(context())) {}

void Queue::async(std::function<void()> block) { asio::post(m_strand, std::move(block)); }

void Queue::asyncAfter(Duration delay, std::function<void()> block) {
    // The handler holds the timer itself; without that reference the timer would be destroyed on
    // return and its wait cancelled.
    auto timer = std::make_shared<asio::steady_timer>(context(), delay);
    timer->async_wait(asio::bind_executor(m_strand, [timer, block = std::move(block)](const asio::error_code& ec) {
        if (!ec)
            block();
    }));
}

void Queue::asyncAfter(Duration delay, std::shared_ptr<WorkItem> item) {
    asyncAfter(delay, [item = std::move(item)] { item->perform(); });
}

// Blocks the calling thread until the block has run, which is why the lambda may capture by
// reference. It must not be called from a block on the same queue: the strand would not start the
// new block until the waiting one had finished.
void Queue::sync(const std::function<void()>& block) {
    std::promise<void> done;
    asio::post(m_strand, [&] {
        block();
        done.set_value();
    });
    done.get_future().wait();
}

Group::Group() : m_state(std::make_shared<State>()) {}

void Group::enter() {
    std::lock_guard lock(m_state->mutex);
    ++m_state->count;
}

void Group::leave() {
    std::vector<std::pair<Queue*, std::function<void()>>> ready;
    {
        std::lock_guard lock(m_state->mutex);
        // Each leave must match an earlier enter. After two enters the first leave finds 1 and
        // returns, and the second finds 0 and releases the waiting blocks.
        if (--m_state->count > 0)
            return;
        // Taken out under the lock but posted after it is released; the swap also ensures that
        // each block is posted once.
        ready.swap(m_state->waiting);
    }
    for (auto& [queue, block] : ready)
        queue->async(std::move(block));
}

void Group::notify(Queue& queue, std::function<void()> block) {
    {
        std::lock_guard lock(m_state->mutex);
        // Checked under the same lock that leave uses, so the last leave cannot slip between the
        // check and the insertion and strand the block.
        if (m_state->count > 0) {
            m_state->waiting.emplace_back(&queue, std::move(block));
            return;
        }
    }
    queue.async(std::move(block));
}

// Shared between the TimerSource and its pending wait, so the state outlives the source until that
// wait has completed.
struct TimerSource::State : std::enable_shared_from_this<TimerSource::State> {
    State(Queue& q, Duration f, Duration i, std::function<void()> h)
        : queue(q), first(f), interval(i), handler(std::move(h)), timer(context()) {}

    void arm(Clock::time_point deadline) {
        timer.expires_at(deadline);
        timer.async_wait(asio::bind_executor(queue.strand(), [self = shared_from_this()](const asio::error_code& ec) {
            // Both tests are needed: a wait that had already expired when cancel came reports no
            // error, and only the flag stops it.
            if (ec || self->cancelled.load())
                return;
            // Fire on a fixed schedule: the next deadline follows from this one, not from now.
            Clock::time_point next = self->timer.expiry() + self->interval;
            self->handler();
            // The handler itself may have cancelled the timer. Otherwise, with a first delay of
            // 100 ms and an interval of 50 ms, it is due at 100, 150 and 200 ms however long the
            // handler takes; a deadline already past fires at once.
            if (!self->cancelled.load())
                self->arm(next);
        }));
    }

    Queue& queue;
    Duration first;
    Duration interval;
    std::function<void()> handler;
    asio::steady_timer timer;  // touched only on the queue's strand once armed
    std::atomic<bool> cancelled{false};
    bool resumed = false;
};

TimerSource::TimerSource(Queue& queue, Duration first, Duration interval, std::function<void()> handler)
    : m_state(std::make_shared<State>(queue, first, interval, std::move(handler))) {}

TimerSource::~TimerSource() { cancel(); }

void TimerSource::resume() {
    if (m_state->resumed)
        return;
    m_state->resumed = true;
    // Measured from this call, so time spent waiting for the queue does not postpone the first
    // firing.
    Clock::time_point deadline = Clock::now() + m_state->first;
    asio::post(m_state->queue.strand(), [state = m_state, deadline] {
        if (!state->cancelled.load())
            state->arm(deadline);
    });
}

void TimerSource::cancel() {
    if (m_state->cancelled.exchange(true))
        return;
    // Posted because the timer may only be touched on the strand. Cancelling does not wait for a
    // handler that is already running.
    asio::post(m_state->queue.strand(), [state = m_state] { state->timer.cancel(); });
}

struct SignalSource::State : std::enable_shared_from_this<SignalSource::State> {
    State(Queue& q, int s, std::function<void()> h) : queue(q), signalNumber(s), handler(std::move(h)), set(context()) {}

    void arm() {
        set.async_wait(asio::bind_executor(queue.strand(), [self = shared_from_this()](const asio::error_code& ec, int) {
            if (ec)
                return;
            self->handler();
            // Each wait delivers one signal, so it has to be renewed; Asio queues signals that
            // arrive in between.
            self->arm();
        }));
    }

    Queue& queue;
    int signalNumber;
    std::function<void()> handler;
    asio::signal_set set;
};

SignalSource::SignalSource(Queue& queue, int signalNumber, std::function<void()> handler)
    : m_state(std::make_shared<State>(queue, signalNumber, std::move(handler))) {}

SignalSource::~SignalSource() {
    asio::post(m_state->queue.strand(), [state = m_state] { state->set.cancel(); });
}

void SignalSource::resume() {
    // Catch the signal before returning, so that none sent after resume() is lost.
    asio::error_code ec;
    m_state->set.add(m_state->signalNumber, ec);
    // If the signal cannot be registered, the source stays silent and no error is reported.
    if (ec)
        return;
    asio::post(m_state->queue.strand(), [state = m_state] { state->arm(); });
}

namespace {
struct RunLoop {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopped = false;
};
RunLoop& mainRunLoop() {
    // Never destroyed, so a detached worker can still call runLoopStop while the process exits.
    static RunLoop* loop = new RunLoop;
    return *loop;
}
}  // namespace

void runLoopRun() {
    RunLoop& loop = mainRunLoop();
    std::unique_lock lock(loop.mutex);
    // The flag, not the wake-up, decides: a stop issued before the run began ends it at once, and
    // a spurious wake-up does not.
    loop.wake.wait(lock, [&] { return loop.stopped; });
    // Cleared so that a later run waits for a new stop.
    loop.stopped = false;
}

void runLoopStop() {
    RunLoop& loop = mainRunLoop();
    std::lock_guard lock(loop.mutex);
    loop.stopped = true;
    loop.wake.notify_all();
}

}  // namespace dispatch
